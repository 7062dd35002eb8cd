#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvane {

// One argument quoted so that CommandLineToArgvW (and the C runtime) reads it back unchanged: left as it is
// when it is not empty and holds no space, tab, line break or quote; otherwise enclosed in quotes, a quote
// inside written \" and every backslash before a quote (also the closing one) doubled.
std::string quoteWindowsArgument(std::string_view argument);

// The command line of a program and its arguments (UTF-8; the Windows half converts it to UTF-16).
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace norvane
