#pragma once

// The C interface through which a host embeds the application: it creates one view controller, places the
// view's native window, and releases the controller when its own window goes. Plain C, so that a host written
// over another toolkit (or none) and a stand-in engine can share it.

#include <stdint.h>

#if defined(_WIN32)
#if defined(NORVANE_BUILDING_APP)
#define NORVANE_EXPORT __declspec(dllexport)
#else
#define NORVANE_EXPORT __declspec(dllimport)
#endif
#else
#define NORVANE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NorvaneView NorvaneView;

// An HWND on Windows, an X11 window id (or the platform's window id) elsewhere.
typedef uintptr_t NorvaneNativeWindow;

// What the host hands to the application when it starts it.
typedef struct NorvaneStartSettings {
    // The command-line arguments after the program name, each UTF-8 text.
    int argumentCount;
    const char* const* arguments;
} NorvaneStartSettings;

typedef void (*NorvaneFrameCallback)(void* context);

// Starts the application with a view of this size in pixels. Nothing when it cannot start; a process holds
// one view at a time.
NORVANE_EXPORT NorvaneView* norvaneViewCreate(int width, int height, const NorvaneStartSettings* settings);

// The native window of the view, which the host makes its child (Windows) or shows (Linux).
NORVANE_EXPORT NorvaneNativeWindow norvaneViewNativeWindow(NorvaneView* view);

// Calls back once, on the UI thread, after the view has drawn its next frame. A null callback cancels.
NORVANE_EXPORT void norvaneViewSetNextFrameCallback(NorvaneView* view, NorvaneFrameCallback callback,
                                                    void* context);

// Draws a frame soon even when nothing in the application asks for one.
NORVANE_EXPORT void norvaneViewForceRedraw(NorvaneView* view);

// Offers a message of the host's top-level window to the application first. Returns 1 and sets *result when
// the application has handled it; 0 leaves it to the host.
NORVANE_EXPORT int norvaneViewHandleTopLevelMessage(NorvaneView* view, NorvaneNativeWindow window,
                                                    unsigned message, uintptr_t wparam, intptr_t lparam,
                                                    intptr_t* result);

// The system's fonts changed: the view lays out its texts again.
NORVANE_EXPORT void norvaneViewReloadSystemFonts(NorvaneView* view);

// The dots per inch of a monitor (an HMONITOR on Windows; ignored elsewhere, where the primary screen's
// logical DPI is given).
NORVANE_EXPORT unsigned norvaneMonitorDpi(uintptr_t monitor);

// For a host without a window of its own: shows the view as the top-level window, with this title, its
// top left corner at (x, y).
NORVANE_EXPORT void norvaneViewShowAsWindow(NorvaneView* view, const char* title, int x, int y);

// For a host without a message loop of its own: runs the application until its window is closed and returns
// the process exit code.
NORVANE_EXPORT int norvaneRunEventLoop(NorvaneView* view);

// Stops the application and destroys the view.
NORVANE_EXPORT void norvaneViewRelease(NorvaneView* view);

#ifdef __cplusplus
}
#endif
