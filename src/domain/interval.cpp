/*
 * Turns stored instants into calendar days and tells whether a membership span counts as fact,
 * covers a day or an instant, or overlaps another span. A date's day depends on its precision, so
 * the day tests pass both bounds through calendarDayOf, while contains and clip compare raw
 * instants. None of those tests looks at verified_, so a caller that needs facts must also ask
 * isReliable.
 */
#include "domain/interval.h"

#include <QDateTime>
#include <array>
#include <ctime>

#include "data/schema.h"

namespace norvane {

namespace {

// Indexed by the numeric value of DatePrecision, so the order here must follow the order of its
// enumerators.
constexpr std::array<std::string_view, 5> labels = {"неизвестна", "год", "месяц", "день", "точная"};

bool isDatedToTheDay(DatePrecision precision) {
    return precision == DatePrecision::day || precision == DatePrecision::exact;
}

}  // namespace

CalendarDay calendarDay(Instant value, DayZone zone) {
    using namespace std::chrono;
    // floor rounds towards the past, so an instant before 1970 still lands on its own date: one
    // hour before the epoch gives 31 December 1969.
    if (zone == DayZone::utc) return floor<days>(value);
    const auto millis = floor<milliseconds>(value).time_since_epoch().count();
    const QDate date = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime).date();
    // An instant outside what Qt can show locally (only garbage in a stored row) counts by its UTC date.
    if (!date.isValid()) return floor<days>(value);
    return sys_days{year{date.year()} / month{unsigned(date.month())} / day{unsigned(date.day())}};
}

// A partial date stored as 1 March, 00:00 UTC would show as the last day of February in a zone
// west of UTC; reading it in UTC keeps 1 March.
CalendarDay calendarDayOf(Instant instant, DatePrecision precision) {
    return calendarDay(instant, precision == DatePrecision::exact ? DayZone::local : DayZone::utc);
}

LocalDays::LocalDays() {
#ifndef _WIN32
    // localtime_r is not required to load the zone settings itself, so they are loaded here,
    // before the first call of of().
    tzset();
#endif
}

CalendarDay LocalDays::of(Instant instant, DatePrecision precision) const {
    using namespace std::chrono;
    if (precision != DatePrecision::exact) return floor<days>(instant);
#ifndef _WIN32
    // Between 1970 and 2038 Qt's local time is the C library's, which needs no zone look-up here; outside
    // it Qt applies rules of its own, so those instants go through Qt.
    const auto seconds = floor<std::chrono::seconds>(instant).time_since_epoch().count();
    if (seconds >= 0 && seconds < (std::int64_t(1) << 31)) {
        const std::time_t value = std::time_t(seconds);
        std::tm local{};
        if (localtime_r(&value, &local) != nullptr) {
            // tm counts years from 1900 and months from 0: 124 and 2 become March 2024.
            return sys_days{year{local.tm_year + 1900} / month{unsigned(local.tm_mon + 1)} /
                            day{unsigned(local.tm_mday)}};
        }
    }
#endif
    return calendarDay(instant, DayZone::local);
}

std::string_view precisionLabel(DatePrecision precision) { return labels[size_t(precision)]; }

Interval::Interval(std::optional<Instant> start, std::optional<Instant> end, DatePrecision startPrecision,
                   DatePrecision endPrecision, bool verified, bool removedUndated)
    : start_(start),
      end_(end),
      startPrecision_(startPrecision),
      endPrecision_(endPrecision),
      verified_(verified),
      removedUndated_(removedUndated) {}

Interval Interval::of(const AssemblyMembership& row) {
    return Interval(row.installedAt, row.removedAt, parseDatePrecision(row.installedDatePrecision),
                    parseDatePrecision(row.removedDatePrecision), row.isVerified, row.isRemoved);
}

bool Interval::isDated() const { return start_.has_value() && isDatedToTheDay(startPrecision_); }

bool Interval::endIsDated() const { return !end_.has_value() || isDatedToTheDay(endPrecision_); }

bool Interval::isReliable() const { return verified_ && isDated() && endIsDated() && !removedUndated_; }

// Tests the same conditions as isReliable and returns the first that fails, so a change to one
// method needs the same change in the other.
std::optional<std::string> Interval::unreliableReason() const {
    if (!verified_) return "связь не подтверждена";
    if (!start_) return "дата установки неизвестна";
    if (!isDatedToTheDay(startPrecision_)) {
        return "дата установки известна с точностью «" + std::string(precisionLabel(startPrecision_)) + "»";
    }
    if (removedUndated_) return "экземпляр снят, дата снятия неизвестна";
    if (!endIsDated()) {
        return "дата снятия известна с точностью «" + std::string(precisionLabel(endPrecision_)) + "»";
    }
    return std::nullopt;
}

// A span from 10 to 12 March stands at the end of the 10th and 11th but not of the 12th; one that
// starts and ends on the same day stands at the end of none.
bool Interval::standsAtEndOf(CalendarDay day) const {
    if (!start_ || removedUndated_) return false;
    if (calendarDayOf(*start_, startPrecision_) > day) return false;
    if (!end_) return true;
    return calendarDayOf(*end_, endPrecision_) > day;
}

// An unknown start does not exclude the day here, and neither does an undated removal.
bool Interval::possiblyStandsAtEndOf(CalendarDay day) const {
    if (start_ && calendarDayOf(*start_, startPrecision_) > day) return false;
    if (end_ && calendarDayOf(*end_, endPrecision_) <= day) return false;
    return true;
}

bool Interval::contains(Instant instant) const {
    if (!start_ || instant < *start_ || removedUndated_) return false;
    return !end_ || instant < *end_;
}

Interval Interval::clip(const Interval& other) const {
    if (!start_ || !other.start_) return empty();
    const Instant newStart = *start_ > *other.start_ ? *start_ : *other.start_;
    std::optional<Instant> newEnd;
    if (!end_) {
        newEnd = other.end_;
    } else if (!other.end_) {
        newEnd = end_;
    } else {
        newEnd = *end_ < *other.end_ ? *end_ : *other.end_;
    }
    // Spans that only touch share no instant, because the end is open, so equal bounds give the
    // empty interval.
    if (newEnd && !(newStart < *newEnd)) return empty();
    // The result no longer shows how precise its bounds were, so judge date quality before
    // clipping.
    return Interval(newStart, newEnd, DatePrecision::exact,
                    newEnd ? DatePrecision::exact : DatePrecision::unknown, verified_ && other.verified_,
                    removedUndated_ || other.removedUndated_);
}

}  // namespace norvane
