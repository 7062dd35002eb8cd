/*
 * makeSlice builds each row twice from one set of generated ids and times: once as JSON in the
 * server's field names, once as plain values in parallel vectors. RawInserter reads only the plain
 * values and finds which rows belong together by their position, so the push order in makeSlice
 * and the index arithmetic in insert have to change together. The number of the first device is
 * not stored in the slice; the caller passes the same one to makeSlice and to the inserter.
 * openRaw supplies a configured connection, and transactions are left to the caller.
 */
#pragma once

// The rows of the benchmark register (100,000 devices with an identifier each, 1,000,000 events, 50,000
// memberships), made in slices of 1,000 devices, as server rows and as plain values, and the raw SQLite C API
// inserts of the same rows that the benchmarks measure against.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "raw_statement.h"

namespace norvane::bench {

constexpr int devicesTotal = 100000;
// Has to stay even for every device to get into a pair: 1,000 devices give 500 memberships a
// slice, and 100 slices give the register's 50,000.
constexpr int sliceDevices = 1000;
constexpr int eventsPerDevice = 10;

struct EventValues {
    std::string id;
    std::string title;
    std::int64_t occurredAt;
    // Chooses the date precision on both sides, "month" when true and "exact" when false; the time
    // itself stays a full Unix second either way.
    bool monthly;
    std::int64_t recordedAt;
};

// One slice of the register, as server rows and as plain values for the raw side.
struct Slice {
    std::vector<Json> devices;
    std::vector<Json> identifiers;
    std::vector<Json> events;
    std::vector<Json> memberships;

    // Position i means the same device in the first four of these vectors. eventValues holds ten
    // entries in a row for each device, and membershipIds one entry for each pair of neighbours.
    std::vector<std::string> deviceIds;
    std::vector<std::string> names;
    std::vector<std::string> identifierIds;
    std::vector<std::string> codes;
    std::vector<EventValues> eventValues;
    std::vector<std::string> membershipIds;
};

inline std::int64_t validFrom() { return toUnixSeconds(makeUtcInstant(2020, 1, 1)); }

inline Slice makeSlice(int first) {
    Slice slice;
    for (int i = first; i < first + sliceDevices; ++i) {
        const std::string id = newUuid();
        const std::string name = "Насос ЦНС " + std::to_string(i);
        const std::string code = "Н-" + std::to_string(i);
        slice.deviceIds.push_back(id);
        slice.names.push_back(name);
        // The year follows the register-wide number i, not the position in the slice: device 1,000
        // gets 1990 + 1000 % 30 = 2000. insertDevices repeats this formula, so the two must stay
        // equal.
        slice.devices.push_back(Json{{"id", id},
                                     {"display_name", name},
                                     {"technical_status", "serviceable"},
                                     {"manufactured_year", 1990 + i % 30},
                                     {"version", 3}});
        const std::string identifierId = newUuid();
        slice.identifierIds.push_back(identifierId);
        slice.codes.push_back(code);
        slice.identifiers.push_back(Json{{"id", identifierId},
                                         {"device_id", id},
                                         {"code_original", code},
                                         {"kind", "code"},
                                         {"namespace", "internal"},
                                         {"is_primary", true},
                                         {"valid_from", formatInstant(fromUnixSeconds(validFrom()))}});
        for (int e = 0; e < eventsPerDevice; ++e) {
            // Spreads the events over 3,000 days from the start of 2015, the same on every run.
            // Device 1, event 2 gives 7919 + 209458 = 217377 seconds, which is 3 January 2015,
            // 12:22:57. The sum is formed in int before it is widened; its largest value here,
            // 792,834,642, fits, but a much larger register would need 64-bit operands.
            const std::int64_t at = toUnixSeconds(makeUtcInstant(2015, 1, 1)) +
                                    std::int64_t(i * 7919 + e * 104729) % (3600LL * 24 * 3000);
            // Events 0 and 5 of each device are the monthly ones, and each event is recorded a
            // minute after it occurred.
            EventValues values{newUuid(), "Запись " + std::to_string(e), at, e % 5 == 0, at + 60};
            slice.events.push_back(Json{{"id", values.id},
                                        {"device_id", id},
                                        {"event_type", "note"},
                                        {"title", values.title},
                                        {"occurred_at", formatInstant(fromUnixSeconds(values.occurredAt))},
                                        {"occurred_date_precision", values.monthly ? "month" : "exact"},
                                        {"recorded_at", formatInstant(fromUnixSeconds(values.recordedAt))},
                                        {"status", "confirmed"},
                                        {"source_kind", "manual"}});
            // Moved only after the JSON row has copied the strings out of values.
            slice.eventValues.push_back(std::move(values));
        }
    }
    // Every odd device of the slice stands in the even one before it.
    for (int k = 0; k + 1 < sliceDevices; k += 2) {
        const std::string id = newUuid();
        slice.membershipIds.push_back(id);
        slice.memberships.push_back(Json{{"id", id},
                                         {"parent_device_id", slice.deviceIds[k]},
                                         {"child_device_id", slice.deviceIds[k + 1]},
                                         {"installed_at", formatInstant(fromUnixSeconds(validFrom()))},
                                         {"installed_date_precision", "exact"},
                                         {"is_verified", true},
                                         {"source_kind", "manual"}});
    }
    return slice;
}

// A connection with the same settings as the application's own.
inline sqlite3* openRaw(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA foreign_keys = ON");
    for (const char* setting : AppDatabase::connectionSettings) exec(db, setting);
    return db;
}

// Every column the server rows fill, in plain INSERT statements.
class RawInserter {
  public:
    explicit RawInserter(sqlite3* db)
        : device_(db, deviceSql),
          identifier_(db, identifierSql),
          event_(db, eventSql),
          membership_(db, membershipSql) {}

