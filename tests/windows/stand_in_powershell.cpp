// A stand-in for powershell.exe. By default it waits until the test lets it go, then records the arguments it
// was started with (UTF-8, one line each, between brackets) in the file named by NORVANE_STAND_IN_TRACE.
// With NORVANE_STAND_IN_APPLY set it then runs the steps of the update script that Wine can run, as the
// script names them: the wait for the process, the archive's extraction into a staging folder (the stand-in
// reads ZIP archives of stored entries, Expand-Archive's part), the check of the executable, robocopy with
// the options of the script's own robocopy line, the log, and the restart by the literal path. Started
// without arguments (as the restarted application) it records "started" and its own path.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/windows_text.h"
#include "stand_in_trace.h"

namespace {

using norvane::utf8OfWide;
using norvane::wideOfUtf8;

std::wstring variable(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

void logLine(const std::wstring& log, const std::string& message) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
    std::ofstream(std::filesystem::path(log), std::ios::binary | std::ios::app)
        << stamp << ' ' << message << '\n';
}

uint32_t littleEndian(const std::string& bytes, size_t at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The entries of a ZIP archive whose entries are stored (method 0), read by their local headers.
void extractStored(const std::wstring& zip, const std::wstring& folder) {
    std::ifstream in(std::filesystem::path(zip), std::ios::binary);
    if (!in) throw std::runtime_error("архив не открывается");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at + 30 <= bytes.size() && littleEndian(bytes, at, 4) == 0x04034b50) {
        if (littleEndian(bytes, at + 8, 2) != 0) throw std::runtime_error("сжатая запись");
        const uint32_t size = littleEndian(bytes, at + 18, 4);
        const uint32_t nameLength = littleEndian(bytes, at + 26, 2);
        const uint32_t extraLength = littleEndian(bytes, at + 28, 2);
        std::wstring name = wideOfUtf8(bytes.substr(at + 30, nameLength));
        for (wchar_t& c : name) {
            if (c == L'/') c = L'\\';
        }
        const size_t data = at + 30 + nameLength + extraLength;
        const std::wstring path = folder + L"\\" + name;
        for (size_t slash = path.find(L'\\', folder.size() + 1); slash != std::wstring::npos;
             slash = path.find(L'\\', slash + 1)) {
            CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
        }
        if (name.back() != L'\\')
            std::ofstream(std::filesystem::path(path), std::ios::binary) << bytes.substr(data, size);
        at = data + size;
    }
}

// The words of the script's robocopy line after the target, up to the pipe: its options.
std::vector<std::wstring> robocopyOptions(const std::wstring& script) {
    std::ifstream in(std::filesystem::path(script), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find("& robocopy $staging $target ");
        if (start == std::string::npos) continue;
        std::istringstream words(line.substr(start + 28, line.find('|') - start - 28));
        std::vector<std::wstring> options;
        for (std::string word; words >> word;) options.push_back(wideOfUtf8(word));
        return options;
    }
    throw std::runtime_error("в сценарии нет robocopy");
}

void apply(const std::map<std::string, std::wstring>& named) {
    const std::wstring& log = named.at("-Log");
    const std::wstring& dest = named.at("-Dest");
    const std::wstring& exe = named.at("-Exe");
    logLine(log, "ожидание завершения процесса " + utf8OfWide(named.at("-ProcessId")));
    if (const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(named.at("-ProcessId")))) {
        WaitForSingleObject(process, 60000);
        CloseHandle(process);
    }
    try {
        wchar_t temporary[MAX_PATH];
        GetTempPathW(MAX_PATH, temporary);
        const std::wstring staging = std::wstring(temporary) + L"norvane-update-" +
                                     std::to_wstring(GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(GetTickCount());
        CreateDirectoryW(staging.c_str(), nullptr);
        extractStored(named.at("-Zip"), staging);
        if (GetFileAttributesW((staging + L"\\" + exe).c_str()) == INVALID_FILE_ATTRIBUTES) {
            throw std::runtime_error("в архиве нет " + utf8OfWide(exe));
        }
        // Wine's robocopy refuses these options (exit code 16): the copy they ask for, every file and folder
        // written over the installation, files the archive lacks kept.
        std::string options;
        for (const auto& option : robocopyOptions(named.at("-File"))) options += " " + utf8OfWide(option);
        traceLine("copy" + options);
        const std::filesystem::path from(staging);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
            const std::filesystem::path to =
                std::filesystem::path(dest) / entry.path().lexically_relative(from);
            if (entry.is_directory()) {
                std::filesystem::create_directories(to);
            } else {
                // MinGW's copy_file refuses to overwrite.
                if (!CopyFileW(entry.path().c_str(), to.c_str(), FALSE)) {
                    throw std::runtime_error("не скопирован " + utf8OfWide(to.wstring()));
                }
            }
        }
        std::filesystem::remove_all(std::filesystem::path(staging));
        logLine(log, "обновление применено");
    } catch (const std::exception& failure) {
        logLine(log, std::string("ошибка обновления: ") + failure.what());
    }
    const std::wstring program = (dest.back() == L'\\' ? dest : dest + L"\\") + exe;
    SHELLEXECUTEINFOW restart{};
    restart.cbSize = sizeof restart;
    restart.fMask = SEE_MASK_NOASYNC;
    restart.lpFile = program.c_str();
    restart.lpDirectory = dest.c_str();
    restart.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&restart);
}

}  // namespace

int wmain() {
    const std::vector<std::string> arguments = norvane::commandLineArguments();
    if (arguments.empty()) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        traceLine("started " + utf8OfWide(self));
        return 0;
    }
    const bool applying = !variable(L"NORVANE_STAND_IN_APPLY").empty();
    // The test lets it go once the process that started it has ended, so a record shows that it outlived it.
    const std::wstring trace = variable(L"NORVANE_STAND_IN_TRACE");
    if (trace.empty()) return 2;
    const std::wstring release = trace + L".go";
    for (int i = 0; !applying && i < 400 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES;
         ++i) {
        Sleep(50);
    }
    for (const std::string& argument : arguments) traceLine("[" + argument + "]");
    traceLine("end");
    if (applying) {
        std::map<std::string, std::wstring> named;
        for (size_t i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i].rfind('-', 0) == 0) named[arguments[i]] = wideOfUtf8(arguments[i + 1]);
        }
        apply(named);
    }
    return 0;
}
