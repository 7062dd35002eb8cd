#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

// A UTC instant with microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
// The time source every storage and domain object receives.
using Clock = std::function<Instant()>;

Instant systemNow();
Clock systemClock();

// "2024-05-01T10:20:30.123Z"; three more digits only when the microseconds are not zero.
std::string formatInstant(Instant instant);

// Parses an ISO-8601 date ("2024-05-01") or date and time with an optional fraction and an optional zone
// ("Z", "+03:00", "+0300", "+03"). A text without a zone is taken as local time of the process time zone.
// A date alone is midnight local time. Returns nothing for any other text.
std::optional<Instant> parseInstant(std::string_view text);

// The database keeps whole Unix seconds; the fraction is dropped (towards the past).
std::int64_t toUnixSeconds(Instant instant);
Instant fromUnixSeconds(std::int64_t seconds);
Instant wholeSeconds(Instant instant);

// Builds a UTC instant from calendar fields; for tests and date arithmetic.
Instant makeUtcInstant(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                       int microsecond = 0);

}  // namespace norvane
