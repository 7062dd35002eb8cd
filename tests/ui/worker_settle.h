#pragma once

// Waits until the register's worker has run all that was queued on it before, then lets the UI thread take
// the answers it posted.

#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <memory>

#include "domain/register.h"

namespace norvane::test {

inline void settleWorker(Register& reg) {
    // Shared, so that a late run after a failed wait writes to nothing that is gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    reg.worker().post([done] { *done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done->load(); }, 10000));
    QTest::qWait(20);
}

}  // namespace norvane::test
