#pragma once

#include <optional>
#include <string>

#include "common/errors.h"

namespace norvane {

// The outcome of one synchronisation cycle; the counters start at 0.
struct SyncReport {
    int pushed = 0;
    int conflicts = 0;
    int retryLater = 0;
    int rejected = 0;
    int received = 0;
    int held = 0;
    int filesSent = 0;
    bool bound = false;
    std::optional<std::string> error;

    // The one line stored as the last result: the error alone, else the counters that are above 0, else
    // "Всё актуально".
    std::string summary() const;
};

// The database belongs to another server than the one a cycle was asked to talk to.
class SyncRefused : public NorvaneError {
  public:
    using NorvaneError::NorvaneError;
};

}  // namespace norvane
