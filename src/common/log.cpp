/*
 * Writes each failure to standard error as one line, built in full before the lock is taken.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace norvane {

void logFailure(std::string_view message, std::string_view detail) {
    std::string line = "norvane: ";
    line.append(message);
    if (!detail.empty()) {
        line.append(" (");
        line.append(detail);
        line.append(")");
    }
    line.push_back('\n');
    // One mutex for all callers keeps write and flush together.
    static std::mutex guard;
    const std::lock_guard lock(guard);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace norvane
