#include <windows.h>
// After windows.h, whose types they use.
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <iostream>

#include "host_window.h"
#include "platform/windows_text.h"

namespace {

// A console of the process's own, with the standard streams on it (a debugger started us).
void attachDebugConsole() {
    if (!AllocConsole()) return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) attachDebugConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    HostWindow window(norvane::commandLineArguments());
    if (!window.create(L"Norvane", POINT{10, 10}, SIZE{1280, 720})) return 1;
    window.setQuitWhenClosed(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    return 0;
}
