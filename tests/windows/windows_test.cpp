// The Win32 pieces under Wine: the platform floor's Windows half and the host around the stand-in engine.

#include <windows.h>
// After windows.h, whose types they use.
#include <dpapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_sync.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/product_folder.h"
#include "platform/protected_store.h"
#include "platform/utf8_path.h"
#include "platform/version_info.h"
#include "platform/windows_command_line.h"
#include "platform/windows_text.h"
#include "update/installer.h"

namespace fs = std::filesystem;
using norvane::utf8OfWide;
using norvane::wideOfUtf8;

namespace {

// The Wine drive Z: is the Linux root.
fs::path onWine(const char* linuxPath) { return fs::path(L"Z:" + wideOfUtf8(linuxPath)); }

const fs::path hostExecutable = onWine(NORVANE_HOST_EXE);
const fs::path standInPowerShell = onWine(NORVANE_STAND_IN_POWERSHELL);

fs::path freshFolder(const std::wstring& name) {
    const fs::path folder = fs::temp_directory_path() / L"norvane-tests" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Finished {
    DWORD exitCode = 259;
    DWORD processId = 0;
};

// Runs a program with these UTF-8 arguments and these variables added to ours, and waits for it.
Finished run(const fs::path& program, const std::vector<std::string>& arguments,
             const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
    for (const auto& [name, value] : variables) SetEnvironmentVariableW(name.c_str(), value.c_str());
    std::wstring line = wideOfUtf8(norvane::windowsCommandLine(utf8OfWide(program.wstring()), arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &process);
    for (const auto& variable : variables) SetEnvironmentVariableW(variable.first.c_str(), nullptr);
    Finished finished;
    if (!started) return finished;
    finished.processId = process.dwProcessId;
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &finished.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return finished;
}

void setUserDword(const wchar_t* key, const wchar_t* name, std::optional<DWORD> value) {
    if (value) {
        RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &*value, sizeof(DWORD));
    } else {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    }
}

constexpr const wchar_t* personalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

}  // namespace

TEST(WindowsTextTest, CommandLineArgumentsSkipTheProgramAndComeAsUtf8) {
    struct Case {
        std::wstring line;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {L"norvane_app.exe", {}},
        {L"\"C:\\Program Files\\Norvane\\norvane_app.exe\" \"C:\\Мои документы\\реестр.sqlite\" plain",
         {"C:\\Мои документы\\реестр.sqlite", "plain"}},
        {L"app.exe \"two words\" \"\" \"quote \\\" inside\" \"C:\\trailing\\\\\"",
         {"two words", "", "quote \" inside", "C:\\trailing\\"}},
        // An unpaired surrogate is no text; the arguments around it are unaffected.
        {std::wstring(L"app.exe before \xD800x after"), {"before", "", "after"}},
    };
    for (const Case& c : cases) EXPECT_EQ(norvane::argumentsOfCommandLine(c.line.c_str()), c.arguments);
    EXPECT_EQ(norvane::toUtf8(nullptr), "");
    EXPECT_EQ(norvane::toUtf8(std::wstring(40000, L'ж').c_str()).size(), 32767u * 2) << "cut at 32767 units";
}

TEST(WindowsVersionTest, TheHostCarriesItsVersionAndNamesInItsVersionResource) {
    const auto text = [](const char* name) { return norvane::versionResourceString(hostExecutable, name); };
    EXPECT_EQ(text("ProductVersion"), NORVANE_EXPECTED_VERSION);
    EXPECT_EQ(text("FileVersion"), NORVANE_EXPECTED_VERSION);
    EXPECT_EQ(text("CompanyName"), "Norvane");
    EXPECT_EQ(text("ProductName"), "Norvane");
    EXPECT_EQ(text("FileDescription"), "Norvane Equipment Lifecycle Tracking");
    EXPECT_EQ(text("InternalName"), "norvane_app");
    EXPECT_EQ(text("OriginalFilename"), "norvane_app.exe");
    EXPECT_EQ(text("NoSuchString"), std::nullopt);
    EXPECT_EQ(norvane::versionResourceString(standInPowerShell, "ProductVersion"), std::nullopt)
        << "a program without a version resource";

    // The icon group the window class loads, with its seven images, and the manifest that asks for DPI
    // awareness per monitor.
    const HMODULE host = LoadLibraryExW(hostExecutable.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(host, nullptr);
    const HRSRC icons = FindResourceW(host, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));
    ASSERT_NE(icons, nullptr);
    const auto* group = static_cast<const WORD*>(LockResource(LoadResource(host, icons)));
    EXPECT_EQ(group[2], 7) << "images in the icon group";
    const HRSRC manifest = FindResourceW(host, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    const std::string manifestText(static_cast<const char*>(LockResource(LoadResource(host, manifest))),
                                   SizeofResource(host, manifest));
    EXPECT_NE(manifestText.find(">PerMonitorV2<"), std::string::npos);
    EXPECT_NE(manifestText.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
    FreeLibrary(host);

    const norvane::ProductNames names{*text("CompanyName"), *text("ProductName")};
    EXPECT_EQ(norvane::productFolderIn(L"C:\\users\\u\\AppData\\Roaming", names, hostExecutable),
              fs::path(L"C:\\users\\u\\AppData\\Roaming\\Norvane\\Norvane"));
    const fs::path roaming = norvane::roamingAppDataFolder();
    EXPECT_TRUE(fs::is_directory(roaming)) << roaming;
    // This test program carries no version resource: no version, and its own name stands in for the product.
    EXPECT_EQ(norvane::runningProductVersion(), std::nullopt);
    EXPECT_EQ(norvane::applicationSupportFolder(), roaming / L"test_windows");
}

TEST(WindowsFoldersTest, SyncsFilesAndFailsForAMissingOne) {
    const fs::path folder = freshFolder(L"синхронизация");
    EXPECT_EQ(norvane::userCacheFolder(), norvane::temporaryFolder());
    EXPECT_TRUE(fs::is_directory(norvane::temporaryFolder()));
    std::ofstream(folder / L"файл.bin") << "content";
    EXPECT_NO_THROW(norvane::syncFileContent(folder / L"файл.bin"));
    EXPECT_NO_THROW(norvane::syncFolderEntries(folder));
    EXPECT_THROW(norvane::syncFileContent(folder / L"нет.bin"), fs::filesystem_error);
}

// The database, its backup before binding and the profile folder are named through these two: a name in
// Cyrillic must reach the file system as it is written, not through the local code page.
TEST(WindowsUtf8PathTest, ADatabaseAndItsBackupInACyrillicFolderKeepTheirNames) {
    const std::string profile = "Профиль Иванова";
    const fs::path folder = freshFolder(L"utf8") / norvane::pathOfUtf8(profile);
    fs::create_directories(folder / L"backups");
    const fs::path database = folder / norvane::pathOfUtf8("norvane.sqlite");
    const fs::path backup = folder / L"backups" / norvane::pathOfUtf8("копия перед привязкой.sqlite");
    std::ofstream(database, std::ios::binary) << "SQLite format 3";
    fs::copy_file(database, backup);

    // Found by the wide names the user would see in Explorer.
    const std::wstring wideFolder = folder.parent_path().wstring() + L"\\" + wideOfUtf8(profile);
    EXPECT_NE(GetFileAttributesW((wideFolder + L"\\norvane.sqlite").c_str()), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((wideFolder + L"\\backups\\*.sqlite").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_EQ(utf8OfWide(found.cFileName), "копия перед привязкой.sqlite");

    // The UTF-8 text SQLite and the settings keep is the name itself, both ways.
    EXPECT_EQ(norvane::utf8OfPath(backup.filename()), "копия перед привязкой.sqlite");
    EXPECT_EQ(norvane::pathOfUtf8(norvane::utf8OfPath(database)), database);
    EXPECT_EQ(norvane::utf8OfPath(folder.filename()), profile);
}

TEST(WindowsProtectedStoreTest, KeepsValuesEncryptedForTheUserAndReplacesTheFileAtOnce) {
    const fs::path folder = freshFolder(L"Защищённое хранилище");
    auto store = norvane::makeProtectedStoreIn(folder);
    const std::string tokens = R"({"access":"доступ","refresh":"r"})";
    EXPECT_EQ(store->read("norvane.tokens"), std::nullopt);
    store->write("norvane.tokens", tokens);
    store->write("Norvane.Tokens", "other entry");
    EXPECT_EQ(store->read("norvane.tokens"), tokens);
    EXPECT_EQ(norvane::makeProtectedStoreIn(folder)->read("Norvane.Tokens"), "other entry");
    store->remove("Norvane.Tokens");
    store->remove("Norvane.Tokens");

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u) << "one file per entry, no temporary file left";
    std::string encrypted;
    {
        std::ifstream in(files[0], std::ios::binary);
        encrypted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(encrypted.find("доступ"), std::string::npos) << "the value is not kept in clear";

    // Written while another program reads the file without sharing it: refused, the old value stays whole.
    const HANDLE reader =
        CreateFileW(files[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_THROW(store->write("norvane.tokens", "new"), norvane::ProtectedStoreError);
    CloseHandle(reader);
    EXPECT_EQ(store->read("norvane.tokens"), tokens);
    store->write("norvane.tokens", "new");
    EXPECT_EQ(store->read("norvane.tokens"), "new");

    const auto replaceFile = [&](const std::string& content) {
        std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
        out << content;
    };
    // Encrypted under another key, as another user's file would be.
    std::string value = "stranger";
    std::string otherKey = "other";
    DATA_BLOB input{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(value.data())};
    DATA_BLOB entropy{static_cast<DWORD>(otherKey.size()), reinterpret_cast<BYTE*>(otherKey.data())};
    DATA_BLOB output{};
    ASSERT_TRUE(CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, 0, &output));
    replaceFile(std::string(reinterpret_cast<const char*>(output.pbData), output.cbData));
    LocalFree(output.pbData);
    EXPECT_EQ(store->read("norvane.tokens"), std::nullopt);
    // A changed byte of the encrypted value or of its signature at the end.
    for (const size_t from_end : {1u, 25u}) {
        std::string damaged = encrypted;
        damaged[damaged.size() - from_end] ^= 0x5A;
        replaceFile(damaged);
        EXPECT_EQ(store->read("norvane.tokens"), std::nullopt) << from_end;
    }
    replaceFile(encrypted.substr(0, 10));
    EXPECT_EQ(store->read("norvane.tokens"), std::nullopt);
}

// The update installer of the running application: the stand-in PowerShell, where the system's lies, records
// the arguments it got once the application's process has ended.
TEST(WindowsInstallerLaunchTest, StartsPowerShellDetachedWithItsSeventeenArguments) {
    fs::create_directories(norvane::systemPowerShell().parent_path());
    fs::copy_file(standInPowerShell, norvane::systemPowerShell(), fs::copy_options::overwrite_existing);
    const fs::path work = freshFolder(L"Установка обновления");
    struct Case {
        std::wstring executable;
        std::wstring dest;
    };
    const std::vector<Case> cases = {
        {L"C:\\Program Files\\Norvane Тест\\norvane_app.exe", L"C:\\Program Files\\Norvane Тест"},
        {L"Z:\\norvane_app.exe", L"Z:\\"},
    };
    for (const Case& c : cases) {
        const fs::path trace = work / L"powershell.txt";
        fs::remove(trace);
        fs::remove(trace.wstring() + L".go");
        const fs::path dir = work / L"папка данных" / L"update";
        const fs::path archive = work / L"Загрузки" / L"norvane 0.2.zip";
        const Finished application = run(
            norvane::runningExecutable(),
            {"--install", utf8OfWide(dir.wstring()), utf8OfWide(archive.wstring()), utf8OfWide(c.executable)},
            {{L"NORVANE_STAND_IN_TRACE", trace.wstring()}});
        EXPECT_EQ(application.exitCode, 0u);
        std::ofstream(fs::path(trace.wstring() + L".go")) << "go";
        for (int i = 0; i < 200 && (linesOf(trace).empty() || linesOf(trace).back() != "end"); ++i) Sleep(50);

        std::vector<std::string> expected;
        for (const std::wstring& argument :
             {std::wstring(L"-NoProfile"), std::wstring(L"-ExecutionPolicy"), std::wstring(L"Bypass"),
              std::wstring(L"-WindowStyle"), std::wstring(L"Hidden"), std::wstring(L"-File"),
              dir.wstring() + L"\\apply-update.ps1", std::wstring(L"-ProcessId"),
              std::to_wstring(application.processId), std::wstring(L"-Zip"), archive.wstring(),
              std::wstring(L"-Dest"), c.dest, std::wstring(L"-Exe"), std::wstring(L"norvane_app.exe"),
              std::wstring(L"-Log"), dir.wstring() + L"\\update.log"}) {
            expected.push_back("[" + utf8OfWide(argument) + "]");
        }
        expected.push_back("end");
        EXPECT_EQ(linesOf(trace), expected) << utf8OfWide(c.executable);
        EXPECT_TRUE(fs::exists(dir / L"apply-update.ps1"));
    }
    EXPECT_THROW(norvane::startDetachedProcess(work / L"нет такой программы.exe", {}), std::system_error);
}

namespace {

struct HostRun {
    Finished finished;
    std::vector<std::string> trace;
};

// Starts the host around the stand-in engine at this display DPI and app theme.
HostRun runHost(DWORD dpi, std::optional<DWORD> appsUseLightTheme, const std::wstring& actions,
                const std::vector<std::string>& arguments = {}, bool engineFails = false) {
    setUserDword(L"Control Panel\\Desktop", L"LogPixels", dpi);
    setUserDword(personalizeKey, L"AppsUseLightTheme", appsUseLightTheme);
    const fs::path trace = freshFolder(L"host") / L"trace.txt";
    std::vector<std::pair<std::wstring, std::wstring>> variables = {
        {L"NORVANE_STAND_IN_TRACE", trace.wstring()},
        {L"NORVANE_STAND_IN_ACTIONS", actions},
        // The stand-in DWM library beside the host, in place of Wine's own.
        {L"WINEDLLOVERRIDES", L"mscoree,mshtml=;dwmapi=n"},
    };
    if (engineFails) variables.emplace_back(L"NORVANE_STAND_IN_FAIL", L"1");
    HostRun result;
    result.finished = run(hostExecutable, arguments, variables);
    result.trace = linesOf(trace);
    return result;
}

}  // namespace

// The screen under Wine is 2560 by 1600 pixels (under_wine.sh), all of it work area.
TEST(WindowsHostTest, CreatesItsWindowScaledForTheMonitorAndShowsItAfterTheFirstFrame) {
    struct Case {
        DWORD dpi;
        std::optional<DWORD> appsUseLightTheme;
        std::string window;
        std::vector<std::string> dwm;
    };
    const std::vector<Case> cases = {
        {96, std::nullopt, "10,10 1280x720", {}},
        {120, 1, "12,12 1600x900", {"dwm attribute 20 size 4 value 0"}},
        {144, 0, "15,15 1920x1080", {"dwm attribute 20 size 4 value 1"}},
        // Scaled past the screen's right edge: moved left to keep its close button on the screen.
        {192, std::nullopt, "0,20 2560x1440", {}},
        // Larger than the screen: cut to it.
        {240, std::nullopt, "0,0 2560x1600", {}},
    };
    for (const Case& c : cases) {
        const HostRun host = runHost(c.dpi, c.appsUseLightTheme, L"colour,close");
        EXPECT_EQ(host.finished.exitCode, 0u) << c.dpi;
        std::vector<std::string> expected = {"monitor dpi " + std::to_string(c.dpi)};
        expected.insert(expected.end(), c.dwm.begin(), c.dwm.end());
        expected.push_back("create");
        expected.push_back("redraw");
        expected.push_back("frame window=" + c.window + " visible=0 fills=1 child=1");
        expected.push_back("after frame window=" + c.window + " visible=1 fills=1 child=1");
        // The colour settings changed: the title bar follows them again.
        expected.insert(expected.end(), c.dwm.begin(), c.dwm.end());
        expected.push_back("after colour");
        expected.push_back("release");
        std::vector<std::string> seen = host.trace;
        for (std::string& line : seen) {
            if (line.rfind("create ", 0) == 0) line = "create";
        }
        EXPECT_EQ(seen, expected) << c.dpi;
    }
}

TEST(WindowsHostTest, FollowsTheSuggestedRectangleAndKeepsTheViewFillingIt) {
    const HostRun host = runHost(96, std::nullopt, L"dpi:100:50:1100:650,size:800:600,font,close",
                                 {"C:\\Мои файлы\\реестр.sqlite", "два слова", "", "--flag"});
    EXPECT_EQ(host.finished.exitCode, 0u);
    const std::vector<std::string> expected = {
        "argument [C:\\Мои файлы\\реестр.sqlite]",
        "argument [два слова]",
        "argument []",
        "argument [--flag]",
        "after dpi window=100,50 1000x600 visible=1 fills=1 child=1",
        "after size window=100,50 800x600 visible=1 fills=1 child=1",
        "reload fonts",
        "release",
    };
    std::vector<std::string> seen;
    for (const std::string& line : host.trace) {
        if (line.rfind("argument", 0) == 0 || line.rfind("after dpi", 0) == 0 ||
            line.rfind("after size", 0) == 0 || line == "reload fonts" || line == "release") {
            seen.push_back(line);
        }
    }
    EXPECT_EQ(seen, expected);
}

TEST(WindowsHostTest, TheTitleBarFollowsASwitchOfTheAppTheme) {
    const HostRun host = runHost(96, 1, L"theme:0,theme:1,close");
    EXPECT_EQ(host.finished.exitCode, 0u);
    std::vector<std::string> seen;
    for (const std::string& line : host.trace) {
        if (line.rfind("dwm ", 0) == 0 || line == "after theme") seen.push_back(line);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"dwm attribute 20 size 4 value 0", "dwm attribute 20 size 4 value 1",
                                        "after theme", "dwm attribute 20 size 4 value 0", "after theme"}));
}

TEST(WindowsHostTest, EndsWithOneWhenTheEngineCannotStart) {
    const HostRun host = runHost(96, std::nullopt, L"", {}, true);
    EXPECT_EQ(host.finished.exitCode, 1u);
    ASSERT_FALSE(host.trace.empty());
    EXPECT_EQ(host.trace.back(), "create failed");
}

int main(int argc, char** argv) {
    // The application side of the installer test: install, which ends this process.
    const std::vector<std::string> arguments = norvane::commandLineArguments();
    if (arguments.size() == 4 && arguments[0] == "--install") {
        norvane::ScriptInstaller installer(fs::path(wideOfUtf8(arguments[1])), {},
                                           {norvane::currentProcessId(), fs::path(wideOfUtf8(arguments[3]))});
        installer.install(fs::path(wideOfUtf8(arguments[2])));
        return 3;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
