#pragma once

#include <chrono>

#include "common/instant.h"

namespace norvane::test {

// A clock that stands still (with a sub-second part) until the test moves it.
class FixedClock {
  public:
    explicit FixedClock(Instant start = makeUtcInstant(2024, 5, 17, 9, 30, 15, 123456)) : now_(start) {}
    Instant now() const { return now_; }
    void set(Instant instant) { now_ = instant; }
    void advance(std::chrono::microseconds by) { now_ += by; }
    Clock clock() const {
        return [this] { return now_; };
    }

  private:
    Instant now_;
};

}  // namespace norvane::test
