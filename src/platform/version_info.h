#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

// The product version of the running executable, "<version>+<build>" (such as 0.22.0+37), read once and kept
// for the life of the process. On Windows it is the version resource of the host executable; on Linux the
// constants this build was compiled with. Nothing when the executable carries no readable version.
std::optional<std::string> runningProductVersion();

// The product version this build was compiled with: the project version, "+", the build number.
std::string builtInProductVersion();

// A string of a file's version resource (such as "ProductVersion" or "CompanyName"), from its first language
// table. Nothing when the file has no readable version resource or no such string, and always on Linux.
std::optional<std::string> versionResourceString(const std::filesystem::path& file, std::string_view name);

}  // namespace norvane
