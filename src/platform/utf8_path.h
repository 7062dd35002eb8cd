#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvane {

// Paths and UTF-8 text meet here only: on Windows the narrow form of a path (`string()`, a path built from a
// std::string) is in the local code page, while SQLite, Qt's texts and the settings keep UTF-8.
std::filesystem::path pathOfUtf8(std::string_view text);
std::string utf8OfPath(const std::filesystem::path& path);

}  // namespace norvane
