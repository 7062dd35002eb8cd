// A stand-in for powershell.exe: waits until the test lets it go, then records the arguments it was started
// with (UTF-8, one line each, between brackets) in the file named by NORVANE_STAND_IN_TRACE.

#include "platform/windows_text.h"
#include "stand_in_trace.h"

int wmain() {
    // The test lets it go once the process that started it has ended, so a record shows that it outlived it.
    wchar_t trace[MAX_PATH];
    if (GetEnvironmentVariableW(L"NORVANE_STAND_IN_TRACE", trace, MAX_PATH) == 0) return 2;
    const std::wstring release = std::wstring(trace) + L".go";
    for (int i = 0; i < 400 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    for (const std::string& argument : norvane::commandLineArguments()) traceLine("[" + argument + "]");
    traceLine("end");
    return 0;
}
