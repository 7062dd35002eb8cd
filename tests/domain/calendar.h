#pragma once

// Moments and days the tests write by their parts.

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "common/instant.h"
#include "domain/interval.h"

namespace norvane::test {

inline Instant utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
    return makeUtcInstant(year, month, day, hour, minute, second);
}

inline CalendarDay date(int year, unsigned month, unsigned day) {
    return std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
}

// Whether the process runs in this TZ zone (cases about local days need Moscow).
inline bool processZoneIs(std::string_view zone) {
    const char* tz = std::getenv("TZ");
    return tz != nullptr && std::string_view(tz) == zone;
}

}  // namespace norvane::test
