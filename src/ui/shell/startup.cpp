/*
 * Works out where the data lies, then creates the folders and opens the register in them.
 * locateData settles the paths from the platform and the environment, and openServices takes its
 * result, so the profile name has been checked before it becomes a folder on the disk. Failures
 * leave as exceptions; where the system gave its own reason, that goes to the log and the
 * exception carries a Russian message.
 */
#include "ui/shell/startup.h"

#include <QDir>
#include <array>

#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "platform/product_folder.h"
#include "platform/utf8_path.h"

namespace norvane {
namespace {

void createFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // create_directories also returns false for a folder that already exists, so its result is not
    // used. The second test catches a path taken by something else when no error was reported.
    if (error || !std::filesystem::is_directory(folder)) {
        const std::string message = "Не удалось создать папку " + utf8OfPath(folder) + ": " +
                                    (error ? russianReason(error) : std::string("на её месте лежит файл"));
        // The system's own text is English: the log keeps it, the message does not.
        if (error) logFailure(message, error.message());
        throw NorvaneError(message);
    }
}

}  // namespace

// The checks run from the particular to the general, so that the message names the closest reason;
// isPlainFileName comes last with the catch-all text.
std::optional<QString> profileRefusal(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    const QString quoted = QStringLiteral("«") + value + QStringLiteral("»");
    // Joining an absolute path with the / operator would discard the support folder. On Windows
    // "D:data" does so too without any slash, hence the test of the second character.
    if (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\')) ||
        QDir::isAbsolutePath(value) || (value.size() >= 2 && value.at(1) == QLatin1Char(':'))) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(" не подходит: укажите имя папки без «/» и «\\», а не путь");
    }
    // "profiles/.." would lead back to the support folder, which is the main profile's data
    // folder, and "profiles/." to the parent of the other profiles.
    if (value == QStringLiteral(".") || value == QStringLiteral("..")) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(" не подходит: «.» и «..» не могут быть именем профиля");
    }
    // The rule of the file store's names: what it refuses, Windows would open under another name or not at
    // all (a trailing dot or space is dropped there, so "prof." would be the folder of "prof").
    const std::string name = value.toStdString();
    // Counted in UTF-8 bytes, not letters: a Cyrillic name of 10 letters counts as 20.
    if (name.size() > maxFileNameBytes) {
        return QStringLiteral("Профиль NORVANE_PROFILE не подходит: имя длиннее ") +
               QString::number(maxFileNameBytes) + QStringLiteral(" байт");
    }
    if (isReservedDeviceName(name)) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(" не подходит: это имя зарезервировано системой для устройства");
    }
    if (!isPlainFileName(name)) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(
                   " не подходит: имя папки не может оканчиваться точкой или пробелом и содержать "
                   "знаки < > : \" | ? * или управляющие символы");
    }
    return std::nullopt;
}

DataLocation locateData() {
    DataLocation location;
    try {
        location.supportFolder = applicationSupportFolder();
    } catch (const std::exception& error) {
        const std::string message = "Не удалось определить папку данных приложения";
        logFailure(message, error.what());
        throw NorvaneError(message);
    }
    location.profile = qEnvironmentVariable("NORVANE_PROFILE");
    if (auto refusal = profileRefusal(location.profile)) throw NorvaneError(refusal->toStdString());
    location.dataFolder = location.supportFolder;
    if (!location.profile.isEmpty()) {
        // With the profile "prof" this gives profiles/prof under the support folder. The name goes
        // through pathOfUtf8 because Windows would read a plain narrow string in its own code
        // page.
        location.dataFolder =
            location.supportFolder / "profiles" / pathOfUtf8(location.profile.toStdString());
    }
    return location;
}

std::shared_ptr<Services> openServices(DataLocation location) {
    auto services = std::make_shared<Services>();
    services->location = std::move(location);
    // Refers to the copy held by services, since the parameter has been moved from.
    const std::filesystem::path& folder = services->location.dataFolder;
    // Made on its own first, so that a failure names this folder and not the profile's. For the
    // main profile both paths are equal and the second call finds the folder in place.
    createFolder(services->location.supportFolder);
    createFolder(folder);
    services->opened = openRegister(folder);
    // A copy of the report, so Root::dismissRecovery can reset it and leave the opened register as
    // it is.
    services->recovery = services->opened->recovery;
    return services;
}

}  // namespace norvane
