#include <cstdlib>

#include "platform/folders.h"

namespace norvane {

std::filesystem::path roamingAppDataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
    return std::filesystem::temp_directory_path();
}

std::filesystem::path temporaryFolder() { return std::filesystem::temp_directory_path(); }

}  // namespace norvane
