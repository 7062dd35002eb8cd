#pragma once

// The server's row format, shared by export files, snapshots and pulled changes: one JSON object per table
// row with the SQL column names as keys. The converters turn one row into the change record for an insert
// with every column present, so a stored row replaces the whole local record. They check JSON types only;
// the table's own constraints decide whether the values may be stored. A missing key and null are alike.
//
// Failures: ValueTypeError for a row that is not an object, a required text that is missing or not a
// string, or any read value of the wrong JSON type; ValueFormatError for a time text that is not ISO-8601
// and a number outside the 64-bit range.

#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "data/schema.h"

namespace norvane {

DeviceTypesCompanion deviceTypeOf(const Json& row);
LocationsCompanion locationOf(const Json& row);
DevicesCompanion deviceOf(const Json& row);
DeviceIdentifiersCompanion identifierOf(const Json& row);
// A missing "recorded_at" is the clock's time at the conversion.
DeviceEventsCompanion eventOf(const Json& row, const Clock& clock = systemClock());
AssemblyMembershipsCompanion membershipOf(const Json& row);

// The same rows, each location after its parent, in passes of one tree level each (at most 64). Rows whose
// parent is not among them, rows in a cycle and rows deeper than 64 levels are left out. Fails with
// ValueTypeError for an element that is not an object, a "parent_location_id" that is neither null nor a
// string, and a placed row whose "id" is not a string.
std::vector<Json> locationsParentsFirst(const std::vector<Json>& rows);

}  // namespace norvane
