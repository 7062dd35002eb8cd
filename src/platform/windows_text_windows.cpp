/*
 * Converts between UTF-16 and UTF-8 and splits command lines. Both converters call Win32 twice,
 * first for the length and then to fill a string of that size. Going to UTF-8 is strict and gives
 * "" on bad input, while the way back substitutes characters.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "platform/windows_text.h"

namespace norvane {

std::string utf8OfWide(std::wstring_view text) {
    if (text.empty()) return {};
    // The explicit length means no terminator is needed or counted, and embedded nulls survive.
    const int units = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string result(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), units, result.data(), length, nullptr,
                            nullptr) != length) {
        return {};
    }
    return result;
}

std::string toUtf8(const wchar_t* text) {
    if (text == nullptr) return {};
    size_t units = 0;
    while (units < 32767 && text[units] != L'\0') ++units;
    return utf8OfWide(std::wstring_view(text, units));
}

std::wstring wideOfUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int bytes = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
    if (length <= 0) return {};
    std::wstring result(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, result.data(), length);
    return result;
}

std::vector<std::string> argumentsOfCommandLine(const wchar_t* commandLine) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(commandLine, &count);
    if (words == nullptr) return {};
    std::vector<std::string> arguments;
    // Word 0 is the program name, so copying starts at 1.
    for (int i = 1; i < count; ++i) arguments.push_back(toUtf8(words[i]));
    // The pointer array and its strings are one block, so a single LocalFree releases them after
    // the copies are made.
    LocalFree(words);
    return arguments;
}

std::vector<std::string> commandLineArguments() { return argumentsOfCommandLine(GetCommandLineW()); }

}  // namespace norvane
