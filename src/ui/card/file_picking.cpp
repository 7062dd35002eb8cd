/*
 * Runs the file picker for one attachment and turns its text answer into a path and a display
 * name. The source decides both the filter and the name: a camera choice gets a name made from the
 * current local time, a file choice keeps its own. The answer is tied to the anchor widget, and
 * cancelling is reported as an empty result.
 */
#include "ui/card/file_picking.h"

#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include "platform/utf8_path.h"
#include "ui/kit/file_picker.h"
#include "ui/kit/overlays.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"

namespace norvane {

QString photoName(const QDateTime& localTime, const QString& pickedPath) {
    // Only the part from the last dot is kept, dot included: "trip.day.png" gives ".png".
    const QString fileName = QFileInfo(pickedPath).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QStringLiteral(".jpg") : fileName.mid(dot);
    const QDate day = localTime.date();
    const QTime time = localTime.time();
    // Dashes part the time because a colon is not allowed in Windows file names.
    return QStringLiteral("Фото ") + two(day.day()) + "." + two(day.month()) + "." +
           QString::number(day.year()) + " " + two(time.hour()) + "-" + two(time.minute()) + "-" +
           two(time.second()) + extension;
}

void pickFile(QWidget* anchor, PickSource source, std::function<void(std::optional<PickedFile>)> done) {
    // The answer may come after the widget was destroyed; the guarded pointer is null then.
    QPointer<QWidget> guard(anchor);
    auto answer = [guard, source, done](std::optional<QString> path) {
        if (!guard) return;
        if (!path || path->isEmpty()) {
            done(std::nullopt);
            return;
        }
        PickedFile picked;
        // toStdString gives UTF-8, so the path is built by a UTF-8 conversion; a plain narrow
        // string would be read in the local code page on Windows and could spoil Cyrillic names.
        picked.file = pathOfUtf8(path->toStdString());
        // The name comes from the file system's own reading of the path, never from splitting the text.
        picked.name = source == PickSource::camera ? photoName(QDateTime::currentDateTime(), *path)
                                                   : QFileInfo(*path).fileName();
        done(std::move(picked));
    };
    // The desktop has no camera of its own: a photo is a picture file, named as a photo.
    const QString filter =
        source == PickSource::camera
            ? QStringLiteral("Изображения (*.jpg *.jpeg *.png *.heic *.webp)")
            : QStringLiteral("Изображения и документы (*.jpg *.jpeg *.png *.heic *.webp *.pdf)");
    try {
        filePicker().pick(anchor, QStringLiteral("Выбрать файл"), filter, answer);
    } catch (...) {
        if (guard) {
            SnackBar::show(guard, QStringLiteral("Не удалось выбрать файл: ") +
                                      FailureReporter::messageOf(std::current_exception()));
        }
        // A picker that throws ends like a cancelled choice, so a caller waiting for the answer is
        // released.
        done(std::nullopt);
    }
}

}  // namespace norvane
