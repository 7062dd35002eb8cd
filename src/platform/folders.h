#pragma once

#include <filesystem>

namespace norvane {

// The per-user roaming application-data folder of the platform.
std::filesystem::path roamingAppDataFolder();
// The platform's temporary folder.
std::filesystem::path temporaryFolder();

}  // namespace norvane
