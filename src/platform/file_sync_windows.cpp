#include <windows.h>

#include <system_error>

#include "platform/file_sync.h"

namespace norvane {

namespace fs = std::filesystem;

void syncFileContent(const fs::path& file) {
    // FlushFileBuffers needs a handle open for writing.
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("sync file", file,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    const BOOL flushed = FlushFileBuffers(handle);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!flushed) {
        throw fs::filesystem_error("sync file", file,
                                   std::error_code(static_cast<int>(error), std::system_category()));
    }
}

void startWritingBack(const fs::path&) {}

// NTFS journals its folder entries itself; a folder handle cannot be flushed without administrator rights.
void syncFolderEntries(const fs::path&) {}

}  // namespace norvane
