/*
 * Converts instants to and from ISO-8601 text, Unix seconds and calendar fields. parseInstant
 * reads back what formatInstant writes for four-digit years: the closing Z sends such text down
 * the chrono branch, where the process time zone has no part. Text without a zone goes through
 * QDateTime instead, which applies the local time rules. Reduction to whole seconds uses floor, so
 * instants before 1970 also move towards the past.
 */
#include "common/instant.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <cstdio>

namespace norvane {

using namespace std::chrono;

Instant systemNow() { return time_point_cast<microseconds>(system_clock::now()); }

Clock systemClock() {
    return [] { return systemNow(); };
}

std::string formatInstant(Instant instant) {
    // floor keeps inDay from being negative before 1970: one microsecond before the epoch gives
    // 1969-12-31 and 23:59:59.999999, where a cast would give 1970-01-01 and a negative rest.
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const auto inDay = instant - day;
    const auto h = duration_cast<hours>(inDay);
    const auto m = duration_cast<minutes>(inDay - h);
    const auto s = duration_cast<seconds>(inDay - h - m);
    const auto us = duration_cast<microseconds>(inDay - h - m - s).count();
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", int(ymd.year()),
                          unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()), int(m.count()),
                          int(s.count()), int(us / 1000));
    // The second write starts on the terminator of the first: 120500 microseconds become ".120"
    // and then "500", while 120000 stop at ".120".
    if (us % 1000 != 0) {
        n += std::snprintf(buffer + n, sizeof buffer - n, "%03d", int(us % 1000));
    }
    std::string out(buffer, n);
    out += 'Z';
    return out;
}

namespace {

// Takes exactly count digits and moves pos only on success; value may already be changed when it
// fails. Signs and blanks are refused like any other non-digit.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

}  // namespace

std::optional<Instant> parseInstant(std::string_view text) {
    size_t pos = 0;
    int year = 0, month = 0, day = 0;
    // The order matters: each size check guards the text[pos++] after it, which also steps over
    // the separator.
    if (!readDigits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
        !readDigits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
        !readDigits(text, pos, 2, day)) {
        return std::nullopt;
    }
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                             std::chrono::day{unsigned(day)}};
    // Digits alone do not make a date: 2023-02-29 and month 13 end here.
    if (!ymd.ok()) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    long long micros = 0;
    bool hasZone = false;
    long long offsetSeconds = 0;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
        ++pos;
        if (!readDigits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
            !readDigits(text, pos, 2, minute)) {
            return std::nullopt;
        }
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!readDigits(text, pos, 2, second)) return std::nullopt;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                ++pos;
                size_t digits = 0;
                // The first digit weighs 100000 microseconds and each next one a tenth of that:
                // ".25" is 200000 + 50000. Digits after the sixth are read but dropped, so
                // ".1234567" gives 123456.
                long long scale = 100000;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    if (digits < 6) {
                        micros += (text[pos] - '0') * scale;
                        scale /= 10;
                    }
                    ++digits;
                    ++pos;
                }
                if (digits == 0) return std::nullopt;
            }
        }
        // A leap second written as 60 and the hour 24 are both refused.
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (pos < text.size()) {
            const char z = text[pos];
            if (z == 'Z' || z == 'z') {
                hasZone = true;
                ++pos;
            } else if (z == '+' || z == '-') {
                ++pos;
                int oh = 0, om = 0;
                if (!readDigits(text, pos, 2, oh)) return std::nullopt;
                if (pos < text.size() && text[pos] == ':') ++pos;
                if (pos < text.size() && !readDigits(text, pos, 2, om)) return std::nullopt;
                if (oh > 23 || om > 59) return std::nullopt;
                offsetSeconds = (oh * 3600LL + om * 60LL) * (z == '-' ? -1 : 1);
                hasZone = true;
            }
        }
        // Whatever the branches above left unread, such as an unknown zone letter or text after
        // the zone, refuses the whole.
        if (pos != text.size()) return std::nullopt;
    }
    if (hasZone) {
        // The offset is taken away to reach UTC: 10:20:30+03:00 becomes 07:20:30Z.
        const auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
        return time_point_cast<microseconds>(local - seconds{offsetSeconds}) + microseconds{micros};
    }
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
    // The local time was built from whole seconds, so the fraction is added only now.
    return Instant{microseconds{local.toSecsSinceEpoch() * 1000000LL + micros}};
}

std::int64_t toUnixSeconds(Instant instant) { return floor<seconds>(instant).time_since_epoch().count(); }

Instant fromUnixSeconds(std::int64_t secondsSinceEpoch) {
    // A stored value beyond years 1 to 9999 is garbage; keep it ordered and printable rather than
    // overflowing.
    constexpr std::int64_t earliest = -62135596800;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t latest = 253402300799;    // 9999-12-31T23:59:59Z
    // Clamping comes before the multiplication: the limits times 1000000 stay near 2.5e17 at most,
    // well within 64 bits.
    const std::int64_t clamped = std::clamp(secondsSinceEpoch, earliest, latest);
    return Instant{microseconds{clamped * 1000000}};
}

Instant wholeSeconds(Instant instant) { return time_point_cast<microseconds>(floor<seconds>(instant)); }

Instant makeUtcInstant(int year, unsigned month, unsigned day, int hour, int minute, int second,
                       int microsecond) {
    // Fields are not range-checked. The time parts are added as durations and carry over: hour 25
    // on 1 May is 01:00 on 2 May. The month must be 1 to 12.
    const auto date =
        sys_days{year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}};
    return time_point_cast<microseconds>(date) + hours{hour} + minutes{minute} + seconds{second} +
           microseconds{microsecond};
}

}  // namespace norvane
