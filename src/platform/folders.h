#pragma once

#include <filesystem>

namespace norvane {

// The per-user roaming application-data folder of the platform.
std::filesystem::path roamingAppDataFolder();
// The platform's temporary folder.
std::filesystem::path temporaryFolder();
// The per-user folder for files that may be fetched again: $XDG_CACHE_HOME or ~/.cache on Linux, the user's
// temporary folder on Windows. Never a folder shared by all users.
std::filesystem::path userCacheFolder();

}  // namespace norvane
