// Applying a snapshot of the large register (100,000 devices with an identifier each, 1,000,000 events,
// 50,000 memberships) in the server's row format through upsertServerRow in one transaction, against
// inserting the same rows with the raw SQLite C API. The rows are made in slices of 1,000 devices with the
// clock paused, so neither side pays for building them; the server rows carry their times as ISO-8601 text,
// as the server sends them, and the raw side binds the same times as the whole seconds they are stored as.
#include "data/server_rows.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "ratio_reporter.h"

namespace {

using namespace norvane;

constexpr int devicesTotal = 100000;
constexpr int sliceDevices = 1000;
constexpr int eventsPerDevice = 10;

struct EventValues {
    std::string id;
    std::string title;
    std::int64_t occurredAt;
    bool monthly;
    std::int64_t recordedAt;
};

// One slice of the register, as server rows and as plain values for the raw side.
struct Slice {
    std::vector<Json> devices;
    std::vector<Json> identifiers;
    std::vector<Json> events;
    std::vector<Json> memberships;

    std::vector<std::string> deviceIds;
    std::vector<std::string> names;
    std::vector<std::string> identifierIds;
    std::vector<std::string> codes;
    std::vector<EventValues> eventValues;
    std::vector<std::string> membershipIds;
};

std::int64_t validFrom() { return toUnixSeconds(makeUtcInstant(2020, 1, 1)); }

Slice makeSlice(int first) {
    Slice slice;
    for (int i = first; i < first + sliceDevices; ++i) {
        const std::string id = newUuid();
        const std::string name = "Насос ЦНС " + std::to_string(i);
        const std::string code = "Н-" + std::to_string(i);
        slice.deviceIds.push_back(id);
        slice.names.push_back(name);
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
            const std::int64_t at = toUnixSeconds(makeUtcInstant(2015, 1, 1)) +
                                    std::int64_t(i * 7919 + e * 104729) % (3600LL * 24 * 3000);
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

std::filesystem::path freshFile(const char* name) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / name;
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-journal");
    return file;
}

void BM_UpsertServerRow(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<AppDatabase>(freshFile("server-rows.sqlite"));
        db->open();
        state.ResumeTiming();
        db->transaction([&] {
            DerivedTables::BulkLoad load(db->derived());
            for (int first = 0; first < devicesTotal; first += sliceDevices) {
                state.PauseTiming();
                const Slice slice = makeSlice(first);
                state.ResumeTiming();
                for (const Json& row : slice.devices) upsertServerRow(*db, "devices", row);
                for (const Json& row : slice.identifiers) upsertServerRow(*db, "device_identifiers", row);
                for (const Json& row : slice.events) upsertServerRow(*db, "device_events", row);
                for (const Json& row : slice.memberships) upsertServerRow(*db, "assembly_memberships", row);
            }
        });
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement& text(int index, const std::string& value) {
        sqlite3_bind_text(statement_, index, value.c_str(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    void run() {
        if (sqlite3_step(statement_) != SQLITE_DONE) fail();
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

  private:
    [[noreturn]] void fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// Every column the server rows fill, in plain INSERT statements.
void BM_RawSqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("raw.sqlite");
        {
            AppDatabase schema(file);
            schema.open();
        }
        sqlite3* db = nullptr;
        sqlite3_open(file.string().c_str(), &db);
        // The same connection settings as the application's own.
        exec(db, "PRAGMA foreign_keys = ON");
        exec(db, "PRAGMA cache_size = -32768");
        sqlite3_busy_timeout(db, 5000);
        state.ResumeTiming();
        {
            Statement device(
                db,
                "INSERT INTO devices (id, device_type_id, display_name, display_name_normalized, "
                "technical_status, manufactured_year, manufactured_month, manufactured_day, "
                "manufactured_date_is_estimated, current_location_id, notes, individual_restrictions, "
                "legacy_setup_text, legacy_state_text, legacy_software_text, legacy_history_text, "
                "legacy_manufactured_text, manufacturer_text, archived_at, version, server_version) "
                "VALUES (?, NULL, ?, ?, ?, ?, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                "NULL, NULL, NULL, ?, ?)");
            Statement identifier(
                db,
                "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized, "
                "namespace, kind, is_primary, is_superseded, valid_from, valid_to) "
                "VALUES (?, ?, ?, ?, 'internal', 'code', 1, 0, ?, NULL)");
            Statement event(
                db,
                "INSERT INTO device_events (id, device_id, event_type, title, description, occurred_at, "
                "occurred_date_precision, occurred_date_is_estimated, recorded_at, status, source_kind, "
                "details_json, actor_text, correction_of_event_id) "
                "VALUES (?, ?, 'note', ?, NULL, ?, ?, 0, ?, 'confirmed', 'manual', NULL, NULL, NULL)");
            Statement membership(
                db,
                "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, slot_label, "
                "installed_at, removed_at, installed_date_precision, removed_date_precision, "
                "is_verified, is_removed, source_kind, install_event_id, remove_event_id) "
                "VALUES (?, ?, ?, NULL, ?, NULL, 'exact', 'unknown', 1, 0, 'manual', NULL, NULL)");
            exec(db, "BEGIN IMMEDIATE");
            for (int first = 0; first < devicesTotal; first += sliceDevices) {
                state.PauseTiming();
                const Slice slice = makeSlice(first);
                state.ResumeTiming();
                for (int i = 0; i < sliceDevices; ++i) {
                    device.text(1, slice.deviceIds[i])
                        .text(2, slice.names[i])
                        .text(3, normalizeName(slice.names[i]))
                        .text(4, "serviceable")
                        .integer(5, 1990 + (first + i) % 30)
                        .integer(6, 3)
                        .integer(7, 3)
                        .run();
                }
                for (int i = 0; i < sliceDevices; ++i) {
                    identifier.text(1, slice.identifierIds[i])
                        .text(2, slice.deviceIds[i])
                        .text(3, slice.codes[i])
                        .text(4, normalizeCode(slice.codes[i]))
                        .integer(5, validFrom())
                        .run();
                }
                for (size_t e = 0; e < slice.eventValues.size(); ++e) {
                    const EventValues& values = slice.eventValues[e];
                    event.text(1, values.id)
                        .text(2, slice.deviceIds[e / eventsPerDevice])
                        .text(3, values.title)
                        .integer(4, values.occurredAt)
                        .text(5, values.monthly ? "month" : "exact")
                        .integer(6, values.recordedAt)
                        .run();
                }
                for (size_t m = 0; m < slice.membershipIds.size(); ++m) {
                    membership.text(1, slice.membershipIds[m])
                        .text(2, slice.deviceIds[2 * m])
                        .text(3, slice.deviceIds[2 * m + 1])
                        .integer(4, validFrom())
                        .run();
                }
            }
            exec(db, "COMMIT TRANSACTION");
        }
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpsertServerRow)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    norvane::bench::RatioReporter reporter("BM_RawSqlite", "BM_UpsertServerRow",
                                           "upsertServerRow / raw SQLite API", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("norvane-bench-" + std::to_string(::getpid())));
    return 0;
}
