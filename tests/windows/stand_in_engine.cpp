// A stand-in for the application library: the same C interface, with a plain Win32 window as the view that
// draws one colour, records every call and, after its first frame, plays the actions the test asks for.

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellscalingapi.h>

#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "platform/windows_text.h"
#include "stand_in_trace.h"

// Plays the engine's part behind the C interface, so that a test can follow from outside what the
// host does with it. norvaneViewCreate reads the actions from the environment and makes the
// window; norvaneViewForceRedraw posts drawFrame to that window. viewProc then runs the frame
// callback, which must have been set by then, and after the first frame posts playNextAction to
// itself until the actions run out. The actions and the position in them are globals shared by the
// whole process, while a window finds its own NorvaneView through its user data.
struct NorvaneView {
    HWND window = nullptr;
    NorvaneFrameCallback callback = nullptr;
    void* context = nullptr;
    bool framed = false;
};

namespace {

// Numbers from WM_APP up are left to applications, so neither message can be mistaken for one of
// the system's.
constexpr UINT drawFrame = WM_APP + 1;
constexpr UINT playNextAction = WM_APP + 2;
constexpr const wchar_t* viewClass = L"NORVANE_STAND_IN_VIEW";

std::vector<std::string> actions;
// Moves on before its action runs, so a message loop entered during an action would go on with the
// next one, not repeat it.
size_t nextAction = 0;

std::string rectText(const RECT& rect) {
    std::ostringstream text;
    // Position, then size: the edges 100, 50, 1100, 650 read "100,50 1000x600".
    text << rect.left << ',' << rect.top << ' ' << rect.right - rect.left << 'x' << rect.bottom - rect.top;
    return text.str();
}

// The top-level window around the view, where it is, and whether the view fills its client area.
std::string windowState(HWND view) {
    // Until the host adopts the view, the view is its own root, and child reads 0.
    const HWND top = GetAncestor(view, GA_ROOT);
    RECT window{};
    RECT client{};
    RECT content{};
    GetWindowRect(top, &window);
    GetClientRect(top, &client);
    GetWindowRect(view, &content);
    // GetClientRect starts at 0,0 while GetWindowRect gives screen coordinates, so the view's
    // rectangle is moved into the client area before the two are compared. It goes in as two
    // corner points.
    MapWindowPoints(HWND_DESKTOP, top, reinterpret_cast<POINT*>(&content), 2);
    std::ostringstream text;
    text << "window=" << rectText(window) << " visible=" << (IsWindowVisible(top) ? 1 : 0)
         << " fills=" << (EqualRect(&client, &content) ? 1 : 0)
         << " child=" << (GetParent(view) == top ? 1 : 0);
    return text.str();
}

std::vector<int> numbersOf(const std::string& action) {
    std::vector<int> numbers;
    // "size:800:600" leaves "800:600", which becomes 800 and 600. A part that is no number makes
    // std::stoi throw.
    std::istringstream in(action.substr(action.find(':') + 1));
    std::string part;
    while (std::getline(in, part, ':')) numbers.push_back(std::stoi(part));
    return numbers;
}

void play(HWND view, const std::string& action) {
    const HWND top = GetAncestor(view, GA_ROOT);
    if (action.rfind("dpi:", 0) == 0) {
        const std::vector<int> n = numbersOf(action);
        RECT suggested{n[0], n[1], n[2], n[3]};
        // SendMessageW returns once the host has handled the message, so the state traced next is
        // the result. The DPI is fixed at 144; only the rectangle comes from the action.
        SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        traceLine("after dpi " + windowState(view));
    } else if (action.rfind("size:", 0) == 0) {
        const std::vector<int> n = numbersOf(action);
        SetWindowPos(top, nullptr, 0, 0, n[0], n[1], SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        traceLine("after size " + windowState(view));
    } else if (action == "colour") {
        SendMessageW(top, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
        traceLine("after colour");
    } else if (action.rfind("theme:", 0) == 0) {
        // The user switches the app theme: Windows stores it and tells the top-level windows.
        const DWORD light = static_cast<DWORD>(numbersOf(action)[0]);
        // Stored before the message goes out, so a handler that reads the setting finds the new
        // value.
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        L"AppsUseLightTheme", REG_DWORD, &light, sizeof light);
        SendMessageW(top, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
        traceLine("after theme");
    } else if (action == "font") {
        SendMessageW(top, WM_FONTCHANGE, 0, 0);
    } else if (action == "close") {
        // Posted, not sent: closing may destroy the view, whose window procedure is still running
        // this action.
        PostMessageW(top, WM_CLOSE, 0, 0);
    }
}

LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null for the messages that arrive while CreateWindowW runs, because the pointer is stored
    // only afterwards.
    auto* view = reinterpret_cast<NorvaneView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            const HDC dc = BeginPaint(window, &paint);
            FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
            EndPaint(window, &paint);
            return 0;
        }
        case drawFrame:
            // Drawn off screen, as an engine does, whether or not the window is visible yet.
            if (view != nullptr && view->callback != nullptr) {
                traceLine("frame " + windowState(window));
                // Cleared before the call, so each callback runs once and may itself set the one
                // for the next frame.
                const NorvaneFrameCallback callback = view->callback;
                view->callback = nullptr;
                callback(view->context);
                traceLine("after frame " + windowState(window));
                // Later frames must not start a second chain of actions.
                if (!view->framed) {
                    view->framed = true;
                    PostMessageW(window, playNextAction, 0, 0);
                }
            }
            return 0;
        case playNextAction:
            if (nextAction < actions.size()) {
                play(window, actions[nextAction++]);
                // One action per message lets other posted messages be handled in between. The
                // message after the last action finds none left and ends the chain.
                PostMessageW(window, playNextAction, 0, 0);
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

extern "C" NorvaneView* norvaneViewCreate(int width, int height, const NorvaneStartSettings* settings) {
    traceLine("create " + std::to_string(width) + "x" + std::to_string(height));
    for (int i = 0; settings != nullptr && i < settings->argumentCount; ++i) {
        traceLine(std::string("argument [") + settings->arguments[i] + "]");
    }
    wchar_t text[2048];
    actions.clear();
    if (GetEnvironmentVariableW(L"NORVANE_STAND_IN_ACTIONS", text, 2048) > 0) {
        std::istringstream in(norvane::utf8OfWide(text));
        std::string action;
        while (std::getline(in, action, ',')) actions.push_back(action);
    }
    // Any non-empty value makes creation fail, before a window or view exists that would need
    // releasing.
    if (GetEnvironmentVariableW(L"NORVANE_STAND_IN_FAIL", text, 2048) > 0) {
        traceLine("create failed");
        return nullptr;
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = viewProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = viewClass;
    // A second view finds the class registered already; that call fails harmlessly and the class
    // stays usable.
    RegisterClassW(&windowClass);
    // A hidden top-level window, as a toolkit makes one; the host makes it its child.
    auto* view = new NorvaneView;
    view->window = CreateWindowW(viewClass, L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(view->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
    return view;
}

extern "C" NorvaneNativeWindow norvaneViewNativeWindow(NorvaneView* view) {
    return reinterpret_cast<NorvaneNativeWindow>(view->window);
}

extern "C" void norvaneViewSetNextFrameCallback(NorvaneView* view, NorvaneFrameCallback callback,
                                                void* context) {
    view->callback = callback;
    view->context = context;
}

extern "C" void norvaneViewForceRedraw(NorvaneView* view) {
    traceLine("redraw");
    ShowWindow(view->window, SW_SHOWNA);
    // Posted, so the frame is drawn from the event loop after this call has returned to the host.
    PostMessageW(view->window, drawFrame, 0, 0);
}

extern "C" int norvaneViewHandleTopLevelMessage(NorvaneView*, NorvaneNativeWindow, unsigned, uintptr_t,
                                                intptr_t, intptr_t*) {
    return 0;
}

extern "C" void norvaneViewReloadSystemFonts(NorvaneView*) { traceLine("reload fonts"); }

extern "C" unsigned norvaneMonitorDpi(uintptr_t monitor) {
    UINT x = 96;
    UINT y = 96;
    if (GetDpiForMonitor(reinterpret_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &x, &y) != S_OK) x = 96;
    traceLine("monitor dpi " + std::to_string(x));
    return x;
}

extern "C" void norvaneViewShowAsWindow(NorvaneView* view, const char*, int x, int y) {
    SetWindowPos(view->window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

extern "C" int norvaneRunEventLoop(NorvaneView*) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

extern "C" void norvaneViewRelease(NorvaneView* view) {
    traceLine("release");
    // The window goes first: destroying it still sends messages to viewProc, which reads the
    // pointer to the view.
    DestroyWindow(view->window);
    delete view;
}
