#include <cstdlib>
#include <exception>
#include <iostream>

#include "application.h"
#include "common/errors.h"
#include "data/app_database.h"
#include "platform/folders.h"

namespace norvane {
namespace {

std::filesystem::path dataFolder() {
    std::filesystem::path folder = roamingAppDataFolder() / "Norvane" / "Norvane";
    if (const char* profile = std::getenv("NORVANE_PROFILE"); profile && *profile) folder /= profile;
    return folder;
}

}  // namespace
}  // namespace norvane

extern "C" int norvaneRun(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        norvane::AppDatabase database(norvane::dataFolder() / "norvane.sqlite");
        database.open();
        std::cout << "База данных открыта: " << database.file().string() << "\n";
    } catch (const norvane::NorvaneError& error) {
        std::cerr << error.message() << "\n";
        return 1;
    } catch (const std::exception&) {
        // Only our own errors carry a Russian text; any other one is English and is not shown.
        std::cerr << "Программа не запустилась из-за внутренней ошибки.\n";
        return 1;
    }
    return 0;
}
