// The application as a user starts it under Wine: norvane_app.exe from its installation folder, which alone
// supplies its DLLs, in a data folder whose path holds Cyrillic letters.

#include <gtest/gtest.h>
#include <windows.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/product_folder.h"
#include "platform/protected_store.h"
#include "platform/version_info.h"
#include "platform/windows_command_line.h"
#include "platform/windows_text.h"
#include "sync/secure_token_store.h"

namespace fs = std::filesystem;
using norvane::utf8OfWide;
using norvane::wideOfUtf8;

namespace {

// The Wine drive Z: is the Linux root.
fs::path onWine(const char* linuxPath) { return fs::path(L"Z:" + wideOfUtf8(linuxPath)); }

const fs::path installedExecutable = onWine(NORVANE_INSTALLED_EXE);
const std::string profile = "Испытание";

// The application-support folder the installed executable's version resource names.
fs::path supportFolder() {
    const norvane::ProductNames names{
        norvane::versionResourceString(installedExecutable, "CompanyName").value_or(""),
        norvane::versionResourceString(installedExecutable, "ProductName").value_or("")};
    return norvane::productFolderIn(norvane::roamingAppDataFolder(), names, installedExecutable);
}

norvane::SecureTokenStore tokenStore() {
    return norvane::SecureTokenStore(norvane::tokenKeyFor(profile),
                                     norvane::makeProtectedStoreIn(supportFolder() / L"protected"));
}

using Variables = std::vector<std::pair<std::wstring, std::wstring>>;

// A started norvane_app.exe; ended by force should a test fail before it ends.
class AppProcess {
  public:
    // VARIABLES are added to ours; PATH holds only the system's folders, so every DLL the program loads
    // must lie in its installation folder.
    explicit AppProcess(const Variables& variables) {
        std::vector<std::pair<std::wstring, std::wstring>> all = variables;
        all.emplace_back(L"PATH", L"C:\\windows\\system32;C:\\windows");
        all.emplace_back(L"NORVANE_PROFILE", wideOfUtf8(profile));
        std::vector<std::pair<std::wstring, std::wstring>> saved;
        for (const auto& [name, value] : all) {
            wchar_t old[32768];
            const DWORD length = GetEnvironmentVariableW(name.c_str(), old, 32768);
            saved.emplace_back(name, length > 0 ? std::wstring(old, length) : std::wstring());
            SetEnvironmentVariableW(name.c_str(), value.c_str());
        }
        std::wstring line =
            wideOfUtf8(norvane::windowsCommandLine(utf8OfWide(installedExecutable.wstring()), {}));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const std::wstring workingFolder = fs::temp_directory_path().wstring();
        started_ = CreateProcessW(installedExecutable.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                  nullptr, workingFolder.c_str(), &startup, &process_) != 0;
        for (const auto& [name, value] : saved) {
            SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
        }
    }
    ~AppProcess() {
        if (!started_) return;
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(process_.hProcess, 99);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool started() const { return started_; }

    // The exit code, or nothing when the process still runs after this long.
    std::optional<DWORD> exitCodeWithin(std::chrono::milliseconds limit) const {
        if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

    // The host's visible top-level window, once the process shows it.
    HWND visibleWindowWithin(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (HWND window = visibleWindow()) return window;
            if (WaitForSingleObject(process_.hProcess, 100) == WAIT_OBJECT_0) return nullptr;
        }
        return nullptr;
    }

  private:
    HWND visibleWindow() const {
        struct Search {
            DWORD processId;
            HWND found;
        } search{process_.dwProcessId, nullptr};
        EnumWindows(
            [](HWND window, LPARAM parameter) -> BOOL {
                auto* wanted = reinterpret_cast<Search*>(parameter);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t name[64] = {};
                GetClassNameW(window, name, 64);
                if (owner == wanted->processId && IsWindowVisible(window) &&
                    std::wstring(name) == L"NORVANE_HOST_WINDOW") {
                    wanted->found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// What the screen shows of the window.
QImage capture(HWND window) {
    RECT area{};
    GetWindowRect(window, &area);
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    SelectObject(memory, previous);
    QImage image = QImage::fromHBITMAP(bitmap);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return image;
}

// The window once its picture has stopped changing for a second (the start-up's pages and the first search
// done), or as it is when the limit comes first.
QImage settledCapture(HWND window, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QImage last = capture(window);
    int unchanged = 0;
    while (std::chrono::steady_clock::now() < deadline && unchanged < 10) {
        // Sampling the screen of another process: there is no event of its last paint to wait for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QImage now = capture(window);
        unchanged = now == last ? unchanged + 1 : 0;
        last = std::move(now);
    }
    return last;
}

// The mean lightness (0 to 255) of the client area as the screen shows it.
int clientLightness(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    MapWindowPoints(window, HWND_DESKTOP, reinterpret_cast<POINT*>(&client), 2);
    RECT outer{};
    GetWindowRect(window, &outer);
    const QImage shot = capture(window).copy(client.left - outer.left, client.top - outer.top,
                                             client.right - client.left, client.bottom - client.top);
    if (shot.isNull()) return -1;
    long long sum = 0;
    for (int y = 0; y < shot.height(); y += 4) {
        for (int x = 0; x < shot.width(); x += 4) sum += qGray(shot.pixel(x, y));
    }
    return static_cast<int>(sum / (((shot.height() + 3) / 4) * ((shot.width() + 3) / 4)));
}

std::string boundsOf(HWND window) {
    RECT area{};
    GetWindowRect(window, &area);
    return std::to_string(area.left) + "," + std::to_string(area.top) + " " +
           std::to_string(area.right - area.left) + "x" + std::to_string(area.bottom - area.top);
}

void setUserDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof value);
}

constexpr const wchar_t* personalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

void saveShot(const QImage& shot, const std::wstring& name) {
    const fs::path shots = onWine(NORVANE_SHOTS_DIR);
    fs::create_directories(shots);
    EXPECT_TRUE(shot.save(QString::fromStdWString((shots / name).wstring()), "PNG")) << utf8OfWide(name);
}

class AppStartTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::remove_all(supportFolder());
        dataFolder_ = supportFolder() / L"profiles" / wideOfUtf8(profile);
    }
    static fs::path dataFolder_;
};

fs::path AppStartTest::dataFolder_;

}  // namespace

// The first start in a fresh data folder reaches the home screen (the program ends itself with 0 right after
// the home page's first frame) and has created its database there.
TEST_F(AppStartTest, AFirstStartReachesTheHomeScreenAndCreatesItsDatabase) {
    ASSERT_NE(dataFolder_.wstring().find(L"Испытание"), std::wstring::npos);
    AppProcess app(Variables{{L"NORVANE_QUIT_AFTER_FIRST_FRAME", L"home"}});
    ASSERT_TRUE(app.started()) << "cannot start " << utf8OfWide(installedExecutable.wstring());
    EXPECT_EQ(app.exitCodeWithin(std::chrono::minutes(3)), std::optional<DWORD>(0));
    EXPECT_TRUE(fs::is_regular_file(dataFolder_ / L"norvane.sqlite"))
        << utf8OfWide((dataFolder_ / L"norvane.sqlite").wstring());
    EXPECT_TRUE(fs::is_directory(dataFolder_ / L"backups"));
}

// A start with a sign-in stored through the user-encrypted store: the window shows the home screen (saved in
// build/shots), closing it ends the program with 0, and the stored tokens are there, intact, afterwards.
TEST_F(AppStartTest, AStartWithStoredTokensShowsItsWindowAndEndsWithZeroWhenClosed) {
    const norvane::Tokens tokens{"доступ-" + std::string(40, 'a'), "обновление-" + std::string(40, 'b'),
                                 norvane::fromUnixSeconds(1'900'000'000),
                                 norvane::fromUnixSeconds(1'950'000'000)};
    tokenStore().write(tokens);
    ASSERT_EQ(tokenStore().read(), tokens);
    const fs::path file = supportFolder() / L"protected";
    ASSERT_TRUE(fs::is_directory(file));

    AppProcess app(Variables{});
    ASSERT_TRUE(app.started());
    HWND window = app.visibleWindowWithin(std::chrono::minutes(2));
    ASSERT_NE(window, nullptr) << "the window never showed";
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_EQ(std::wstring(title), L"Norvane");

    const QImage shot = settledCapture(window, std::chrono::seconds(60));
    ASSERT_FALSE(shot.isNull());
    saveShot(shot, L"windows-home.png");

    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.exitCodeWithin(std::chrono::minutes(1)), std::optional<DWORD>(0));
    EXPECT_EQ(tokenStore().read(), tokens);
    EXPECT_TRUE(fs::is_regular_file(dataFolder_ / L"norvane.sqlite"));
}

// At 96 and 144 DPI, started in one app theme and switched to the other while the window is open, as the
// Windows settings do: the value is stored, then the top-level windows are told. Each state is saved in
// build/shots as windows-<dpi>-<theme>.png and windows-<dpi>-<theme>-switched.png.
TEST_F(AppStartTest, TheWindowFitsItsScaleAndFollowsASwitchOfTheAppTheme) {
    struct Case {
        DWORD dpi;
        bool light;
        std::string bounds;
    };
    // The screen under Wine is 2560 by 1600 pixels: both windows fit.
    const std::vector<Case> cases = {{96, true, "10,10 1280x720"}, {144, false, "15,15 1920x1080"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        setUserDword(L"Control Panel\\Desktop", L"LogPixels", c.dpi);
        setUserDword(personalizeKey, L"AppsUseLightTheme", c.light ? 1 : 0);
        AppProcess app(Variables{});
        ASSERT_TRUE(app.started());
        HWND window = app.visibleWindowWithin(std::chrono::minutes(2));
        ASSERT_NE(window, nullptr) << "the window never showed";
        EXPECT_EQ(boundsOf(window), c.bounds);

        const std::wstring name = L"windows-" + std::to_wstring(c.dpi) + (c.light ? L"-light" : L"-dark");
        saveShot(settledCapture(window, std::chrono::seconds(60)), name + L".png");
        const int before = clientLightness(window);
        EXPECT_EQ(before > 128, c.light) << "lightness " << before;

        setUserDword(personalizeKey, L"AppsUseLightTheme", c.light ? 0 : 1);
        DWORD_PTR unused = 0;
        SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"),
                            SMTO_ABORTIFHUNG, 10000, &unused);
        saveShot(settledCapture(window, std::chrono::seconds(60)), name + L"-switched.png");
        const int after = clientLightness(window);
        EXPECT_EQ(after > 128, !c.light) << "lightness " << after;

        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(app.exitCodeWithin(std::chrono::minutes(1)), std::optional<DWORD>(0));
    }
    // The prefix's own settings again, for the other starts.
    setUserDword(L"Control Panel\\Desktop", L"LogPixels", 96);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme");
}
