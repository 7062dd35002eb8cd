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

// Both macros hold Linux paths, so /build/app.exe would become Z:/build/app.exe.
const fs::path hostExecutable = onWine(NORVANE_HOST_EXE);
const fs::path standInPowerShell = onWine(NORVANE_STAND_IN_POWERSHELL);

// Empties what an earlier run left under the same name. On Windows a file or folder still held by
// a process cannot be removed, and remove_all then throws, so a name can be used again only when
// nothing holds its folder.
fs::path freshFolder(const std::wstring& name) {
    const fs::path folder = fs::temp_directory_path() / L"norvane-tests" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A file that does not exist yet gives no lines, which lets the waiting loops below call this
// before the other process has written anything. A last line without its line break is returned
// too.
std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Both defaults stay when the program could not be started, so an exit code of 259 with process id
// 0 tells that case from a program that ran.
struct Finished {
    DWORD exitCode = 259;
    DWORD processId = 0;
};

// Runs a program with these UTF-8 arguments and these variables added to ours, and waits for it.
Finished run(const fs::path& program, const std::vector<std::string>& arguments,
             const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
    // The child gets no environment block of its own and inherits ours, so the variables are set
    // here first and deleted again after the start. They are deleted, not restored: a variable
    // that had a value before the call has none after it.
    for (const auto& [name, value] : variables) SetEnvironmentVariableW(name.c_str(), value.c_str());
    // CreateProcessW may write into the command line, so it needs this modifiable copy. The
    // program is also passed by its own path, so a space in it cannot be read as the end of its
    // name.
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
    // A program that hangs is ended after 30 seconds, so it cannot hold up the whole test run. The
    // handles stay open until the exit code has been read.
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &finished.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return finished;
}

// Without a value the entry is deleted, which is a different setting from zero: the tests need
// "never chosen" as well as 0 and 1. Deleting an entry that is not there fails, and that is
// ignored.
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
    // A backslash before a quote makes the quote part of the text, while two before the closing
    // quote make one backslash and end the argument, so "C:\\trailing\\" gives C:\trailing\. The
    // pair of quotes with nothing inside must still count as an argument. The text that cannot be
    // converted comes back empty and is not dropped, so the arguments after it keep their
    // positions.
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
    // The letter is one UTF-16 unit but two bytes in UTF-8, so 40000 letters are cut to 32767 and
    // give 65534 bytes.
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
    // Loaded as a data file, the host is mapped for its resources only: none of its code runs and
    // the libraries it depends on are not needed.
    ASSERT_NE(host, nullptr);
    const HRSRC icons = FindResourceW(host, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));
    ASSERT_NE(icons, nullptr);
    // The group begins with three 16-bit fields, and the third, at index 2, counts the images. The
    // pointer leads into the mapped file and is valid until FreeLibrary.
    const auto* group = static_cast<const WORD*>(LockResource(LoadResource(host, icons)));
    EXPECT_EQ(group[2], 7) << "images in the icon group";
    const HRSRC manifest = FindResourceW(host, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    // The resource does not end in a null character, so its size has to be given. The text is a
    // copy.
    const std::string manifestText(static_cast<const char*>(LockResource(LoadResource(host, manifest))),
                                   SizeofResource(host, manifest));
    EXPECT_NE(manifestText.find(">PerMonitorV2<"), std::string::npos);
    EXPECT_NE(manifestText.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
    FreeLibrary(host);

    const norvane::ProductNames names{*text("CompanyName"), *text("ProductName")};
    // The path is the base folder, then the company, then the product; both names are the same
    // here, so the folder appears twice.
    EXPECT_EQ(norvane::productFolderIn(L"C:\\users\\u\\AppData\\Roaming", names, hostExecutable),
              fs::path(L"C:\\users\\u\\AppData\\Roaming\\Norvane\\Norvane"));
    const fs::path roaming = norvane::roamingAppDataFolder();
    EXPECT_TRUE(fs::is_directory(roaming)) << roaming;
    // This test program carries no version resource: no version, and its own name stands in for the product.
    EXPECT_EQ(norvane::runningProductVersion(), std::nullopt);
    // There is no company name either, so only one folder level follows the roaming folder.
    EXPECT_EQ(norvane::applicationSupportFolder(), roaming / L"test_windows");
}

TEST(WindowsFoldersTest, SyncsFilesAndFailsForAMissingOne) {
    const fs::path folder = freshFolder(L"синхронизация");
    EXPECT_EQ(norvane::userCacheFolder(), norvane::temporaryFolder());
    EXPECT_TRUE(fs::is_directory(norvane::temporaryFolder()));
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the file is synced.
    std::ofstream(folder / L"файл.bin") << "content";
    // The file and the folder that lists it are synced by separate calls; both must accept
    // Cyrillic names. A missing file is reported by an exception, not passed over.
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
    // Looked up through the wide Win32 functions with a name converted by wideOfUtf8, not by the
    // path functions under test. A wrong conversion that undoes itself on the way back would pass
    // the checks at the end, but not this one.
    EXPECT_NE(GetFileAttributesW((wideFolder + L"\\norvane.sqlite").c_str()), INVALID_FILE_ATTRIBUTES);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((wideFolder + L"\\backups\\*.sqlite").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    // The search filled in its own copy of the name, so it can be read after the search is closed.
    // The folder holds one matching file, so the first hit is the backup.
    EXPECT_EQ(utf8OfWide(found.cFileName), "копия перед привязкой.sqlite");

    // The UTF-8 text SQLite and the settings keep is the name itself, both ways.
    EXPECT_EQ(norvane::utf8OfPath(backup.filename()), "копия перед привязкой.sqlite");
    EXPECT_EQ(norvane::pathOfUtf8(norvane::utf8OfPath(database)), database);
    // Also covers the folder's name, which was made from UTF-8 text by the same function as the
    // file names.
    EXPECT_EQ(norvane::utf8OfPath(folder.filename()), profile);
}

TEST(WindowsProtectedStoreTest, KeepsValuesEncryptedForTheUserAndReplacesTheFileAtOnce) {
    const fs::path folder = freshFolder(L"Защищённое хранилище");
    auto store = norvane::makeProtectedStoreIn(folder);
    const std::string tokens = R"({"access":"доступ","refresh":"r"})";
    // An entry that was never written is an absent value, not an error.
    EXPECT_EQ(store->read("norvane.tokens"), std::nullopt);
    store->write("norvane.tokens", tokens);
    // The two names differ only in case, which the Windows file system normally ignores, yet they
    // must stay two entries: the reads below expect a different value from each.
    store->write("Norvane.Tokens", "other entry");
    EXPECT_EQ(store->read("norvane.tokens"), tokens);
    // A second store object over the same folder finds the value, so it comes from the file and
    // not from the memory of the first.
    EXPECT_EQ(norvane::makeProtectedStoreIn(folder)->read("Norvane.Tokens"), "other entry");
    store->remove("Norvane.Tokens");
    // Removing an entry that is already gone must not throw.
    store->remove("Norvane.Tokens");

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // Stops the test if the count is wrong, because files[0] is used from here on as the file of
    // the one entry that remains.
    ASSERT_EQ(files.size(), 1u) << "one file per entry, no temporary file left";
    std::string encrypted;
    {
        // The inner scope closes the stream, since an open handle could get in the way of the
        // writes that follow. The bytes read here are also the intact copy that is damaged further
        // down.
        std::ifstream in(files[0], std::ios::binary);
        encrypted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(encrypted.find("доступ"), std::string::npos) << "the value is not kept in clear";

    // Written while another program reads the file without sharing it: refused, the old value stays whole.
    const HANDLE reader =
        CreateFileW(files[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_THROW(store->write("norvane.tokens", "new"), norvane::ProtectedStoreError);
    // The same write must succeed once the reader is gone, which shows that the refused attempt
    // left nothing behind that blocks a later one.
    CloseHandle(reader);
    EXPECT_EQ(store->read("norvane.tokens"), tokens);
    store->write("norvane.tokens", "new");
    EXPECT_EQ(store->read("norvane.tokens"), "new");

    // Writes past the store, straight into its file. The stream closes when the lambda returns, so
    // the store then reads the complete content.
    const auto replaceFile = [&](const std::string& content) {
        std::ofstream out(files[0], std::ios::binary | std::ios::trunc);
        out << content;
    };
    // Encrypted under another key, as another user's file would be.
    std::string value = "stranger";
    std::string otherKey = "other";
    // The blobs only point into the strings, which therefore have to live until the encryption
    // call is over.
    DATA_BLOB input{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(value.data())};
    DATA_BLOB entropy{static_cast<DWORD>(otherKey.size()), reinterpret_cast<BYTE*>(otherKey.data())};
    DATA_BLOB output{};
    // The same user encrypts, but with other entropy. Decryption needs the same entropy again, so
    // the store cannot open this value and must report it as absent.
    ASSERT_TRUE(CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, 0, &output));
    replaceFile(std::string(reinterpret_cast<const char*>(output.pbData), output.cbData));
    // The output was allocated by the encryption call and belongs to the caller, so it is freed
    // here, after its bytes have been copied to the file.
    LocalFree(output.pbData);
    EXPECT_EQ(store->read("norvane.tokens"), std::nullopt);
    // A changed byte of the encrypted value or of its signature at the end.
    for (const size_t from_end : {1u, 25u}) {
        std::string damaged = encrypted;
        // XOR with a value other than zero changes the byte whatever it was. Each round starts
        // from the intact copy, so one byte is wrong at a time: the last one, then the one 25 from
        // the end.
        damaged[damaged.size() - from_end] ^= 0x5A;
        replaceFile(damaged);
        EXPECT_EQ(store->read("norvane.tokens"), std::nullopt) << from_end;
    }
    // A file cut to its first ten bytes must also read as absent and not throw.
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
    // The second program lies in the root of a drive. Its folder must keep the backslash, because
    // "Z:" alone means the current folder on that drive.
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
        // Starts this test program a second time; main sees --install and acts as the application.
        // run returns only when that process has ended.
        const Finished application = run(
            norvane::runningExecutable(),
            {"--install", utf8OfWide(dir.wstring()), utf8OfWide(archive.wstring()), utf8OfWide(c.executable)},
            {{L"NORVANE_STAND_IN_TRACE", trace.wstring()}});
        EXPECT_EQ(application.exitCode, 0u);
        std::ofstream(fs::path(trace.wstring() + L".go")) << "go";
        // Waits up to ten seconds. "end" is the last line of the record, so seeing it means the
        // record is complete. Running out of time is no failure here; the comparison below then
        // fails.
        for (int i = 0; i < 200 && (linesOf(trace).empty() || linesOf(trace).back() != "end"); ++i) Sleep(50);

        // Seventeen arguments in brackets and then "end", so 18 lines. The brackets make a split
        // argument or a stray space visible. The process id is that of the application that has
        // just ended, the one the script is to wait for.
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

// A missing file reads as empty, so a comparison with expected content fails instead of throwing.
std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A ZIP archive of stored entries (no compression), names in UTF-8: what the stand-in PowerShell unpacks.
void writeStoredZip(const fs::path& archive,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    // The checksum ZIP uses, one bit at a time. 0 - (crc & 1) is all ones when the lowest bit is
    // set and zero otherwise, so the constant is mixed in only for a set bit. It starts as all
    // ones and is inverted at the end. extractStored does not check it.
    const auto crc32 = [](const std::string& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (const unsigned char byte : data) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // Lowest byte first, as ZIP stores numbers: 0x0800 in two bytes becomes 00 08.
    const auto put = [](std::string& to, size_t value, int size) {
        for (int i = 0; i < size; ++i) to.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    std::string out;
    std::string central;
    for (const auto& [name, data] : entries) {
        // Taken before the local header is written, because the central directory has to point to
        // where that header begins.
        const size_t offset = out.size();
        const uint32_t crc = crc32(data);
        // Signature, version 2.0, UTF-8 names, stored, a fixed time and date.
        for (std::string* header : {&out, &central}) {
            // The local header and the central record share the run of fields from the needed
            // version to the length of the extra field, so one loop writes both. The central
            // record has one more version field after its signature. The size appears twice
            // because stored data is as long packed as unpacked.
            put(*header, header == &out ? 0x04034b50 : 0x02014b50, 4);
            if (header == &central) put(*header, 20, 2);
            for (const size_t field : {20, 0x0800, 0, 0, 0x21}) put(*header, field, 2);
            put(*header, crc, 4);
            put(*header, data.size(), 4);
            put(*header, data.size(), 4);
            put(*header, name.size(), 2);
            put(*header, 0, 2);
        }
        // Comment length, disk number and both attribute fields, all zero; with the offset after
        // them they complete the 46 bytes that precede the name in a central record.
        for (const int size : {2, 2, 2, 4}) put(central, 0, size);
        put(central, offset, 4);
        central += name;
        // The data follows its name directly, as extractStored expects: header position + 30 +
        // name length + extra length, which is 0 here.
        out += name + data;
    }
    // The closing record needs the place and the size of the central directory, so the start is
    // noted before the directory is appended.
    const size_t start = out.size();
    out += central;
    put(out, 0x06054b50, 4);
    for (const size_t field : {size_t{0}, size_t{0}, entries.size(), entries.size()}) put(out, field, 2);
    put(out, central.size(), 4);
    put(out, start, 4);
    put(out, 0, 2);
    fs::create_directories(archive.parent_path());
    std::ofstream(archive, std::ios::binary) << out;
}

}  // namespace

// The steps of the update script that Wine can run, taken by the stand-in PowerShell as the script takes
// them: an installation folder named with spaces, brackets, an apostrophe and Cyrillic letters, the data and
// download folders of a user named in Cyrillic.
TEST(WindowsInstallerApplyTest, UnpacksCopiesLogsAndStartsTheApplicationAgain) {
    fs::create_directories(norvane::systemPowerShell().parent_path());
    fs::copy_file(standInPowerShell, norvane::systemPowerShell(), fs::copy_options::overwrite_existing);
    // The restarted application is the stand-in again, which records its start.
    const std::string program = bytesOf(standInPowerShell);
    struct Case {
        std::wstring folder;
        bool withExe;
    };
    const std::vector<Case> cases = {{L"Norvane [тест] д'Артаньян", true},
                                     {L"Norvane (старая сборка)", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8OfWide(c.folder));
        // A folder of its own: the restarted program may still hold the last one as its current folder.
        const fs::path root = freshFolder(L"Применение обновления " + std::to_wstring(&c - cases.data()));
        const fs::path dest = root / c.folder;
        fs::create_directories(dest / L"lib");
        std::ofstream(dest / L"norvane_app.exe", std::ios::binary) << program;
        // The archive has no settings.ini, so this file must survive the update, while
        // lib/data.txt is in both and must be overwritten.
        std::ofstream(dest / L"settings.ini") << "kept";
        std::ofstream(dest / L"lib" / L"data.txt") << "old";
        const fs::path archive = root / L"Загрузки Ивана" / L"norvane 0.23.0.zip";
        std::vector<std::pair<std::string, std::string>> entries = {{"lib/data.txt", "new"},
                                                                    {"справка [1].txt", "справка"}};
        if (c.withExe) entries.emplace_back("norvane_app.exe", program + "build 38");
        writeStoredZip(archive, entries);
        const fs::path dir = root / L"Данные Ивана" / L"update";
        const fs::path trace = root / L"trace.txt";

        const Finished application =
            run(norvane::runningExecutable(),
                {"--install", utf8OfWide(dir.wstring()), utf8OfWide(archive.wstring()),
                 utf8OfWide((dest / L"norvane_app.exe").wstring())},
                {{L"NORVANE_STAND_IN_TRACE", trace.wstring()}, {L"NORVANE_STAND_IN_APPLY", L"1"}});
        EXPECT_EQ(application.exitCode, 0u);
        // The restarted program writes this line, and it is the last step in both cases.
        const auto started = [&] {
            const std::vector<std::string> lines = linesOf(trace);
            return !lines.empty() && lines.back().rfind("started ", 0) == 0;
        };
        // Another process's steps: there is no event to wait on but its record.
        for (int i = 0; i < 400 && !started(); ++i) Sleep(50);

        std::vector<std::string> steps;
        for (const std::string& line : linesOf(trace)) {
            // Lines in brackets are the arguments, which the launch test compares; the others are
            // the steps.
            if (line.rfind('[', 0) != 0) steps.push_back(line);
        }
        // Without the executable in the archive the check after unpacking fails before the
        // robocopy line is read, so no copy is recorded. The restart follows all the same, with
        // the old build.
        std::vector<std::string> expected = {"end"};
        if (c.withExe) expected.push_back("copy /E /IS /IT /NFL /NDL /NJH /NJS /NP");
        expected.push_back("started " + utf8OfWide((dest / L"norvane_app.exe").wstring()));
        EXPECT_EQ(steps, expected);

        std::vector<std::string> logged;
        // The time stamp at the start contains no space, so cutting after the first space leaves
        // the message.
        for (const std::string& line : linesOf(dir / L"update.log"))
            logged.push_back(line.substr(line.find(' ') + 1));
        EXPECT_EQ(logged, (std::vector<std::string>{
                              "ожидание завершения процесса " + std::to_string(application.processId),
                              c.withExe ? "обновление применено"
                                        : "ошибка обновления: в архиве нет norvane_app.exe"}));

        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both executables on a
        // failure.
        EXPECT_TRUE(bytesOf(dest / L"norvane_app.exe") == (c.withExe ? program + "build 38" : program))
            << "the executable is not the expected build";
        EXPECT_EQ(bytesOf(dest / L"lib" / L"data.txt"), c.withExe ? "new" : "old");
        EXPECT_EQ(fs::exists(dest / norvane::pathOfUtf8("справка [1].txt")), c.withExe);
        EXPECT_EQ(bytesOf(dest / L"settings.ini"), "kept");
        // The staging folder is removed after copying, a step the failed case does not reach, so
        // only the successful one is checked for leftovers.
        if (c.withExe) {
            for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
                EXPECT_NE(entry.path().filename().wstring().rfind(L"norvane-update-", 0), 0u)
                    << "staging left: " << utf8OfWide(entry.path().wstring());
            }
        }
    }
}

namespace {

struct HostRun {
    Finished finished;
    std::vector<std::string> trace;
};

// Starts the host around the stand-in engine at this display DPI and app theme.
HostRun runHost(DWORD dpi, std::optional<DWORD> appsUseLightTheme, const std::wstring& actions,
                const std::vector<std::string>& arguments = {}, bool engineFails = false) {
    // Both settings are written before the host starts and stay in the registry afterwards. Each
    // run sets both, so none depends on what the previous one left.
    setUserDword(L"Control Panel\\Desktop", L"LogPixels", dpi);
    setUserDword(personalizeKey, L"AppsUseLightTheme", appsUseLightTheme);
    // The trace is only ever appended to, so each run begins with an emptied folder.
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
    // The window is 10,10 1280x720 at 96 DPI. At 120 DPI the factor is 1.25: 12.5 is cut to 12 and
    // the size becomes 1600x900. At 192 DPI, 20 + 2560 passes the right edge at 2560, so left
    // becomes 0. At 240 DPI the size would be 3200x1800. The attribute's value is the opposite of
    // the theme setting, 1 giving 0 and 0 giving 1; without the setting no attribute is set.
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
        // The title bar is set before the view is created, so these lines stand between the
        // monitor's DPI and "create".
        expected.insert(expected.end(), c.dwm.begin(), c.dwm.end());
        expected.push_back("create");
        expected.push_back("redraw");
        // The host shows the window from inside the frame callback: the state just before the call
        // reads visible=0, the state just after it visible=1.
        expected.push_back("frame window=" + c.window + " visible=0 fills=1 child=1");
        expected.push_back("after frame window=" + c.window + " visible=1 fills=1 child=1");
        // The colour settings changed: the title bar follows them again.
        expected.insert(expected.end(), c.dwm.begin(), c.dwm.end());
        expected.push_back("after colour");
        expected.push_back("release");
        std::vector<std::string> seen = host.trace;
        // The size in the create line is not compared; fills=1 already shows that the view matches
        // the client area.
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
    // The rectangle's edges 100, 50, 1100, 650 give 1000x600 at 100,50, and the later resize keeps
    // that position. The empty argument must arrive as one of its own. "release" at the end shows
    // that closing the window frees the view.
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
        // Other lines, such as frames and redraws, are left out because they do not matter here.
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
    // Checked first, because back() on an empty vector is undefined.
    ASSERT_FALSE(host.trace.empty());
    // As the last line it also shows that the host asks for no redraw or release of a view it
    // never got.
    EXPECT_EQ(host.trace.back(), "create failed");
}

int main(int argc, char** argv) {
    // The application side of the installer test: install, which ends this process.
    const std::vector<std::string> arguments = norvane::commandLineArguments();
    // Handled before GoogleTest sees the command line. The three arguments after the flag are the
    // update folder, the archive and the executable to replace.
    if (arguments.size() == 4 && arguments[0] == "--install") {
        // Passes the id of this very process, which the script waits for before it touches the
        // installation.
        norvane::ScriptInstaller installer(fs::path(wideOfUtf8(arguments[1])), {},
                                           {norvane::currentProcessId(), fs::path(wideOfUtf8(arguments[3]))});
        installer.install(fs::path(wideOfUtf8(arguments[2])));
        // Reached only if install returns; the code 3 then fails the tests, which expect 0.
        return 3;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
