#pragma once

#include <windows.h>

#include <string>

// A plain top-level window: created hidden at a size in logical pixels scaled for its monitor (and fitted
// into the monitor's work area), with the title bar in the user's light or dark app theme, holding one child
// that fills its client area.
class Win32Window {
  public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window hidden, then calls onCreated; false when either fails.
    bool create(const std::wstring& title, POINT origin, SIZE size);
    void show();
    // Calls onDestroyed, destroys the window, and unregisters the class when no window object is left.
    void destroy();
    // Makes the child the content: its parent is this window and it fills the client area.
    void setContent(HWND content);
    // Ends the message loop (quit code 0) when the window is destroyed.
    void setQuitWhenClosed(bool quit);
    RECT clientArea() const;
    HWND handle() const { return windowHandle_; }

  protected:
    virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool onCreated();
    virtual void onDestroyed();

  private:
    friend LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    bool quitWhenClosed_ = false;
    HWND windowHandle_ = nullptr;
    HWND contentHandle_ = nullptr;
};

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Sets the title bar dark or light as the user's app theme says; leaves the system's default when the
// setting cannot be read.
void applyTitleBarTheme(HWND window);
