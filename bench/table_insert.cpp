// Inserting devices with their identifiers in one transaction: the table layer against the raw SQLite API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "ratio_reporter.h"
#include "register_slices.h"

namespace {

using namespace norvane;

// Each device brings one identifier, so a run inserts 200,000 rows, while the items reported count
// devices.
constexpr int kDevices = 100000;

// What both benchmarks insert. The normalized name is worked out beforehand, but the normalized
// code is not kept here: both timed loops compute it themselves, so its cost falls on both sides.
struct Row {
    std::string deviceId;
    std::string identifierId;
    std::string name;
    std::string normalizedName;
    std::string code;
};

// Built on the first call and kept for the process, so both benchmarks insert identical values.
// The same ids can go in again on every run because each run starts from a fresh file.
const std::vector<Row>& rows() {
    static const std::vector<Row> all = [] {
        std::vector<Row> out;
        out.reserve(kDevices);
        for (int i = 0; i < kDevices; ++i) {
            const std::string name = "Насос ЦНС " + std::to_string(i);
            out.push_back({newUuid(), newUuid(), name, normalizeName(name), "Н-" + std::to_string(i)});
        }
        return out;
    }();
    return all;
}

std::filesystem::path freshFile(const char* name) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / name;
    std::filesystem::remove(file);
    // A rollback journal left beside a new database of the same name could be played back into it
    // by SQLite.
    std::filesystem::remove(file.string() + "-journal");
    return file;
}

// Every derived table equals a fresh build of it; a benchmark that left them behind would measure nothing.
void checkDerived(AppDatabase& db) {
    db.connection().hold([&] {
        db.derived().ensureClosure();
        int count = 0;
        const DerivedTables::Fresh* forms = DerivedTables::freshForms(count);
        for (int i = 0; i < count; ++i) {
            const std::string kept =
                std::string("SELECT ") + forms[i].columns + " FROM temp." + forms[i].table;
            // The wrapping subquery keeps the clauses of the form's own select apart from the
            // EXCEPT added below.
            const std::string fresh = std::string("SELECT * FROM (") + forms[i].select + ")";
            // EXCEPT only finds rows that its left side has and its right side lacks, so both
            // directions are needed: with fresh {1, 2} and kept {1, 2, 3}, the first pass finds
            // nothing and the second finds 3.
            for (const auto& [a, b] : {std::pair{fresh, kept}, std::pair{kept, fresh}}) {
                const auto row = db.selectFirst("SELECT count(*) AS n FROM (" + a + " EXCEPT " + b + ")");
                if (row->integer("n").value_or(0) != 0)
                    throw std::runtime_error(std::string("derived table differs: ") + forms[i].table);
            }
        }
    });
}

// Timed are the transaction and the upkeep after it; creating the database, building its derived
// tables, checking them and closing are not.
void BM_TableLayer(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("table.sqlite");
        auto db = std::make_unique<AppDatabase>(file);
        db->open();
        // The derived tables built, as once the search screen has answered: the writes then keep them.
        db->connection().hold([&] {
            while (db->derived().buildStep()) {
            }
        });
        state.ResumeTiming();
        db->transaction([&] {
            for (const Row& row : rows()) {
                db->devices().insert(DevicesCompanion::insert(row.deviceId, row.name, row.normalizedName));
                auto identifier = DeviceIdentifiersCompanion::insert(row.identifierId, row.deviceId, row.code,
                                                                     normalizeCode(row.code));
                // Matches the 1 that the raw benchmark binds for is_primary, so both store the
                // same row.
                identifier.isPrimary = true;
                db->deviceIdentifiers().insert(identifier);
            }
        });
        // The upkeep the writes left for the next read is part of their cost.
        db->connection().hold([&] { db->derived().beginRead(); });
        state.PauseTiming();
        checkDerived(*db);
        // Closed here, while the timer is paused; left to the end of the loop body, the closing
        // would be timed.
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
}

// Preparing and executing return SQLITE_OK, and a finished insert step returns SQLITE_DONE. The
// message is the connection's latest error, so check each call before making another on the same
// connection.
void check(int code, sqlite3* db) {
    if (code != SQLITE_OK && code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawSqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("raw.sqlite");
        {
            // The application's own class creates the tables, and the inner scope closes its
            // connection before the raw one opens.
            AppDatabase schema(file);
            schema.open();
        }
        // The same connection settings as the application's own.
        sqlite3* db = bench::openRaw(file);
        state.ResumeTiming();
        sqlite3_stmt* device = nullptr;
        sqlite3_stmt* identifier = nullptr;
        check(sqlite3_prepare_v2(
                  db,
                  "INSERT INTO \"devices\" (\"id\", \"display_name\", \"display_name_normalized\") "
                  "VALUES (?, ?, ?)",
                  -1, &device, nullptr),
              db);
        check(sqlite3_prepare_v2(
                  db,
                  "INSERT INTO \"device_identifiers\" (\"id\", \"device_id\", \"code_original\", "
                  "\"code_normalized\", \"is_primary\") VALUES (?, ?, ?, ?, ?)",
                  -1, &identifier, nullptr),
              db);
        // One transaction around all the inserts, as in the table layer's run, so both pay for a
        // single commit.
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (const Row& row : rows()) {
            sqlite3_bind_text(device, 1, row.deviceId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(device, 2, row.name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(device, 3, row.normalizedName.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(device), db);
            // A stepped statement must be reset before new values can be bound to it.
            sqlite3_reset(device);
            const std::string normalized = normalizeCode(row.code);
            sqlite3_bind_text(identifier, 1, row.identifierId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(identifier, 2, row.deviceId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(identifier, 3, row.code.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(identifier, 4, normalized.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(identifier, 5, 1);
            check(sqlite3_step(identifier), db);
            sqlite3_reset(identifier);
        }
        check(sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr), db);
        // sqlite3_close refuses to close a connection that still has unfinalized statements, so
        // both go first.
        sqlite3_finalize(device);
        sqlite3_finalize(identifier);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
}

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TableLayer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The first two names must match the registered benchmarks. The ratio is the table layer's
    // time over the raw time: 3 s against 2 s gives exactly 1.5.
    norvane::bench::RatioReporter reporter("BM_RawSqlite", "BM_TableLayer", "table layer / raw SQLite API",
                                           1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The same path as in freshFile, process id included, so only this process's folder is
    // removed.
    std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                ("norvane-bench-" + std::to_string(::getpid())));
    return 0;
}
