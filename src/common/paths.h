#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace norvane {

// Joins a stored key or outside id below base. The key must be relative (no root, no drive), have no empty,
// "." or ".." part, and the result must lie inside base. Both '/' and '\\' count as separators, so a key
// written on either platform is read alike. Returns nothing for any other key.
std::optional<std::filesystem::path> joinInside(const std::filesystem::path& base, std::string_view key);

// The parts of a stored key, split at both '/' and '\\' (empty parts kept, so callers can refuse them).
std::vector<std::string_view> splitStoredKey(std::string_view key);

// The longest file name, in bytes of UTF-8, that every file system we run on accepts.
inline constexpr std::size_t maxFileNameBytes = 255;

// A single file name that is safe on every platform: not empty, no separator, not "." or "..", none of
// ':' '<' '>' '"' '|' '?' '*' or a control character, no trailing dot or space, not a reserved device name
// (CON, NUL, COM1, CONIN$, ...), and at most maxFileNameBytes long.
bool isPlainFileName(std::string_view name);

// A name Windows keeps for a device in every folder, with any extension: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0 to COM9, LPT0 to LPT9.
bool isReservedDeviceName(std::string_view name);

// True when path lies strictly inside folder (after making both absolute and normal).
bool isInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace norvane
