#pragma once

#include <filesystem>

namespace norvane {

// Writes the file's content through to the disk, so that a power cut after this call cannot lose it.
// Fails with std::filesystem::filesystem_error.
void syncFileContent(const std::filesystem::path& file);
// Writes the folder's entries (names made or renamed in it) through to the disk.
void syncFolderEntries(const std::filesystem::path& folder);

}  // namespace norvane
