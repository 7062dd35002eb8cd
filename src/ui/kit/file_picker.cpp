#include "ui/kit/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QWidget>
#include <memory>

namespace norvane {
namespace {

// The user's pictures, else documents, else home folder: the current folder is the program's own when it was
// started from its installation.
QString pickingFolder() {
    for (const auto location : {QStandardPaths::PicturesLocation, QStandardPaths::DocumentsLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        if (!folder.isEmpty() && QDir(folder).exists()) return folder;
    }
    return QDir::homePath();
}

class DialogFilePicker : public FilePicker {
  public:
    void pick(QWidget* anchor, const QString& title, const QString& filter,
              std::function<void(std::optional<QString>)> done) override {
        auto* dialog = new QFileDialog(anchor->window(), title, pickingFolder(), filter);
        dialog->setObjectName(QStringLiteral("file-dialog"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        // fileSelected comes before finished; the shared answer keeps done to one call.
        auto pending = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
        auto answer = [pending](std::optional<QString> path) {
            if (!*pending) return;
            auto call = std::move(*pending);
            *pending = nullptr;
            call(std::move(path));
        };
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                         [answer](const QString& path) { answer(path); });
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int) {
            answer(std::nullopt);
            dialog->deleteLater();
        });
        // Window-modal and at once: no event loop of its own.
        dialog->open();
    }
};

FilePicker* chosen = nullptr;

}  // namespace

FilePicker& filePicker() {
    static DialogFilePicker dialogs;
    return chosen ? *chosen : dialogs;
}

void setFilePicker(FilePicker* picker) { chosen = picker; }

}  // namespace norvane
