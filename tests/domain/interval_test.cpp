/*
 * Checks the interval during which a part stands in an assembly, whose bounds may be missing or
 * known only to the day, month or year. Most tests are tables: span() builds an interval, and a
 * loop or one of the two expect helpers compares each answer with the expected one. The day
 * questions turn both bounds into calendar days first, exact instants by the local date and
 * partial dates by their stored UTC date. The tests for Moscow and New York pin that difference,
 * and the last test holds LocalDays to the same answers as calendarDayOf.
 */
#include "domain/interval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "data/schema.h"
#include "domain/calendar.h"

// Tests whose answers depend on the process time zone run only under the zone they are written for;
// tests/CMakeLists.txt runs this program under Europe/Moscow and again under America/New_York.

namespace norvane {
namespace {

using P = DatePrecision;
using std::nullopt;

using test::utc;

using test::date;

// Takes each bound next to its precision, whereas the constructor wants both bounds first and then
// both precisions. Left at the defaults, the interval is confirmed and open, with no sign of a
// removal.
Interval span(std::optional<Instant> start, P startPrecision, std::optional<Instant> end = nullopt,
              P endPrecision = P::unknown, bool verified = true, bool removedUndated = false) {
    return Interval(start, end, startPrecision, endPrecision, verified, removedUndated);
}

using test::processZoneIs;

struct DayCase {
    const char* name;
    Interval interval;
    CalendarDay day;
    bool expected;
};

// Taking the array by reference lets the compiler deduce its size, so a table can grow without a
// count to keep in step. The case name is traced because every row fails on the same line.
template <size_t N>
void expectStandsAtEndOf(const DayCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.interval.standsAtEndOf(c.day), c.expected);
    }
}

// The looser counterpart of the helper above: it asks whether the part could have stood there,
// given what is not known.
template <size_t N>
void expectPossiblyStands(const DayCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.interval.possiblyStandsAtEndOf(c.day), c.expected);
    }
}

TEST(IntervalTest, IsMadeFromAMembershipRowFieldByField) {
    AssemblyMembership row;
    row.installedAt = utc(2024, 3, 10);
    row.removedAt = utc(2024, 4, 1, 8, 15);
    row.installedDatePrecision = "day";
    row.removedDatePrecision = "exact";
    row.isVerified = false;
    row.isRemoved = true;
    // The last flag comes straight from isRemoved, even though this row has a removal date as
    // well.
    EXPECT_EQ(Interval::of(row),
              Interval(utc(2024, 3, 10), utc(2024, 4, 1, 8, 15), P::day, P::exact, false, true));

    // A precision text that isn't recognised reads as unknown instead of failing, which makes the
    // start count as unreliable.
    row.installedDatePrecision = "roughly";
    EXPECT_EQ(Interval::of(row).startPrecision(), P::unknown);

    // Empty means no bounds at all, yet it is confirmed and not marked as removed. clip() returns
    // this same value when there is no overlap, so a missing confirmation on either side is not
    // carried into it.
    const Interval empty = Interval::empty();
    EXPECT_EQ(empty.start(), nullopt);
    EXPECT_EQ(empty.end(), nullopt);
    EXPECT_EQ(empty.startPrecision(), P::unknown);
    EXPECT_EQ(empty.endPrecision(), P::unknown);
    EXPECT_TRUE(empty.verified());
    EXPECT_FALSE(empty.removedUndated());
}

