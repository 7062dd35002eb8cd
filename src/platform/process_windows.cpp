/*
 * Wraps the Win32 process calls; a failed lookup or start throws system_error with the code from
 * GetLastError. Starting a program joins path and arguments into one command line in UTF-8, widens
 * it and hands it to CreateProcessW, a second time with fewer flags if the first call is denied.
 * Nothing waits for the started process.
 */
#include <windows.h>

#include <cstdio>
#include <system_error>

#include "platform/process.h"
#include "platform/windows_command_line.h"
#include "platform/windows_text.h"

namespace norvane {

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::filesystem::path runningExecutable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "executable path");
        }
        // A path that does not fit is cut off and the returned length equals the buffer size, so
        // only a smaller length proves it whole. Otherwise the buffer doubles and the call is
        // repeated: 260, 520, 1040 characters.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path systemPowerShell() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "system folder");
    }
    return std::filesystem::path(std::wstring(folder, length)) / L"WindowsPowerShell" / L"v1.0" /
           L"powershell.exe";
}

void startDetachedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const std::wstring programText = program.wstring();
    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring commandLine = wideOfUtf8(windowsCommandLine(utf8OfWide(programText), arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // No console, a process group of its own, out of our job when the job allows it; no handle inherited.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    BOOL started = CreateProcessW(programText.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &process);
    // A job that forbids breaking away makes the first call fail with this error; the retry then
    // leaves the program inside the job. Any other error, or a failed retry, goes on to the throw
    // below.
    if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
        started = CreateProcessW(programText.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                                 nullptr, nullptr, &startup, &process);
    }
    if (!started) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot start " + utf8OfWide(programText));
    }
    // Closing these handles does not end the program; left open, they would keep its process
    // object alive after it exits.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void endProcessNow(int exitCode) {
    std::fflush(nullptr);
    // Unlike ExitProcess, runs no library's detach code while other threads may still hold its state.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
    // Reached only if TerminateProcess returns, so that the function still never does.
    ExitProcess(static_cast<UINT>(exitCode));
}

}  // namespace norvane
