#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvane {

// The SHA-256 of the file's content in lowercase hexadecimal, read in large chunks. A file that cannot be
// opened or read throws std::filesystem::filesystem_error.
std::string sha256OfFile(const std::filesystem::path& file);

// 64 lowercase hexadecimal digits, the form sha256OfFile gives.
bool isSha256Text(std::string_view text);

}  // namespace norvane
