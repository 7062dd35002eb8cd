#pragma once

// Internal to the device read models: the SQL of the search filter, shared by the search and the tree
// picker's counts. Every value is bound; the text depends only on which parts of the filter are set.

#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "data/database.h"
#include "data/sql_rules.h"
#include "domain/device_filter.h"

namespace norvane {
class ReadFrame;
}

namespace norvane::device_sql {

// assembly_memberships as m: the child stands in the parent now.
inline constexpr std::string_view currentM =
    "m.is_verified = 1 AND m.removed_at IS NULL AND m.is_removed = 0";

// Boolean SQL conditions over the table devices and the values of their parameters, in order.
struct Conditions {
    std::vector<std::string> texts;
    SqlParams values;

    // Each condition in brackets, joined with AND; empty without conditions.
    std::string joined() const;
};

// The filter's conditions; the latest-event period ends at now. They read the derived TEMP tables: the link
// closure must be current, and the latest-event table is used only when latestReady. A filter text holding
// a NUL character is refused with UnsafeValueError.
Conditions filterConditions(const DeviceFilter& filter, Instant now, bool latestReady);

// The devices matching the trimmed, non-empty text: a condition over devices and its values. Fills the
// text table when it can.
void addTextCondition(ReadFrame& frame, const std::string& trimmed, Conditions& conditions);

}  // namespace norvane::device_sql