// Only the first reason that applies is given, in a fixed order: not confirmed, no start, coarse
// start, removed without a date, coarse end. A start known to the year on a part removed undated
// is thus reported for its start.
TEST(IntervalTest, ReliabilityAndItsReason) {
    const Instant start = utc(2024, 3, 10);
    const Instant end = utc(2024, 5, 1);
    struct Case {
        const char* name;
        Interval interval;
        std::optional<std::string> reason;
    };
    // Day and exact are good enough for either bound, and a missing end is no fault in itself. A
    // start stored with unknown precision is worded differently from a missing start, although
    // both make the interval unreliable.
    const Case cases[] = {
        {"unconfirmed with exact dates", span(start, P::exact, end, P::exact, false),
         "связь не подтверждена"},
        {"unconfirmed comes before everything else",
         span(nullopt, P::unknown, nullopt, P::unknown, false, true), "связь не подтверждена"},
        {"no start", span(nullopt, P::unknown), "дата установки неизвестна"},
        {"start known to the month", span(start, P::month), "дата установки известна с точностью «месяц»"},
        {"start known to the year, also removed undated",
         span(start, P::year, nullopt, P::unknown, true, true), "дата установки известна с точностью «год»"},
        {"start stored without a precision", span(start, P::unknown),
         "дата установки известна с точностью «неизвестна»"},
        {"removed without a date", span(start, P::day, nullopt, P::unknown, true, true),
         "экземпляр снят, дата снятия неизвестна"},
        {"removed undated outranks a coarse end", span(start, P::day, end, P::month, true, true),
         "экземпляр снят, дата снятия неизвестна"},
        {"end known to the year", span(start, P::day, end, P::year),
         "дата снятия известна с точностью «год»"},
        {"end known to the month", span(start, P::exact, end, P::month),
         "дата снятия известна с точностью «месяц»"},
        {"day start, no end", span(start, P::day), nullopt},
        {"exact start, day end", span(start, P::exact, end, P::day), nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.interval.unreliableReason(), c.reason);
        // Reliable means exactly that there is no reason against it, so the two answers can't
        // drift apart.
        EXPECT_EQ(c.interval.isReliable(), !c.reason.has_value());
    }
    EXPECT_TRUE(span(start, P::day).isDated());
    // An absent end counts as dated: the part still stands, and nothing about the end is vague. An
    // absent start does not, even when a precision of day is given with it.
    EXPECT_TRUE(span(start, P::day).endIsDated());
    EXPECT_FALSE(span(start, P::month).isDated());
    EXPECT_FALSE(span(nullopt, P::day).isDated());
    EXPECT_FALSE(span(start, P::day, end, P::year).endIsDated());
}

// A part stands at the end of a day when its start day is not later than that day and its end day
// is later. For 10 to 12 March that gives the 10th and 11th but not the 12th, and a part that came
// and went on one day stands on none.
TEST(IntervalTest, StandsAtEndOfPartialDays) {
    // Partial dates are stored at UTC midnight and count by that UTC date in every zone.
    const DayCase cases[] = {
        {"day start, before it", span(utc(2024, 3, 10), P::day), date(2024, 3, 9), false},
        {"day start, on it", span(utc(2024, 3, 10), P::day), date(2024, 3, 10), true},
        {"day start, years later", span(utc(2024, 3, 10), P::day), date(2031, 12, 31), true},
        {"10..12 March, on the 11th", span(utc(2024, 3, 10), P::day, utc(2024, 3, 12), P::day),
         date(2024, 3, 11), true},
        {"10..12 March, on the end day", span(utc(2024, 3, 10), P::day, utc(2024, 3, 12), P::day),
         date(2024, 3, 12), false},
        {"started and ended the same day", span(utc(2024, 3, 10), P::day, utc(2024, 3, 10), P::day),
         date(2024, 3, 10), false},
        {"year start counts from 1 January", span(utc(2024, 1, 1), P::year), date(2024, 1, 1), true},
        {"year start, day before", span(utc(2024, 1, 1), P::year), date(2023, 12, 31), false},
        {"month end counts as its first day", span(utc(2024, 1, 10), P::day, utc(2024, 3, 1), P::month),
         date(2024, 2, 29), true},
        {"month end, on its first day", span(utc(2024, 1, 10), P::day, utc(2024, 3, 1), P::month),
         date(2024, 3, 1), false},
        {"no start", span(nullopt, P::unknown), date(2024, 3, 10), false},
        {"removed undated", span(utc(2024, 3, 10), P::day, nullopt, P::unknown, true, true),
         date(2024, 3, 11), false},
        {"unconfirmed is not looked at", span(utc(2024, 3, 10), P::day, nullopt, P::unknown, false),
         date(2024, 3, 11), true},
    };
    // Coarse dates count as the first day of their period: an end of March 2024 still leaves 29
    // February standing but not 1 March. A part removed without a date stands on no day, while a
    // missing confirmation makes no difference here.
    expectStandsAtEndOf(cases);
}

