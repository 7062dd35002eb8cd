#include "win32_window.h"

#include <dwmapi.h>

#include "application.h"
#include "platform/app_theme.h"

namespace {

constexpr const wchar_t* hostWindowClass = L"NORVANE_HOST_WINDOW";
// Immersive dark mode of the title bar (Windows 10 20H1 and later).
constexpr DWORD dwmUseImmersiveDarkMode = 20;

int liveWindowCount = 0;
bool classRegistered = false;

void registerClassOnce() {
    if (classRegistered) return;
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(101));
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    windowClass.lpszClassName = hostWindowClass;
    RegisterClassW(&windowClass);
    classRegistered = true;
}

void unregisterClass() {
    UnregisterClassW(hostWindowClass, GetModuleHandleW(nullptr));
    classRegistered = false;
}

// Found by name: older systems lack it, and the window then scales without it.
void enableNonClientDpiScaling(HWND window) {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return;
    using Function = BOOL(WINAPI*)(HWND);
    const auto enable = reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr) enable(window);
}

}  // namespace

Win32Window::Win32Window() { ++liveWindowCount; }

Win32Window::~Win32Window() {
    --liveWindowCount;
    destroy();
}

bool Win32Window::create(const std::wstring& title, POINT origin, SIZE size) {
    destroy();
    registerClassOnce();
    const HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST);
    const double scale = norvaneMonitorDpi(reinterpret_cast<uintptr_t>(monitor)) / 96.0;
    const HWND window =
        CreateWindowW(hostWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, static_cast<int>(origin.x * scale),
                      static_cast<int>(origin.y * scale), static_cast<int>(size.cx * scale),
                      static_cast<int>(size.cy * scale), nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) return false;
    applyTitleBarTheme(window);
    return onCreated();
}

void Win32Window::show() {
    if (windowHandle_ != nullptr) ShowWindow(windowHandle_, SW_SHOWNORMAL);
}

void Win32Window::destroy() {
    onDestroyed();
    contentHandle_ = nullptr;
    if (windowHandle_ != nullptr) {
        const HWND window = windowHandle_;
        windowHandle_ = nullptr;
        DestroyWindow(window);
    }
    if (liveWindowCount == 0 && classRegistered) unregisterClass();
}

void Win32Window::setContent(HWND content) {
    contentHandle_ = content;
    // A window made as a top-level one becomes a real child only with the child style.
    const LONG_PTR style = GetWindowLongPtrW(content, GWL_STYLE);
    SetWindowLongPtrW(content, GWL_STYLE, (style & ~static_cast<LONG_PTR>(WS_POPUP)) | WS_CHILD);
    SetParent(content, windowHandle_);
    const RECT area = clientArea();
    MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
    SetFocus(content);
}

void Win32Window::setQuitWhenClosed(bool quit) { quitWhenClosed_ = quit; }

RECT Win32Window::clientArea() const {
    RECT area{};
    if (windowHandle_ != nullptr) GetClientRect(windowHandle_, &area);
    return area;
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            windowHandle_ = nullptr;
            destroy();
            if (quitWhenClosed_) PostQuitMessage(0);
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (contentHandle_ != nullptr) {
                const RECT area = clientArea();
                MoveWindow(contentHandle_, area.left, area.top, area.right - area.left,
                           area.bottom - area.top, TRUE);
            }
            return 0;
        case WM_ACTIVATE:
            if (contentHandle_ != nullptr) SetFocus(contentHandle_);
            return 0;
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            applyTitleBarTheme(window);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

bool Win32Window::onCreated() { return true; }

void Win32Window::onDestroyed() {}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* object = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
        enableNonClientDpiScaling(window);
        object->windowHandle_ = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* object = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_NCDESTROY) {
        // The last message of the window: the object may go away after it.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (object != nullptr) return object->handleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

void applyTitleBarTheme(HWND window) {
    const std::optional<bool> dark = norvane::appsUseDarkTheme();
    if (!dark) return;
    const BOOL value = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, dwmUseImmersiveDarkMode, &value, sizeof value);
}
