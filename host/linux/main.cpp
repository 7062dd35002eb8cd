#include "application.h"

// The Linux host: the application's own window, shown as it is, and Qt's event loop.
int main(int argc, char** argv) {
    const NorvaneStartSettings settings{argc - 1, argv + 1};
    NorvaneView* view = norvaneViewCreate(1280, 720, &settings);
    if (view == nullptr) return 1;
    norvaneViewShowAsWindow(view, "Norvane", 10, 10);
    const int exitCode = norvaneRunEventLoop(view);
    norvaneViewRelease(view);
    return exitCode;
}
