#pragma once

// Waits until the register's worker has run all that was queued on it before, then lets the UI thread take
// the answers it posted.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <atomic>
#include <memory>

#include "domain/register.h"

namespace norvane::test {

// Delivers what already waits for the UI thread: answers posted to it, layouts, and widgets deleted later.
// Nothing is waited for, so a condition that needs a worker's answer is waited for first.
inline void drainUi() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

inline void settleWorker(Register& reg) {
    // Shared, so that a late run after a failed wait writes to nothing that is gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    reg.worker().post([done] { *done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done->load(); }, 10000));
    // Every answer of the jobs before has been posted by now.
    drainUi();
}

}  // namespace norvane::test
