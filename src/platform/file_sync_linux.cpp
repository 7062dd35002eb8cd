/*
 * Opens a path just long enough to flush it through its descriptor, so nothing stays open between
 * calls. The full flush waits in fsync and throws on failure; the early start only sets writing
 * going, so a file still needs the full flush afterwards.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_sync.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

void syncPath(const fs::path& path, int flags, const char* what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    const int result = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void syncFileContent(const fs::path& file) { syncPath(file, O_RDONLY, "sync file"); }

void startWritingBack(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("write back file", file, std::error_code(errno, std::generic_category()));
    // Only a hint: a failure here shows again, and is reported, by the fsync that follows.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// O_DIRECTORY makes the open fail on anything but a folder.
void syncFolderEntries(const fs::path& folder) { syncPath(folder, O_RDONLY | O_DIRECTORY, "sync folder"); }

}  // namespace norvane
