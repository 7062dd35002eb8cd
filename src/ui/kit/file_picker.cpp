#include "ui/kit/file_picker.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QScreen>
#include <QStandardPaths>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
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

// Qt's own dialog opens too narrow for its columns: the date is cut. Wide enough for a name, the size, the
// type and a whole date, within the screen.
void giveRoom(QFileDialog* dialog) {
    QSize size(900, 560);
    if (const QScreen* screen = dialog->screen()) size = size.boundedTo(screen->availableSize() * 0.9);
    dialog->resize(size);
    auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!details) return;
    const QFontMetrics metrics(details->font());
    // The file model writes its dates in the system's format, which may differ from ours and count the hours
    // to twelve: the widest of the samples in both.
    int dateWidth = 0;
    for (const QLocale& locale : {QLocale(), QLocale::system()}) {
        for (const QTime time : {QTime(23, 58), QTime(10, 58)}) {
            const QString date = locale.toString(QDateTime(QDate(2000, 12, 28), time), QLocale::ShortFormat);
            dateWidth = std::max(dateWidth, metrics.horizontalAdvance(date));
        }
    }
    QHeaderView* header = details->header();
    if (header->count() > 3) header->resizeSection(3, dateWidth + 32);
    if (header->count() > 0) header->resizeSection(0, std::max(header->sectionSize(0), size.width() / 3));
}

class DialogFilePicker : public FilePicker {
  public:
    void pick(QWidget* anchor, const QString& title, const QString& filter,
              std::function<void(std::optional<QString>)> done) override {
        auto* dialog = new QFileDialog(anchor->window(), title, pickingFolder(), filter);
        dialog->setObjectName(QStringLiteral("file-dialog"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        giveRoom(dialog);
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
