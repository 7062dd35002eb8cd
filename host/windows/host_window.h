#pragma once

#include <string>
#include <vector>

#include "application.h"
#include "win32_window.h"

// The host's main window: the application's view fills it; it is shown once the view has drawn its first
// frame and the view is released when the window goes.
class HostWindow : public Win32Window {
  public:
    // The UTF-8 arguments the application starts with.
    explicit HostWindow(std::vector<std::string> arguments);
    ~HostWindow() override;

  protected:
    LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onCreated() override;
    void onDestroyed() override;

  private:
    std::vector<std::string> arguments_;
    NorvaneView* viewController_ = nullptr;
};
