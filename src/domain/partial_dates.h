#pragma once

// Dates that are known only roughly: how much of a date is known, the date of a journal event, and a
// device's manufacturing date. Their constructors are the one place partial dates are validated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/instant.h"
#include "common/json.h"

namespace norvane {

struct Device;
struct DeviceEvent;

// In index order; the code is what the *_date_precision columns and JSON hold.
enum class DatePrecision { unknown, year, month, day, exact };

std::string_view datePrecisionCode(DatePrecision precision);
// The value whose code equals the text; any other text, and none, gives unknown.
DatePrecision parseDatePrecision(std::optional<std::string_view> code);

// The date of a journal event (also used for the ends of an installation). A partial date stands as the
// first moment of its period in UTC; an exact date keeps its instant.
class EventDate {
  public:
    // The undated value: precision unknown, no instant, not estimated.
    EventDate() = default;

    // No range check.
    static EventDate exact(Instant instant, bool estimated = false);
    // These refuse (OperationRefused) a year outside 1900..2200, then a month outside 1..12, then a day the
    // month does not have.
    static EventDate year(int year, bool estimated = false);
    static EventDate month(int year, int month, bool estimated = false);
    static EventDate day(int year, int month, int day, bool estimated = false);
    // Reads a journal row without validation; an unknown precision or no instant gives the undated value.
    static EventDate of(const DeviceEvent& row);

    DatePrecision precision() const { return precision_; }
    const std::optional<Instant>& occurredAt() const { return occurredAt_; }
    bool estimated() const { return estimated_; }

    // Same precision and flag, and both instants absent or within the same whole second.
    bool sameAs(const EventDate& other) const;
    // {"occurred_at", "precision", "estimated"}
    Json toJson() const;

    bool operator==(const EventDate&) const = default;

  private:
    EventDate(DatePrecision precision, std::optional<Instant> occurredAt, bool estimated)
        : precision_(precision), occurredAt_(occurredAt), estimated_(estimated) {}

    DatePrecision precision_ = DatePrecision::unknown;
    std::optional<Instant> occurredAt_;
    bool estimated_ = false;
};

// The columns of the devices table that hold a manufacturing date, in the card's order. The date is one
// value: the server takes it whole, and its parts are checked together.
inline constexpr std::array<std::string_view, 4> manufacturedDateColumns = {
    "manufactured_year", "manufactured_month", "manufactured_day", "manufactured_date_is_estimated"};
bool isManufacturedDateColumn(std::string_view column);

// A device's manufacturing date as the four columns of the devices table hold it.
class ManufacturedDate {
  public:
    // The empty date.
    ManufacturedDate() = default;
    // Validates; a violation is an OperationRefused with the text the form shows under the field.
    ManufacturedDate(std::optional<std::int64_t> year, std::optional<std::int64_t> month,
                     std::optional<std::int64_t> day, bool estimated = false);
    // Copies the stored columns without validation.
    static ManufacturedDate of(const Device& row);

    const std::optional<std::int64_t>& year() const { return year_; }
    const std::optional<std::int64_t>& month() const { return month_; }
    const std::optional<std::int64_t>& day() const { return day_; }
    bool estimated() const { return estimated_; }

    // {"year", "month", "day", "estimated"}, nulls written.
    Json toJson() const;
    // "ManufacturedDate(2010-5-null, estimated: false)"
    std::string toString() const;
    std::size_t hash() const;

    bool operator==(const ManufacturedDate&) const = default;

  private:
    struct Unchecked {};
    ManufacturedDate(Unchecked, std::optional<std::int64_t> year, std::optional<std::int64_t> month,
                     std::optional<std::int64_t> day, bool estimated)
        : year_(year), month_(month), day_(day), estimated_(estimated) {}

    std::optional<std::int64_t> year_;
    std::optional<std::int64_t> month_;
    std::optional<std::int64_t> day_;
    bool estimated_ = false;
};

}  // namespace norvane
