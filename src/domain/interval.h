#pragma once

// The span of one assembly membership with its qualities, the tests every reader of assemblies applies to
// it, and the calendar days those tests compare.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/instant.h"
#include "domain/partial_dates.h"

namespace norvane {

struct AssemblyMembership;

// A calendar day as the UTC midnight of its date, so that days compare as instants. A date a user picked
// converts implicitly: CalendarDay{std::chrono::year{2024} / 3 / 10}.
using CalendarDay = std::chrono::sys_days;

enum class DayZone { local, utc };

// The date the value shows in the zone (local = the process time zone).
CalendarDay calendarDay(Instant value, DayZone zone);
// The day of a stored date: an exact instant by its local date, a partial date by its stored UTC date
// (the first day of its period).
CalendarDay calendarDayOf(Instant instant, DatePrecision precision);

// calendarDayOf for many instants in one read: the process's time zone is looked up once, when this is
// made, rather than at every instant (a filter over a long history otherwise spends its time there).
class LocalDays {
  public:
    LocalDays();
    CalendarDay of(Instant instant, DatePrecision precision) const;
};

// "неизвестна", "год", "месяц", "день", "точная"
std::string_view precisionLabel(DatePrecision precision);

class Interval {
  public:
    // The empty interval: no start, no end, both precisions unknown, verified, not removed undated.
    Interval() = default;
    Interval(std::optional<Instant> start, std::optional<Instant> end, DatePrecision startPrecision,
             DatePrecision endPrecision, bool verified, bool removedUndated);
    static Interval of(const AssemblyMembership& row);
    static Interval empty() { return Interval(); }

    const std::optional<Instant>& start() const { return start_; }
    const std::optional<Instant>& end() const { return end_; }
    DatePrecision startPrecision() const { return startPrecision_; }
    DatePrecision endPrecision() const { return endPrecision_; }
    bool verified() const { return verified_; }
    bool removedUndated() const { return removedUndated_; }

    // A start known at least to the day.
    bool isDated() const;
    // No end, or an end known at least to the day.
    bool endIsDated() const;
    bool isReliable() const;
    // Why the span does not count as fact; none exactly when it is reliable.
    std::optional<std::string> unreliableReason() const;

    // Began on the day or earlier and ended on a later day (or not at all). Does not look at verified.
    bool standsAtEndOf(CalendarDay day) const;
    // Lenient: only a start after the day or an end on the day or earlier excludes it.
    bool possiblyStandsAtEndOf(CalendarDay day) const;
    // Instants, closed at the start and open at the end.
    bool contains(Instant instant) const;
    // The overlap, with exact precisions; the empty interval when nothing remains.
    Interval clip(const Interval& other) const;

    bool operator==(const Interval&) const = default;

  private:
    std::optional<Instant> start_;
    std::optional<Instant> end_;
    DatePrecision startPrecision_ = DatePrecision::unknown;
    DatePrecision endPrecision_ = DatePrecision::unknown;
    bool verified_ = true;
    bool removedUndated_ = false;
};

}  // namespace norvane
