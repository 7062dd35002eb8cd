/*
 * Checks how dates known only to a year, month or day are built, refused, compared and written
 * out, for journal events and for manufacture dates. The tables of cases pair an input with either
 * the exact refusal text or the accepted values, and an empty refusal sends the loop to the second
 * kind of check. Dates made through the constructors are validated, while those read from a stored
 * row with of() are taken as they stand, so the two paths have separate tests. The tests build
 * their values in place and share no state.
 */
#include "domain/partial_dates.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "data/schema.h"
#include "domain/operations_fixture.h"

namespace norvane {
namespace {

using test::refusalOf;

// One row of the table below. A refused row ends with its message, so its precision and instant
// keep their defaults and are not looked at.
struct EventDateCase {
    const char* name;
    // A function rather than a ready date, because a refused date throws while it is being built.
    // Calling it inside refusalOf() captures the text; building it here would end the test while
    // the table is being filled.
    std::function<EventDate()> make;
    // Empty when the date is accepted.
    std::string refusal;
    DatePrecision precision = DatePrecision::unknown;
    Instant instant{};
};

// The first failing check decides the message: day(1899, 2, 30) is refused for its year although
// 30 February does not exist either. The day can be judged only once year and month are valid,
// since the month's length needs both: February has 28 days in 1900 and 29 in 2000.
TEST(EventDateTest, ConstructorsValidateYearThenMonthThenDay) {
    const EventDateCase cases[] = {
        {"leap day of a leap year", [] { return EventDate::day(2024, 2, 29); }, "", DatePrecision::day,
         makeUtcInstant(2024, 2, 29)},
        {"29 February of a common year", [] { return EventDate::day(2023, 2, 29); },
         "Дня 29 нет: в месяце «февраль» 2023 года дней — 28"},
        {"1900 is divisible by 100, not a leap year", [] { return EventDate::day(1900, 2, 29); },
         "Дня 29 нет: в месяце «февраль» 1900 года дней — 28"},
        {"2000 is divisible by 400, a leap year", [] { return EventDate::day(2000, 2, 29); }, "",
         DatePrecision::day, makeUtcInstant(2000, 2, 29)},
        {"31 April", [] { return EventDate::day(2024, 4, 31); },
         "Дня 31 нет: в месяце «апрель» 2024 года дней — 30"},
        {"day zero", [] { return EventDate::day(2024, 1, 0); },
         "Дня 0 нет: в месяце «январь» 2024 года дней — 31"},
        {"31 December", [] { return EventDate::day(2024, 12, 31); }, "", DatePrecision::day,
         makeUtcInstant(2024, 12, 31)},
        {"day date: month checked before day", [] { return EventDate::day(2020, 13, 40); },
         "Месяц должен быть от 1 до 12"},
        {"day date: year checked first", [] { return EventDate::day(1899, 2, 30); },
         "Год должен быть от 1900 до 2200"},
        {"month 13", [] { return EventDate::month(2020, 13); }, "Месяц должен быть от 1 до 12"},
        {"month 0", [] { return EventDate::month(2020, 0); }, "Месяц должен быть от 1 до 12"},
        {"month date: year checked before month", [] { return EventDate::month(1899, 13); },
         "Год должен быть от 1900 до 2200"},
        {"month date stands for its first day", [] { return EventDate::month(2024, 5); }, "",
         DatePrecision::month, makeUtcInstant(2024, 5, 1)},
        {"last allowed year", [] { return EventDate::year(2200); }, "", DatePrecision::year,
         makeUtcInstant(2200, 1, 1)},
        {"first allowed year", [] { return EventDate::year(1900); }, "", DatePrecision::year,
         makeUtcInstant(1900, 1, 1)},
        {"year after the range", [] { return EventDate::year(2201); }, "Год должен быть от 1900 до 2200"},
        {"year before the range", [] { return EventDate::year(1899); }, "Год должен быть от 1900 до 2200"},
        {"exact dates are not range-checked",
         [] { return EventDate::exact(makeUtcInstant(1850, 7, 1, 13, 5, 7, 250)); }, "", DatePrecision::exact,
         makeUtcInstant(1850, 7, 1, 13, 5, 7, 250)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused case has no date to inspect, so the loop moves on after comparing the text.
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusalOf([&] { c.make(); }), c.refusal);
            continue;
        }
        const EventDate date = c.make();
        EXPECT_EQ(date.precision(), c.precision);
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(date.occurredAt().has_value());
        EXPECT_EQ(*date.occurredAt(), c.instant);
        EXPECT_FALSE(date.estimated());
    }
}

// The flag is the optional last argument of all four factories and is independent of the
// precision: even an exact instant may be marked as estimated.
TEST(EventDateTest, KeepsTheEstimatedFlag) {
    EXPECT_TRUE(EventDate::year(2010, true).estimated());
    EXPECT_TRUE(EventDate::month(2010, 3, true).estimated());
    EXPECT_TRUE(EventDate::day(2010, 3, 4, true).estimated());
    EXPECT_TRUE(EventDate::exact(makeUtcInstant(2010, 3, 4), true).estimated());
    // A default-constructed date is the undated value: unknown precision, no instant, and not
    // estimated.
    const EventDate undated;
    EXPECT_EQ(undated.precision(), DatePrecision::unknown);
    EXPECT_FALSE(undated.occurredAt().has_value());
    EXPECT_FALSE(undated.estimated());
}

// Matching is exact, with no trimming or change of case, so "Day" and " day" both fall back to
// unknown. Null and empty texts do the same instead of raising an error.
TEST(DatePrecisionTest, ParsesOnlyTheFiveCodes) {
    const std::pair<std::optional<std::string_view>, DatePrecision> cases[] = {
        {"unknown", DatePrecision::unknown},    {"year", DatePrecision::year},
        {"month", DatePrecision::month},        {"day", DatePrecision::day},
        {"exact", DatePrecision::exact},        {"Day", DatePrecision::unknown},
        {" day", DatePrecision::unknown},       {"", DatePrecision::unknown},
        {std::nullopt, DatePrecision::unknown},
    };
    for (const auto& [code, expected] : cases) {
        // The null case needs its own trace text, since an empty optional must not be
        // dereferenced.
        SCOPED_TRACE(code ? std::string(*code) : std::string("null"));
        EXPECT_EQ(parseDatePrecision(code), expected);
    }
    EXPECT_EQ(datePrecisionCode(DatePrecision::month), "month");
    EXPECT_EQ(datePrecisionCode(DatePrecision::exact), "exact");
}

// The year 1850 would be refused by EventDate::month(), yet of() keeps it: a row already stored
// must stay readable whatever the constructors accept.
TEST(EventDateTest, ReadsAJournalRowWithoutValidation) {
    DeviceEvent row;
    row.occurredAt = makeUtcInstant(1850, 6, 1);
    row.occurredDatePrecision = "month";
    row.occurredDateIsEstimated = true;
    const EventDate month = EventDate::of(row);
    EXPECT_EQ(month.precision(), DatePrecision::month);
    EXPECT_EQ(month.occurredAt(), makeUtcInstant(1850, 6, 1));
    EXPECT_TRUE(month.estimated());

    // The row still has its instant and its estimated flag here, but without a recognised
    // precision they count for nothing and the result equals an undated event.
    row.occurredDatePrecision = "weekly";
    EXPECT_EQ(EventDate::of(row), EventDate());
    row.occurredDatePrecision = "unknown";
    EXPECT_EQ(EventDate::of(row), EventDate());
    // The reverse case: the precision is valid but there is no instant, which also gives the
    // undated value.
    row.occurredDatePrecision = "day";
    row.occurredAt.reset();
    EXPECT_EQ(EventDate::of(row), EventDate());
}

// Fractions are cut off, not compared within a tolerance. 12:00:00.1 and 12:00:00.9 are the same
// although 0.8 s apart, while 12:00:00.9 and 12:00:01 differ although only 0.1 s apart. Precision
// and the estimated flag must match as well.
TEST(EventDateTest, SameAsComparesWholeSeconds) {
    const Instant noonPlus100 = makeUtcInstant(2024, 5, 17, 12, 0, 0, 100000);
    const Instant noonPlus900 = makeUtcInstant(2024, 5, 17, 12, 0, 0, 900000);
    const Instant nextSecond = makeUtcInstant(2024, 5, 17, 12, 0, 1);
    struct Case {
        const char* name;
        EventDate left;
        EventDate right;
        bool same;
    };
    const Case cases[] = {
        {"same second, different millis", EventDate::exact(noonPlus100), EventDate::exact(noonPlus900), true},
        {"next second", EventDate::exact(noonPlus900), EventDate::exact(nextSecond), false},
        {"exact and day at the same instant", EventDate::exact(makeUtcInstant(2024, 5, 17)),
         EventDate::day(2024, 5, 17), false},
        {"estimated flag differs", EventDate::day(2024, 5, 17, true), EventDate::day(2024, 5, 17), false},
        {"both undated", EventDate(), EventDate(), true},
        {"undated and dated", EventDate(), EventDate::year(2024), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are checked, so a comparison that looks at only one side's precision or
        // flag would be noticed.
        EXPECT_EQ(c.left.sameAs(c.right), c.same);
        EXPECT_EQ(c.right.sameAs(c.left), c.same);
    }
}

TEST(EventDateTest, JsonForm) {
    // The last argument of makeUtcInstant is in microseconds: 123456 is written as six digits,
    // while the whole second in the next check is written with three zeros.
    EXPECT_EQ(dumpJson(EventDate::exact(makeUtcInstant(2024, 5, 17, 9, 30, 15, 123456)).toJson()),
              R"({"occurred_at":"2024-05-17T09:30:15.123456Z","precision":"exact","estimated":false})");
    EXPECT_EQ(dumpJson(EventDate::year(2010, true).toJson()),
              R"({"occurred_at":"2010-01-01T00:00:00.000Z","precision":"year","estimated":true})");
    // An undated event keeps the occurred_at member with a null value, so readers find the same
    // three members in all these forms.
    EXPECT_EQ(dumpJson(EventDate().toJson()),
              R"({"occurred_at":null,"precision":"unknown","estimated":false})");
}

struct ManufacturedCase {
    const char* name;
    // Absent and zero are different: an empty optional is a part not known, while month 0 is a
    // given value and is refused as out of range.
    std::optional<std::int64_t> year, month, day;
    bool estimated;
    std::string refusal;  // empty when accepted
};

// A missing year is reported first, even for an estimated date with only a day. Then come the
// year's range, a day without a month, the month's range and the day's range. So 1899 with month
// 13 is refused for the year. The estimated flag alone is refused, as there is no date for it to
// qualify.
TEST(ManufacturedDateTest, ValidatesInItsOrder) {
    const auto none = std::nullopt;
    const ManufacturedCase cases[] = {
        {"nothing known", none, none, none, false, ""},
        {"estimated without a date", none, none, none, true,
         "Отметка «оценочно» нужна только при известной дате"},
        {"month without year", none, 5, none, false, "Месяц и день без года указать нельзя"},
        {"day without year", none, none, 5, true, "Месяц и день без года указать нельзя"},
        {"year alone, estimated", 2010, none, none, true, ""},
        {"year and month", 2010, 5, none, false, ""},
        {"full date at the end of the range", 2200, 12, 31, false, ""},
        {"year before the range, checked before the month", 1899, 13, none, false,
         "Год изготовления должен быть от 1900 до 2200"},
        {"year before the range, checked before day without month", 1899, none, 5, false,
         "Год изготовления должен быть от 1900 до 2200"},
        {"year after the range", 2201, none, none, false, "Год изготовления должен быть от 1900 до 2200"},
        {"day without month", 2010, none, 5, false, "День без месяца указать нельзя"},
        {"month 13", 2010, 13, none, false, "Месяц должен быть от 1 до 12"},
        {"month 0 with a day", 2010, 0, 5, false, "Месяц должен быть от 1 до 12"},
        {"29 February of a common year", 2023, 2, 29, false,
         "Дня 29 нет: в месяце «февраль» 2023 года дней — 28"},
        {"31 September", 2023, 9, 31, false, "Дня 31 нет: в месяце «сентябрь» 2023 года дней — 30"},
        {"leap day", 2024, 2, 29, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal.empty()) {
            EXPECT_EQ(refusalOf([&] { ManufacturedDate(c.year, c.month, c.day, c.estimated); }), c.refusal);
            continue;
        }
        // Accepted parts come back unchanged, and unknown ones stay empty instead of being filled
        // with 1.
        const ManufacturedDate date(c.year, c.month, c.day, c.estimated);
        EXPECT_EQ(date.year(), c.year);
        EXPECT_EQ(date.month(), c.month);
        EXPECT_EQ(date.day(), c.day);
        EXPECT_EQ(date.estimated(), c.estimated);
    }
}

TEST(ManufacturedDateTest, JsonAndTextForms) {
    EXPECT_EQ(dumpJson(ManufacturedDate().toJson()),
              R"({"year":null,"month":null,"day":null,"estimated":false})");
    EXPECT_EQ(dumpJson(ManufacturedDate(2010, 5, std::nullopt, true).toJson()),
              R"({"year":2010,"month":5,"day":null,"estimated":true})");
    // The text form does not pad numbers with zeros and writes an unknown part as null, so May
    // appears as 5.
    EXPECT_EQ(ManufacturedDate(2010, 5, std::nullopt, true).toString(),
              "ManufacturedDate(2010-5-null, estimated: true)");
    EXPECT_EQ(ManufacturedDate().toString(), "ManufacturedDate(null-null-null, estimated: false)");
}

// The constructor would refuse this row for its year, and the day has no month. Reading through
// of() must still return the stored numbers, so that old or odd records can be shown.
TEST(ManufacturedDateTest, ReadsStoredColumnsAsTheyAre) {
    Device row;
    row.manufacturedYear = 1850;
    row.manufacturedDay = 40;
    row.manufacturedDateIsEstimated = true;
    const ManufacturedDate stored = ManufacturedDate::of(row);
    EXPECT_EQ(stored.year(), 1850);
    EXPECT_EQ(stored.month(), std::nullopt);
    EXPECT_EQ(stored.day(), 40);
    EXPECT_TRUE(stored.estimated());
}

// Equal dates must have equal hashes. Hashes of different dates are not compared, since a
// collision between them is allowed.
TEST(ManufacturedDateTest, EqualityAndHashCoverAllFourFields) {
    const ManufacturedDate date(2010, 5, 6, false);
    EXPECT_EQ(date, ManufacturedDate(2010, 5, 6, false));
    EXPECT_EQ(date.hash(), ManufacturedDate(2010, 5, 6, false).hash());
    // The unequal pairs differ in one part each: first the flag alone, then the day alone, known
    // against unknown.
    EXPECT_NE(date, ManufacturedDate(2010, 5, 6, true));
    EXPECT_NE(date, ManufacturedDate(2010, 5, std::nullopt, false));
}

}  // namespace
}  // namespace norvane
