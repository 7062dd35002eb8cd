/*
 * Reads strings from a file's version resource and returns them as UTF-8. The resource is copied
 * into a buffer, candidate language tables are tried in turn, and the first non-empty entry wins.
 * runningProductVersion asks once about its own executable and keeps the answer, a failed one
 * included.
 */
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/process.h"
#include "platform/version_info.h"
#include "platform/windows_text.h"

namespace norvane {

std::optional<std::string> versionResourceString(const std::filesystem::path& file, std::string_view name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
    // The first language and code page the resource lists, then the usual US English tables.
    std::vector<std::pair<WORD, WORD>> tables;
    void* translation = nullptr;
    UINT translationSize = 0;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translation, &translationSize) &&
        translationSize >= 4) {
        const auto* pair = static_cast<const WORD*>(translation);
        tables.emplace_back(pair[0], pair[1]);
    }
    tables.emplace_back(0x0409, 1252);
    tables.emplace_back(0x0409, 1200);
    const std::wstring wideName = wideOfUtf8(name);
    for (const auto& [language, codePage] : tables) {
        wchar_t key[64];
        // Language and code page are four hex digits apiece: 0x0409 with 1252 gives 040904e4, with
        // 1200 gives 040904b0.
        std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\", language, codePage);
        const std::wstring query = key + wideName;
        void* value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(data.data(), query.c_str(), &value, &length) && value != nullptr && length > 0) {
            const auto* text = static_cast<const wchar_t*>(value);
            // The value points into data, so it is copied out before the buffer goes. The length
            // may count the terminator, which wcsnlen leaves out.
            return utf8OfWide(std::wstring_view(text, wcsnlen(text, length)));
        }
    }
    return std::nullopt;
}

std::optional<std::string> runningProductVersion() {
    static const std::optional<std::string> version =
        versionResourceString(runningExecutable(), "ProductVersion");
    return version;
}

}  // namespace norvane