    // The slice that starts at device number `first`.
    void insert(const Slice& slice, int first) {
        insertDevices(slice, first);
        for (int i = 0; i < sliceDevices; ++i) {
            identifier_.text(1, slice.identifierIds[i])
                .text(2, slice.deviceIds[i])
                .text(3, slice.codes[i])
                .text(4, normalizeCode(slice.codes[i]))
                .integer(5, validFrom())
                .run();
        }
        for (size_t e = 0; e < slice.eventValues.size(); ++e) {
            const EventValues& values = slice.eventValues[e];
            event_.text(1, values.id)
                .text(2, slice.deviceIds[e / eventsPerDevice])
                .text(3, values.title)
                .integer(4, values.occurredAt)
                .text(5, values.monthly ? "month" : "exact")
                .integer(6, values.recordedAt)
                .run();
        }
        for (size_t m = 0; m < slice.membershipIds.size(); ++m) {
            membership_.text(1, slice.membershipIds[m])
                .text(2, slice.deviceIds[2 * m])
                .text(3, slice.deviceIds[2 * m + 1])
                .integer(4, validFrom())
                .run();
        }
    }

    // Only the slice's devices, those numbered `from` to `to` (exclusive) in it.
    void insertDevices(const Slice& slice, int first, int from = 0, int to = sliceDevices) {
        for (int i = from; i < to; ++i) {
            device_.text(1, slice.deviceIds[i])
                .text(2, slice.names[i])
                .text(3, normalizeName(slice.names[i]))
                .text(4, "serviceable")
                .integer(5, 1990 + (first + i) % 30)
                .integer(6, 3)
                .integer(7, 3)
                .run();
        }
    }

  private:
    // Only the question marks are numbered, not the columns: version is the twentieth column but
    // parameter 6. Turning a literal into a parameter shifts the numbers of all that follow it,
    // and the binds with them.
    static constexpr const char* deviceSql =
        "INSERT INTO devices (id, device_type_id, display_name, display_name_normalized, "
        "technical_status, manufactured_year, manufactured_month, manufactured_day, "
        "manufactured_date_is_estimated, current_location_id, notes, individual_restrictions, "
        "legacy_setup_text, legacy_state_text, legacy_software_text, legacy_history_text, "
        "legacy_manufactured_text, manufacturer_text, archived_at, version, server_version) "
        "VALUES (?, NULL, ?, ?, ?, ?, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, ?, ?)";
    static constexpr const char* identifierSql =
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized, "
        "namespace, kind, is_primary, is_superseded, valid_from, valid_to) "
        "VALUES (?, ?, ?, ?, 'internal', 'code', 1, 0, ?, NULL)";
    static constexpr const char* eventSql =
        "INSERT INTO device_events (id, device_id, event_type, title, description, occurred_at, "
        "occurred_date_precision, occurred_date_is_estimated, recorded_at, status, source_kind, "
        "details_json, actor_text, correction_of_event_id) "
        "VALUES (?, ?, 'note', ?, NULL, ?, ?, 0, ?, 'confirmed', 'manual', NULL, NULL, NULL)";
    // Describes a part still installed: no removal time, is_removed 0 and a removal precision of
    // 'unknown'.
    static constexpr const char* membershipSql =
        "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, slot_label, "
        "installed_at, removed_at, installed_date_precision, removed_date_precision, "
        "is_verified, is_removed, source_kind, install_event_id, remove_event_id) "
        "VALUES (?, ?, ?, NULL, ?, NULL, 'exact', 'unknown', 1, 0, 'manual', NULL, NULL)";
    Statement device_;
    Statement identifier_;
    Statement event_;
    Statement membership_;
};

}  // namespace norvane::bench
