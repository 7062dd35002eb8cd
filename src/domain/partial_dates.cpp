/*
 * Builds, checks and serializes dates of which only some parts may be known. Event dates are
 * reduced to one UTC instant plus a precision that tells how much of it is meaningful, while
 * manufacturing dates keep year, month and day apart. Values entered by a person pass range checks
 * that go from year to month to day, since each later check relies on the earlier ones. Values
 * read from stored rows skip those checks, so a row that breaks the rules can still be loaded.
 */
#include "domain/partial_dates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "data/schema.h"

namespace norvane {

namespace {

// The position is the enum's value in both directions: one function indexes with the enum and the
// other casts the index back. A new precision must take the same place in both lists.
constexpr std::array<std::string_view, 5> precisionCodes = {"unknown", "year", "month", "day", "exact"};

// Looked up with month - 1, so the month must be within 1..12 beforehand.
constexpr std::array<std::string_view, 12> monthNames = {"январь",   "февраль", "март",   "апрель",
                                                         "май",      "июнь",    "июль",   "август",
                                                         "сентябрь", "октябрь", "ноябрь", "декабрь"};

// Century years are leap only when divisible by 400: 2000 is, 1900 and 2100 are not.
bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A month outside 1..12 would fall into the default and get 31 days, so callers check the month
// first.
std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return isLeapYear(year) ? 29 : 28;
        default:
            return 31;
    }
}

void checkEventYear(int year) {
    if (year < 1900 || year > 2200) throw OperationRefused("Год должен быть от 1900 до 2200");
}

void checkMonth(std::int64_t month) {
    if (month < 1 || month > 12) throw OperationRefused("Месяц должен быть от 1 до 12");
}

// The month is already checked.
void checkDay(std::int64_t year, std::int64_t month, std::int64_t day) {
    // For 29 February 2023 this gives 28 and the day is refused; for 2024 it gives 29 and the day
    // passes.
    const std::int64_t days = daysInMonth(year, month);
    if (day < 1 || day > days) {
        throw OperationRefused("Дня " + std::to_string(day) + " нет: в месяце «" +
                               std::string(monthNames[month - 1]) + "» " + std::to_string(year) +
                               " года дней — " + std::to_string(days));
    }
}

// The parts must be checked already: the casts would turn a negative month or day into a huge
// number.
Instant utcMidnight(int year, int month, int day) {
    return makeUtcInstant(year, unsigned(month), unsigned(day));
}

std::string nullableText(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

// Being constexpr, it lets the assertion below compare the two column lists at compile time, so
// renaming a column in only one of them stops the build.
constexpr bool isDeviceColumn(std::string_view name) {
    for (const ColumnSpec& column : Device::columnSpecs) {
        if (column.sqlName == name) return true;
    }
    return false;
}
static_assert(std::all_of(manufacturedDateColumns.begin(), manufacturedDateColumns.end(), isDeviceColumn),
              "a manufacturing date is stored in columns of the devices table");

}  // namespace

std::string_view datePrecisionCode(DatePrecision precision) { return precisionCodes[size_t(precision)]; }

DatePrecision parseDatePrecision(std::optional<std::string_view> code) {
    if (!code) return DatePrecision::unknown;
    for (size_t index = 0; index < precisionCodes.size(); ++index) {
        if (precisionCodes[index] == *code) return DatePrecision(index);
    }
    return DatePrecision::unknown;
}

bool isManufacturedDateColumn(std::string_view column) {
    return std::find(manufacturedDateColumns.begin(), manufacturedDateColumns.end(), column) !=
           manufacturedDateColumns.end();
}

EventDate EventDate::exact(Instant instant, bool estimated) {
    return EventDate(DatePrecision::exact, instant, estimated);
}

EventDate EventDate::year(int year, bool estimated) {
    checkEventYear(year);
    // year(2020) and day(2020, 1, 1) hold the same instant; only the precision tells them apart.
    return EventDate(DatePrecision::year, utcMidnight(year, 1, 1), estimated);
}

