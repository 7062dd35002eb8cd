#pragma once

// The search filter as plain SQL over the table devices, shared by the plain read models.

#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "data/database.h"
#include "data/sql_rules.h"
#include "domain/device_filter.h"

namespace norvane::reference::device_sql {

inline constexpr std::string_view ancestryHead =
    "WITH RECURSIVE up(id, anc) AS (SELECT id, id FROM devices UNION SELECT up.id, m.parent_device_id FROM "
    "up "
    "JOIN assembly_memberships m ON m.child_device_id = up.anc AND ";
inline constexpr std::string_view ancestryTail = ") ";
// Pairs every device with itself and each device above it through current memberships, as up(id, anc);
// UNION drops repeated pairs, so a loop in the memberships ends the recursion. Ends in one blank.
inline constexpr std::string_view ancestry = sql::joined<ancestryHead, sql::currentMembership, ancestryTail>;

// Boolean SQL conditions over the table devices and the values of their parameters, in order.
struct Conditions {
    std::vector<std::string> texts;
    SqlParams values;

    // Each condition in brackets, joined with AND; empty without conditions.
    std::string joined() const;
};

Conditions filterConditions(const DeviceFilter& filter, Instant now);

}  // namespace norvane::reference::device_sql
