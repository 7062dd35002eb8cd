#pragma once

// Asks the user for one file to attach, through the kit's file picker. The file stays where it lies; the
// caller copies it into the store.

#include <QDateTime>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace norvane {

enum class PickSource { camera, file };

struct PickedFile {
    std::filesystem::path file;
    // The file's own name for the file source, a made-up photo name for the camera.
    QString name;
};

// "Фото 05.03.2024 09-07-03.png": the local time and the picked file's extension (".jpg" when it has none).
QString photoName(const QDateTime& localTime, const QString& pickedPath);

// done runs once with the file, or with nothing when the user cancelled or picking failed; a failure shows
// "Не удалось выбрать файл: " and its text while anchor is shown. Nothing runs when anchor goes first.
void pickFile(QWidget* anchor, PickSource source, std::function<void(std::optional<PickedFile>)> done);

}  // namespace norvane
