#pragma once

// The server's row format, shared by export files, snapshots and pulled changes: one JSON object per table
// row with the SQL column names as keys. The converters turn one row into the change record for an insert
// with every column present, so a stored row replaces the whole local record. They check JSON types only;
// the table's own constraints decide whether the values may be stored. A missing key and null are alike.
//
// Failures: ValueTypeError for a row that is not an object, a required text that is missing or not a
// string, or any read value of the wrong JSON type; ValueFormatError for a time text that is not ISO-8601
// and a number outside the 64-bit range.

#include <optional>
#include <string>
#include <string_view>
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
// A missing "created_at" is the clock's time at the conversion (all three).
AttachmentLinksCompanion attachmentLinkOf(const Json& row, const Clock& clock = systemClock());
ProjectsCompanion projectOf(const Json& row, const Clock& clock = systemClock());
ProjectDeviceLinksCompanion projectLinkOf(const Json& row, const Clock& clock = systemClock());

// The value rules of the format for one value: null gives nothing; a wrong JSON type fails with
// ValueTypeError, a text that is no ISO-8601 time and a number outside the 64-bit range with
// ValueFormatError.
std::optional<Instant> dateTimeOf(const Json& value);
std::optional<std::int64_t> intOf(const Json& value);
// Null and "" give nothing, another text itself, any other value its compact JSON text.
std::optional<std::string> jsonTextOf(const Json& value);

// The ten synchronised tables in their apply order.
const std::vector<std::string_view>& serverTables();

class AppDatabase;

// Stores one server row within the caller's transaction: the row's converter, then an insert that, for an id
// already stored, updates every column instead (INSERT ... ON CONFLICT (id) DO UPDATE, so the rows that refer
// to it stay). The table name must be one of the ten, compared exactly; any other fails with
// std::invalid_argument "Неизвестная таблица сервера: <name>" and writes nothing. `file_blobs` goes to
// upsertServerBlob.
void upsertServerRow(AppDatabase& db, std::string_view table, const Json& row,
                     const Clock& clock = systemClock());

// A file record from the server: a new id is inserted as "metadata_only" (no content on this device yet); a
// known one only gets a missing media type, file name and upload time. The upload time is the row's
// "verified_at" (or now) when the server holds the content ("availability_status" = "available").
void upsertServerBlob(AppDatabase& db, const Json& row, const Clock& clock = systemClock());

// The same rows, each location after its parent, in passes of one tree level each (at most 64). Rows whose
// parent is not among them, rows in a cycle and rows deeper than 64 levels are left out. Fails with
// ValueTypeError for an element that is not an object, a "parent_location_id" that is neither null nor a
// string, and a placed row whose "id" is not a string.
std::vector<Json> locationsParentsFirst(const std::vector<Json>& rows);

}  // namespace norvane
