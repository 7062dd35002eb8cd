#pragma once

// Work that must not overlap runs through a queue: one thread of its own takes the jobs one after another,
// in the order they were posted. The database worker of the screens and the two controllers each own one.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace norvane {

class WorkQueue {
  public:
    // What stop() does with the jobs that have not begun: run them first (a queued write is a person's
    // record), or drop them (a queued network cycle is not worth waiting for).
    enum class AtStop { finish, drop };

    explicit WorkQueue(AtStop atStop = AtStop::finish);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues a job; returns false, dropping it, once stop() has begun. A job must not throw: an exception
    // that leaves it ends the process, as on any other thread.
    bool post(std::function<void()> job);
    // Waits for the running job and, with AtStop::finish, for every queued one; then ends the thread.
    // Idempotent; not to be called from a job.
    void stop();
    // True while called from a job of this queue.
    bool onQueueThread() const;

  private:
    void run();

    const AtStop atStop_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace norvane