// A missing bound excludes nothing, so an interval without dates may stand on any day, even when
// it is marked as removed. A known bound excludes days as usual.
TEST(IntervalTest, PossiblyStandsAtEndOf) {
    // Coarse bounds are not widened to their whole period. An end of March 2024 counts as 1 March,
    // so 15 March is ruled out although the removal may have come later in the month.
    const DayCase cases[] = {
        {"no dates at all, early day", span(nullopt, P::unknown), date(1900, 1, 1), true},
        {"no dates at all, late day", span(nullopt, P::unknown), date(2150, 6, 30), true},
        {"unconfirmed and removed undated, no dates",
         span(nullopt, P::unknown, nullopt, P::unknown, false, true), date(2024, 3, 10), true},
        {"no start, before the end day", span(nullopt, P::unknown, utc(2024, 3, 12), P::day),
         date(2024, 3, 11), true},
        {"no start, on the end day", span(nullopt, P::unknown, utc(2024, 3, 12), P::day), date(2024, 3, 12),
         false},
        {"no start, after the end day", span(nullopt, P::unknown, utc(2024, 3, 12), P::day), date(2024, 4, 1),
         false},
        {"year start, day before the year", span(utc(2024, 1, 1), P::year), date(2023, 12, 31), false},
        {"year start, first day of the year", span(utc(2024, 1, 1), P::year), date(2024, 1, 1), true},
        {"month end, the day before the month", span(nullopt, P::unknown, utc(2024, 3, 1), P::month),
         date(2024, 2, 29), true},
        {"month end, inside that month", span(nullopt, P::unknown, utc(2024, 3, 1), P::month),
         date(2024, 3, 15), false},
    };
    expectPossiblyStands(cases);
}

// Unlike the day questions, this compares instants directly, so no time zone enters into it. The
// start belongs to the interval and the end does not, checked one microsecond to either side.
TEST(IntervalTest, ContainsIsClosedAtStartOpenAtEnd) {
    using std::chrono::microseconds;
    const Instant start = utc(2024, 3, 10, 12);
    const Instant end = utc(2024, 3, 12, 8);
    const Interval closed = span(start, P::exact, end, P::exact);
    EXPECT_TRUE(closed.contains(start));
    EXPECT_FALSE(closed.contains(start - microseconds{1}));
    EXPECT_TRUE(closed.contains(end - microseconds{1}));
    EXPECT_FALSE(closed.contains(end));
    EXPECT_TRUE(span(start, P::day).contains(utc(2100, 1, 1)));
    EXPECT_FALSE(span(nullopt, P::unknown).contains(start));
    // Without a removal date it can't be said when the part left, so no instant is contained, not
    // even the start.
    const Interval removedUndated = span(start, P::exact, nullopt, P::unknown, true, true);
    EXPECT_FALSE(removedUndated.contains(start));
    EXPECT_FALSE(removedUndated.contains(utc(2024, 6, 1)));
}

