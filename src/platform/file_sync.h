#pragma once

#include <filesystem>

namespace norvane {

// Writes the file's content through to the disk, so that a power cut after this call cannot lose it.
// Fails with std::filesystem::filesystem_error.
void syncFileContent(const std::filesystem::path& file);
// Starts writing the file's content to the disk without waiting, so a later syncFileContent has less to wait
// for. Does nothing where the platform offers no such call.
void startWritingBack(const std::filesystem::path& file);
// Writes the folder's entries (names made or renamed in it) through to the disk.
void syncFolderEntries(const std::filesystem::path& folder);

}  // namespace norvane
