/*
 * Ties the lifetime of one application view to a top-level window. Creation builds the view, makes
 * its native window the content and waits for a first frame before showing the frame window.
 * Messages go to the view first and to the base class after it. Both the destroy hook and the
 * destructor release the view, and a null viewController_ marks it as gone.
 */
#include "host_window.h"

HostWindow::HostWindow(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

// While the base destructor runs, virtual calls no longer reach this class, so its destroy() would
// not call the onDestroyed below; the view has to be released here.
HostWindow::~HostWindow() {
    if (viewController_ != nullptr) {
        NorvaneView* view = viewController_;
        // Cleared before the release, so a message arriving during it skips the view.
        viewController_ = nullptr;
        norvaneViewRelease(view);
    }
}

bool HostWindow::onCreated() {
    if (!Win32Window::onCreated()) return false;
    const RECT area = clientArea();
    std::vector<const char*> texts;
    for (const auto& argument : arguments_) texts.push_back(argument.c_str());
    const NorvaneStartSettings settings{static_cast<int>(texts.size()), texts.data()};
    viewController_ = norvaneViewCreate(area.right - area.left, area.bottom - area.top, &settings);
    if (viewController_ == nullptr) return false;
    const auto view = reinterpret_cast<HWND>(norvaneViewNativeWindow(viewController_));
    if (view == nullptr) return false;
    setContent(view);
    // The window is still hidden here; this callback is what shows it.
    norvaneViewSetNextFrameCallback(
        viewController_, [](void* window) { static_cast<HostWindow*>(window)->show(); }, this);
    // A first frame comes even when the application asks for none.
    norvaneViewForceRedraw(viewController_);
    return true;
}

LRESULT HostWindow::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (viewController_ != nullptr) {
        intptr_t result = 0;
        if (norvaneViewHandleTopLevelMessage(viewController_, reinterpret_cast<NorvaneNativeWindow>(window),
                                             message, wparam, lparam, &result)) {
            return result;
        }
    }
    if (message == WM_FONTCHANGE && viewController_ != nullptr) norvaneViewReloadSystemFonts(viewController_);
    return Win32Window::handleMessage(window, message, wparam, lparam);
}

// May run several times for one window, and before the first one exists, because create() starts
// with destroy(); the null check makes repeats harmless.
void HostWindow::onDestroyed() {
    if (viewController_ != nullptr) {
        NorvaneView* view = viewController_;
        viewController_ = nullptr;
        norvaneViewRelease(view);
    }
    Win32Window::onDestroyed();
}
