#pragma once

// The stand-ins of the Windows tests write what they were asked into the file named by
// NORVANE_STAND_IN_TRACE, one line each, so the test can read what happened inside another process.

#include <windows.h>

#include <cstdio>
#include <string>

inline void traceLine(const std::string& line) {
    wchar_t path[MAX_PATH];
    if (GetEnvironmentVariableW(L"NORVANE_STAND_IN_TRACE", path, MAX_PATH) == 0) return;
    FILE* file = _wfopen(path, L"ab");
    if (file == nullptr) return;
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
}
