/*
 * Picks folders from environment variables, read afresh on each call, and creates none of them.
 */
#include <cstdlib>
#include <stdexcept>

#include "platform/folders.h"

namespace norvane {

std::filesystem::path roamingAppDataFolder() {
    // An empty variable counts as unset; with only HOME=/home/u the result is
    // /home/u/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share";
    return std::filesystem::temp_directory_path();
}

std::filesystem::path temporaryFolder() { return std::filesystem::temp_directory_path(); }

std::filesystem::path userCacheFolder() {
    // A relative XDG value is to be ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".cache";
    // No fall-back to the temporary folder here, as that may be shared by all users.
    throw std::runtime_error("Не найдена домашняя папка пользователя");
}

}  // namespace norvane
