#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/errors.h"
#include "data/app_database.h"
#include "platform/folders.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::filesystem::path folder = norvane::roamingAppDataFolder() / "Norvane" / "Norvane";
    if (const char* profile = std::getenv("NORVANE_PROFILE"); profile && *profile) folder /= profile;
    try {
        norvane::AppDatabase database(folder / "norvane.sqlite");
        database.open();
        std::cout << "База данных открыта: " << database.file().string() << "\n";
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