EventDate EventDate::month(int year, int month, bool estimated) {
    checkEventYear(year);
    checkMonth(month);
    return EventDate(DatePrecision::month, utcMidnight(year, month, 1), estimated);
}

EventDate EventDate::day(int year, int month, int day, bool estimated) {
    checkEventYear(year);
    checkMonth(month);
    checkDay(year, month, day);
    return EventDate(DatePrecision::day, utcMidnight(year, month, day), estimated);
}

EventDate EventDate::of(const DeviceEvent& row) {
    const DatePrecision precision = parseDatePrecision(row.occurredDatePrecision);
    // When either half is missing the other is dropped too, along with the estimated flag, so an
    // undated event has a single form.
    if (!row.occurredAt || precision == DatePrecision::unknown) return EventDate();
    return EventDate(precision, row.occurredAt, row.occurredDateIsEstimated);
}

// Looser than operator==, which compares the instants in full: 12:00:05.200 and 12:00:05.900 are
// the same here but not equal there.
bool EventDate::sameAs(const EventDate& other) const {
    if (precision_ != other.precision_ || estimated_ != other.estimated_) return false;
    // An absent instant matches only another absent one, and neither is dereferenced below.
    if (!occurredAt_ || !other.occurredAt_) return !occurredAt_ && !other.occurredAt_;
    // Whole seconds as milliseconds divided by 1000 with the remainder dropped (towards zero).
    const auto secondOf = [](Instant instant) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count() /
               1000;
    };
    return secondOf(*occurredAt_) == secondOf(*other.occurredAt_);
}

Json EventDate::toJson() const {
    Json json = Json::object();
    json["occurred_at"] = jsonOrNull(occurredAt_);
    json["precision"] = std::string(datePrecisionCode(precision_));
    json["estimated"] = estimated_;
    return json;
}

ManufacturedDate::ManufacturedDate(std::optional<std::int64_t> year, std::optional<std::int64_t> month,
                                   std::optional<std::int64_t> day, bool estimated) {
    // Without a year nothing else may be set, not even the flag. The early return leaves the
    // members at their defaults, which is the empty date.
    if (!year) {
        if (month || day) throw OperationRefused("Месяц и день без года указать нельзя");
        if (estimated) throw OperationRefused("Отметка «оценочно» нужна только при известной дате");
        return;
    }
    if (*year < 1900 || *year > 2200) throw OperationRefused("Год изготовления должен быть от 1900 до 2200");
    // This must come before the day check, which dereferences the month.
    if (day && !month) throw OperationRefused("День без месяца указать нельзя");
    if (month) checkMonth(*month);
    if (day) checkDay(*year, *month, *day);
    year_ = year;
    month_ = month;
    day_ = day;
    estimated_ = estimated;
}

// The tag selects the private constructor that copies the parts as they are, so a stored day
// without a month is kept and not refused.
ManufacturedDate ManufacturedDate::of(const Device& row) {
    return ManufacturedDate(Unchecked{}, row.manufacturedYear, row.manufacturedMonth, row.manufacturedDay,
                            row.manufacturedDateIsEstimated);
}

Json ManufacturedDate::toJson() const {
    Json json = Json::object();
    json["year"] = jsonOrNull(year_);
    json["month"] = jsonOrNull(month_);
    json["day"] = jsonOrNull(day_);
    json["estimated"] = estimated_;
    return json;
}

std::string ManufacturedDate::toString() const {
    return "ManufacturedDate(" + nullableText(year_) + "-" + nullableText(month_) + "-" + nullableText(day_) +
           ", estimated: " + (estimated_ ? "true" : "false") + ")";
}

// Mixes the same four members that operator== compares, so equal dates get equal hashes. Each step
// depends on the seed so far, which makes the order of the parts count.
std::size_t ManufacturedDate::hash() const {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    for (const auto* part : {&year_, &month_, &day_}) {
        // A missing part contributes 0. The added 1 sets a present part whose own hash is 0 apart
        // from a missing one.
        mix(*part ? std::hash<std::int64_t>{}(**part) * 31 + 1 : 0);
    }
    mix(estimated_ ? 1 : 2);
    return seed;
}

}  // namespace norvane
