#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace norvane::test {

// The one QCoreApplication of the test program, made on first use on the main thread.
inline void ensureQtApplication() {
    static int argc = 1;
    static char name[] = "norvane-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the event loop until the condition holds or the limit passes; returns the condition.
inline bool processEventsUntil(const std::function<bool()>& condition, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace norvane::test
