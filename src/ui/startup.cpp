/*
 * Settles where the application keeps its data and opens the services on top of it. locateData
 * joins the support folder with an optional profile name from the environment, and openServices
 * takes that location, creates its folders, opens the database, builds the file store over it and
 * runs the store's recovery. A refused profile name or a folder that cannot be made ends in a
 * NorvaneError with a text for the user.
 */
#include "ui/startup.h"

#include <QDir>
#include <array>

#include "common/errors.h"
#include "platform/product_folder.h"

namespace norvane {
namespace {

// Compares only the part before the first dot, in upper case and without trailing spaces: "nul
// .txt" is reduced to "NUL" and is reserved, while "COM10" has five characters and passes.
bool isReservedDeviceName(const QString& value) {
    // Windows keeps these names (with any extension) for devices in every folder.
    QString stem = value.section(QLatin1Char('.'), 0, 0).toUpper();
    while (stem.endsWith(QLatin1Char(' '))) stem.chop(1);
    static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (const char* name : plain) {
        if (stem == QLatin1String(name)) return true;
    }
    if (stem.size() == 4 &&
        (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        QChar digit = stem.at(3);
        return digit >= QLatin1Char('0') && digit <= QLatin1Char('9');
    }
    return false;
}

void createFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // An existing folder is no error. The second check catches a path where no error was reported
    // and still no folder stands, which the message then puts down to a file in its place.
    if (error || !std::filesystem::is_directory(folder)) {
        throw NorvaneError("Не удалось создать папку " + folder.string() + ": " +
                           (error ? error.message() : std::string("на её месте лежит файл")));
    }
}

}  // namespace

// nullopt means the name is accepted; an empty one is too, and stands for no profile.
std::optional<QString> profileRefusal(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    const QString quoted = QStringLiteral("«") + value + QStringLiteral("»");
    // The colon test also refuses a drive-relative form such as "C:work", which has no slash.
    if (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\')) ||
        QDir::isAbsolutePath(value) || (value.size() >= 2 && value.at(1) == QLatin1Char(':'))) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(" не подходит: укажите имя папки без «/» и «\\», а не путь");
    }
    if (value == QStringLiteral(".") || value == QStringLiteral("..")) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(" не подходит: «.» и «..» не могут быть именем профиля");
    }
    if (isReservedDeviceName(value)) {
        return QStringLiteral("Профиль NORVANE_PROFILE=") + quoted +
               QStringLiteral(" не подходит: это имя зарезервировано системой для устройства");
    }
    return std::nullopt;
}

DataLocation locateData() {
    DataLocation location;
    try {
        location.supportFolder = applicationSupportFolder();
    } catch (const std::exception&) {
        throw NorvaneError("Не удалось определить папку данных приложения");
    }
    location.profile = qEnvironmentVariable("NORVANE_PROFILE");
    if (auto refusal = profileRefusal(location.profile)) throw NorvaneError(refusal->toStdString());
    location.dataFolder = location.supportFolder;
    if (!location.profile.isEmpty()) {
        // Through UTF-16: on Windows a path made of a std::string reads it in the local code page.
        location.dataFolder = location.supportFolder / "profiles" / location.profile.toStdU16String();
    }
    return location;
}

std::shared_ptr<Services> openServices(DataLocation location) {
    auto services = std::make_shared<Services>();
    services->location = std::move(location);
    // Taken from the member, because the parameter has already been moved from.
    const std::filesystem::path& folder = services->location.dataFolder;
    createFolder(services->location.supportFolder);
    createFolder(folder);
    services->db = std::make_unique<AppDatabase>(folder / "norvane.sqlite");
    services->fileStore = std::make_unique<FileStore>(*services->db, folder, systemClock());
    services->recovery = services->fileStore->recover();
    createFolder(folder / "backups");
    return services;
}

}  // namespace norvane
