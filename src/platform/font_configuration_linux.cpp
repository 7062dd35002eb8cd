#include <fontconfig/fontconfig.h>

#include <thread>

#include "platform/font_configuration.h"

namespace norvane {
namespace {

// Joined at the process's end as well, should no text ever have been shown.
struct Loader {
    std::thread thread;
    ~Loader() {
        if (thread.joinable()) thread.join();
    }
};

Loader& loader() {
    static Loader instance;
    return instance;
}

}  // namespace

void startFontConfiguration() {
    if (loader().thread.joinable()) return;
    // fontconfig sets the loaded configuration as the current one once, atomically; the toolkit's later
    // FcInit finds it there.
    loader().thread = std::thread([] { FcInit(); });
}

void awaitFontConfiguration() {
    if (loader().thread.joinable()) loader().thread.join();
}

}  // namespace norvane
