/*
 * Wraps a Win32 top-level window in a C++ object and routes its messages to virtual methods.
 * create() passes the object to CreateWindowW, windowProc stores it in the window's user data, and
 * later messages reach handleMessage through that pointer. Teardown may start from destroy() or
 * from the system's WM_DESTROY, and both paths meet in destroy(). The objects share one window
 * class, tracked by an object count and a registration flag that no lock guards, so they belong on
 * one thread.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include <algorithm>
#include <string_view>

#include "application.h"
#include "platform/app_theme.h"

namespace {

constexpr const wchar_t* hostWindowClass = L"NORVANE_HOST_WINDOW";
// Immersive dark mode of the title bar (Windows 10 20H1 and later).
constexpr DWORD dwmUseImmersiveDarkMode = 20;

// Counts Win32Window objects, not open windows: an object counts from its constructor on, even if
// create() is never called.
int liveWindowCount = 0;
bool classRegistered = false;

// The flag makes repeated calls cheap; unregisterClass clears it, so a later create() registers
// the class again.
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
    // GetModuleHandleW adds no reference to the library, so there is nothing to free afterwards.
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return;
    using Function = BOOL(WINAPI*)(HWND);
    const auto enable = reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr) enable(window);
}

// The bounds scaled for the monitor; where they reach past its work area (a large scale on a small screen),
// cut to that area and moved into it.
RECT scaledBounds(HMONITOR monitor, POINT origin, SIZE size, double scale) {
    // For example, origin (10, 10) and size 1280x720 at scale 1.5 give left and top 15, right 1935
    // and bottom 1095. In a work area of 1920x1040 at (0, 0) the size is cut to 1920x1040, and
    // both clamps then move the corner to 0.
    const LONG left = static_cast<LONG>(origin.x * scale);
    const LONG top = static_cast<LONG>(origin.y * scale);
    RECT bounds{left, top, left + static_cast<LONG>(size.cx * scale),
                top + static_cast<LONG>(size.cy * scale)};
    MONITORINFO info{};
    // GetMonitorInfoW requires the structure's size to be set; if the call fails, the scaled
    // bounds are used unfitted.
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return bounds;
    const RECT& work = info.rcWork;
    // The size is limited before the position: std::clamp needs its lower bound not above its
    // upper one, which holds only when the width and height fit the work area.
    const LONG width = std::min(bounds.right - bounds.left, work.right - work.left);
    const LONG height = std::min(bounds.bottom - bounds.top, work.bottom - work.top);
    bounds.left = std::clamp(bounds.left, work.left, work.right - width);
    bounds.top = std::clamp(bounds.top, work.top, work.bottom - height);
    bounds.right = bounds.left + width;
    bounds.bottom = bounds.top + height;
    return bounds;
}

// WM_SETTINGCHANGE may carry no text at all, so the pointer is tested before a view is made from
// it.
bool isAppThemeSetting(LPARAM lparam) {
    return lparam != 0 && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet";
}

}  // namespace

Win32Window::Win32Window() { ++liveWindowCount; }

// The count drops first because destroy() compares it with zero to decide whether the class is
// still needed.
Win32Window::~Win32Window() {
    --liveWindowCount;
    destroy();
}

// An existing window is destroyed first, so a second call replaces it. The monitor is chosen by
// the unscaled origin, and 96 DPI counts as scale 1, so 144 DPI gives 1.5. When onCreated fails,
// the result is false but the window still exists until destroy() or the destructor.
bool Win32Window::create(const std::wstring& title, POINT origin, SIZE size) {
    destroy();
    registerClassOnce();
    const HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST);
    const double scale = norvaneMonitorDpi(reinterpret_cast<uintptr_t>(monitor)) / 96.0;
    const RECT bounds = scaledBounds(monitor, origin, size, scale);
    // The last argument hands this object to windowProc, which sets windowHandle_ during the call;
    // onCreated can therefore already use clientArea() and setContent().
    const HWND window = CreateWindowW(hostWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, bounds.left,
                                      bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                                      nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) return false;
    applyTitleBarTheme(window);
    return onCreated();
}

void Win32Window::show() {
    if (windowHandle_ != nullptr) ShowWindow(windowHandle_, SW_SHOWNORMAL);
}

// DestroyWindow sends WM_DESTROY before it returns, and that handler calls destroy() again. The
// handle is therefore cleared beforehand, so the inner call finds nothing to destroy. onDestroyed
// runs in both calls and must tolerate that.
void Win32Window::destroy() {
    onDestroyed();
    // Child windows are destroyed with their parent, so the handle must not serve a later WM_SIZE
    // or WM_ACTIVATE.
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

// Gives an empty rectangle while there is no window, so callers get a zero size.
RECT Win32Window::clientArea() const {
    RECT area{};
    if (windowHandle_ != nullptr) GetClientRect(windowHandle_, &area);
    return area;
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY:
            // The system is already destroying the window; clearing the handle keeps destroy()
            // from calling DestroyWindow on it, while the hook and the other cleanup still run.
            windowHandle_ = nullptr;
            destroy();
            if (quitWhenClosed_) PostQuitMessage(0);
            return 0;
        case WM_DPICHANGED: {
            // The system passes a rectangle already suited to the new DPI. Applying it changes the
            // size, and the WM_SIZE that follows refits the content.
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
            // DefWindowProcW would give the keyboard focus to the frame; it belongs to the
            // content.
            if (contentHandle_ != nullptr) SetFocus(contentHandle_);
            return 0;
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            applyTitleBarTheme(window);
            return 0;
        case WM_SETTINGCHANGE:
            // The user's light or dark app setting changed.
            if (isAppThemeSetting(lparam)) applyTitleBarTheme(window);
            return DefWindowProcW(window, message, wparam, lparam);
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The default hook accepts the window, so create() succeeds without any content.
bool Win32Window::onCreated() { return true; }

void Win32Window::onDestroyed() {}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* object = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        // Stored at WM_NCCREATE so that the messages after it, WM_CREATE included, find their
        // object.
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
    // Null before WM_NCCREATE, since a window can receive WM_GETMINMAXINFO earlier, and null again
    // after WM_NCDESTROY; such messages get the default handling.
    if (object != nullptr) return object->handleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

void applyTitleBarTheme(HWND window) {
    const std::optional<bool> dark = norvane::appsUseDarkTheme();
    if (!dark) return;
    // The attribute is read as a four-byte BOOL, so a C++ bool cannot be passed in its place.
    const BOOL value = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, dwmUseImmersiveDarkMode, &value, sizeof value);
}