// The overlap runs from the later start to the earlier end. An open end gives way to a closed one:
// from 1 May onwards clipped by 10 April to 20 May gives 1 to 20 May.
TEST(IntervalTest, ClipTakesTheOverlap) {
    const Instant may1 = utc(2024, 5, 1);
    const Instant may10 = utc(2024, 5, 10);
    const Instant may20 = utc(2024, 5, 20);
    const Instant april10 = utc(2024, 4, 10);
    struct Case {
        const char* name;
        Interval left;
        Interval right;
        Interval expected;
    };
    // Bounds that are present come out as exact whatever they were, even a start known to the
    // month, and an absent end comes out as unknown. The result is confirmed only if both sides
    // are, and removed undated if either side is. Spans that only touch share no instant, and a
    // side without a start gives the empty interval.
    const Case cases[] = {
        {"open span with a closed one", span(may1, P::day), span(april10, P::exact, may20, P::day),
         Interval(may1, may20, P::exact, P::exact, true, false)},
        {"two open spans", span(may1, P::day), span(may10, P::month),
         Interval(may10, nullopt, P::exact, P::unknown, true, false)},
        {"this end is the earlier", span(april10, P::day, may10, P::day),
         span(may1, P::exact, may20, P::exact), Interval(may1, may10, P::exact, P::exact, true, false)},
        {"spans that only touch", span(may1, P::exact, may10, P::exact), span(may10, P::exact),
         Interval::empty()},
        {"disjoint spans", span(april10, P::exact, may1, P::exact), span(may10, P::exact), Interval::empty()},
        {"other without start", span(may1, P::day), span(nullopt, P::unknown, may20, P::day),
         Interval::empty()},
        {"this without start", span(nullopt, P::unknown), span(may1, P::day), Interval::empty()},
        {"unconfirmed with confirmed", span(may1, P::day, nullopt, P::unknown, false), span(april10, P::day),
         Interval(may1, nullopt, P::exact, P::unknown, false, false)},
        {"removed undated with any", span(april10, P::day),
         span(may1, P::day, nullopt, P::unknown, true, true),
         Interval(may1, nullopt, P::exact, P::unknown, true, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left.clip(c.right), c.expected);
    }
}

// These words also appear inside the reasons for unreliability, between the quotation marks, so
// changing a label changes those messages too.
TEST(IntervalTest, PrecisionLabels) {
    EXPECT_EQ(precisionLabel(P::unknown), "неизвестна");
    EXPECT_EQ(precisionLabel(P::year), "год");
    EXPECT_EQ(precisionLabel(P::month), "месяц");
    EXPECT_EQ(precisionLabel(P::day), "день");
    EXPECT_EQ(precisionLabel(P::exact), "точная");
}

// Europe/Moscow: UTC+3 all year.
TEST(IntervalMoscowTest, ExactInstantsCountByTheLocalDate) {
    // The skip returns from the test at once, so under another zone none of the local dates below
    // are checked and the run reports a skip, not a pass.
    if (!processZoneIs("Europe/Moscow")) GTEST_SKIP() << "runs under TZ=Europe/Moscow";
    // 01:30 local on 10 March is 22:30 UTC on 9 March.
    const Instant earlyMorning = utc(2024, 3, 9, 22, 30);
    EXPECT_EQ(calendarDay(earlyMorning, DayZone::local), date(2024, 3, 10));
    EXPECT_EQ(calendarDay(earlyMorning, DayZone::utc), date(2024, 3, 9));
    // With exact precision the local date is taken, so 22:30 UTC on 9 March counts as 10 March.
    EXPECT_EQ(calendarDayOf(earlyMorning, P::exact), date(2024, 3, 10));
    // A partial date keeps its stored UTC date even where its midnight falls on another local date.
    EXPECT_EQ(calendarDayOf(utc(2024, 3, 10), P::day), date(2024, 3, 10));

    // One interval may mix both rules. With a day start and an exact end, the start goes by its
    // UTC date and the end by its local one: 21:30 UTC on 12 March is already the 13th in Moscow,
    // so the part still stands at the end of the 12th.
    const DayCase cases[] = {
        {"exact 01:30 local, the local day", span(earlyMorning, P::exact), date(2024, 3, 10), true},
        {"exact 01:30 local, the day before", span(earlyMorning, P::exact), date(2024, 3, 9), false},
        {"day start for the same date", span(utc(2024, 3, 10), P::day), date(2024, 3, 10), true},
        {"day start for the same date, the day before", span(utc(2024, 3, 10), P::day), date(2024, 3, 9),
         false},
        // Removed at 00:30 local on 13 March (21:30 UTC on 12 March): still stood at the end of 12 March.
        {"exact end just after local midnight",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 21, 30), P::exact), date(2024, 3, 12), true},
        {"exact end just after local midnight, its local day",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 21, 30), P::exact), date(2024, 3, 13), false},
        {"day start 10 March, exact end 12 March, on the 10th",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 9), P::exact), date(2024, 3, 10), true},
        {"day start 10 March, exact end 12 March, on the 11th",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 9), P::exact), date(2024, 3, 11), true},
        {"day start 10 March, exact end 12 March, on the 12th",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 9), P::exact), date(2024, 3, 12), false},
    };
    expectStandsAtEndOf(cases);
    // The looser question reads exact bounds by the same local dates. Only the missing start is
    // treated more generously.
    const DayCase possibly[] = {
        {"exact end 00:30 local on 13 March", span(nullopt, P::unknown, utc(2024, 3, 12, 21, 30), P::exact),
         date(2024, 3, 12), true},
        {"exact start 01:30 local, the day before", span(earlyMorning, P::exact), date(2024, 3, 9), false},
    };
    expectPossiblyStands(possibly);
}

