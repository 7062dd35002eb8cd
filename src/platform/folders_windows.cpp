#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <stdexcept>

#include "platform/folders.h"

namespace norvane {

std::filesystem::path roamingAppDataFolder() {
    wchar_t* folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder) != S_OK) {
        CoTaskMemFree(folder);
        throw std::runtime_error("Не найдена папка данных приложений пользователя");
    }
    std::filesystem::path result(folder);
    CoTaskMemFree(folder);
    return result;
}

std::filesystem::path temporaryFolder() {
    wchar_t folder[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, folder);
    if (length == 0 || length > MAX_PATH + 1) return std::filesystem::temp_directory_path();
    // Without the closing backslash the system gives, except at a drive's root.
    std::wstring text(folder, length);
    if (text.size() > 3 && text.back() == L'\\') text.pop_back();
    return std::filesystem::path(text);
}

std::filesystem::path userCacheFolder() { return temporaryFolder(); }

}  // namespace norvane
