/*
 * Runs posted jobs one by one on its own thread; mutex_ guards jobs_ and stopping_, and ready_
 * wakes run().
 */
#include "common/work_queue.h"

#include <utility>

namespace norvane {

// thread_ is declared last, so the members run() uses exist before it starts.
WorkQueue::WorkQueue(AtStop atStop) : atStop_(atStop), thread_([this] { run(); }) {}

WorkQueue::~WorkQueue() { stop(); }

bool WorkQueue::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void WorkQueue::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        if (atStop_ == AtStop::drop) jobs_.clear();
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool WorkQueue::onQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void WorkQueue::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Empty here means stopping; under finish, queued jobs run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Called without the lock, so a job may post another.
        job();
    }
}

}  // namespace norvane
