#pragma once

// Waits until the register's worker has run all that was queued on it before, then lets the UI thread take
// the answers it posted.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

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

// Holds the register's worker from its construction (once the jobs queued before have run) until release():
// the jobs posted meanwhile wait in their order, so that a test can make gestures before any of them runs.
class WorkerHold {
  public:
    explicit WorkerHold(Register& reg) : shared_(std::make_shared<Shared>()) {
        reg.worker().post([shared = shared_] {
            std::unique_lock lock(shared->mutex);
            shared->reached = true;
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->open; });
        });
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->reached; });
    }
    ~WorkerHold() { release(); }
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;
    void release() {
        std::lock_guard lock(shared_->mutex);
        shared_->open = true;
        shared_->changed.notify_all();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace norvane::test
