#pragma once

// UTF-16 texts of the Win32 API and our UTF-8 ones (Windows only).

#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// At most the first 32767 UTF-16 units of the text as UTF-8; "" for a null text and for one that is not
// valid UTF-16 (an unpaired surrogate).
std::string toUtf8(const wchar_t* text);
// The whole text as UTF-8; "" when it is not valid UTF-16.
std::string utf8OfWide(std::wstring_view text);
// UTF-8 as UTF-16; an invalid sequence becomes U+FFFD.
std::wstring wideOfUtf8(std::string_view text);

// The arguments of a command line after the program name, each as toUtf8 gives it; none when the line
// cannot be split.
std::vector<std::string> argumentsOfCommandLine(const wchar_t* commandLine);
// argumentsOfCommandLine of the running process.
std::vector<std::string> commandLineArguments();

}  // namespace norvane