// America/New_York: UTC-5 in winter, UTC-4 in summer (from 2:00 on 10 March 2024).
TEST(IntervalNewYorkTest, ExactInstantsCountByTheLocalDateWithSummerTime) {
    if (!processZoneIs("America/New_York")) GTEST_SKIP() << "runs under TZ=America/New_York";
    // 23:30 on 14 January (UTC-5) and 00:30 on 1 July (UTC-4): the same UTC hour, other local dates.
    EXPECT_EQ(calendarDay(utc(2024, 1, 15, 4, 30), DayZone::local), date(2024, 1, 14));
    EXPECT_EQ(calendarDay(utc(2024, 7, 1, 4, 30), DayZone::local), date(2024, 7, 1));
    // UTC midnight of 10 March is 19:00 on 9 March here, but a partial date keeps its stored date.
    EXPECT_EQ(calendarDayOf(utc(2024, 3, 10), P::day), date(2024, 3, 10));
    // The same instant as above gives the day before once it is called exact. The precision alone
    // decides which date is used.
    EXPECT_EQ(calendarDayOf(utc(2024, 3, 10), P::exact), date(2024, 3, 9));

    // West of Greenwich the shift goes the other way: an exact end at 04:30 UTC on 15 January
    // falls on the 14th, so the 13th is the last day the part stands. Read by its UTC date, it
    // would wrongly stand on the 14th as well.
    const DayCase cases[] = {
        {"exact 19:00 local on 9 March", span(utc(2024, 3, 10), P::exact), date(2024, 3, 9), true},
        {"day start 10 March, the 9th", span(utc(2024, 3, 10), P::day), date(2024, 3, 9), false},
        {"day start 10 March, the 10th", span(utc(2024, 3, 10), P::day), date(2024, 3, 10), true},
        {"exact start 00:30 summer time, the day before", span(utc(2024, 7, 1, 4, 30), P::exact),
         date(2024, 6, 30), false},
        {"exact start 00:30 summer time, its day", span(utc(2024, 7, 1, 4, 30), P::exact), date(2024, 7, 1),
         true},
        // Removed at 23:30 local on 14 January (04:30 UTC on the 15th): gone at the end of the 14th.
        {"exact end late in the winter evening",
         span(utc(2024, 1, 1), P::day, utc(2024, 1, 15, 4, 30), P::exact), date(2024, 1, 14), false},
        {"exact end late in the winter evening, the day before",
         span(utc(2024, 1, 1), P::day, utc(2024, 1, 15, 4, 30), P::exact), date(2024, 1, 13), true},
        {"day start 10 March, exact end 12 March, on the 11th",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 15), P::exact), date(2024, 3, 11), true},
        {"day start 10 March, exact end 12 March, on the 12th",
         span(utc(2024, 3, 10), P::day, utc(2024, 3, 12, 15), P::exact), date(2024, 3, 12), false},
    };
    expectStandsAtEndOf(cases);
}

// The local days of one read agree with calendarDayOf in whatever zone the program runs: around summer-time
// changes in both zones, at the ends of the range the C library answers and outside it.
TEST(IntervalTest, LocalDaysOfOneReadAgreeWithCalendarDayOf) {
    using namespace std::chrono_literals;
    // The instants around the epoch catch rounding towards zero, which would move one microsecond
    // before 1970 into the new year. 03:14:07 on 19 January 2038 is the last second a signed
    // 32-bit count can hold, and the 1901 date lies below its lower end. Those of 2011 and 2014
    // come shortly before Moscow changed its offset from UTC.
    std::vector<Instant> instants = {
        utc(1969, 12, 31, 23, 59, 59),
        utc(1970, 1, 1),
        Instant(-1us),
        Instant(1us),
        utc(1901, 6, 1, 21, 30),
        utc(2038, 1, 19, 3, 14, 7),
        utc(2038, 1, 19, 3, 14, 8),
        utc(2120, 3, 10, 7, 30),
        utc(2011, 3, 26, 22, 59, 59),
        utc(2014, 10, 25, 21, 30),
    };
    // Every quarter of an hour through the days around the summer-time changes of 2024 in New York and of
    // 1990 in Moscow.
    for (const Instant from : {utc(2024, 3, 9), utc(2024, 11, 2), utc(1990, 3, 24), utc(1990, 9, 29)}) {
        // The end is left out, so each start gives 72 hours of 4 quarters, 288 instants, and the
        // four starts together 1152. Each window reaches past the change itself, so both offsets
        // are covered.
        for (auto at = from; at < from + 72h; at += 15min) instants.push_back(at);
    }
    // One object answers for all the instants, which jump back and forth between years, so an
    // answer that depended on the call before it would show up as a mismatch.
    const LocalDays days;
    for (const Instant at : instants) {
        for (const P precision : {P::exact, P::day, P::month, P::year}) {
            // The instant is printed as a raw count because hundreds of them pass through this one
            // line and no case name tells them apart.
            EXPECT_EQ(days.of(at, precision), calendarDayOf(at, precision))
                << at.time_since_epoch().count() << " us, " << precisionLabel(precision);
        }
    }
}

}  // namespace
}  // namespace norvane
