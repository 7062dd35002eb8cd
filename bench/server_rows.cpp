// Applying a snapshot of the large register (100,000 devices with an identifier each, 1,000,000 events,
// 50,000 memberships) in the server's row format through upsertServerRow in one transaction, against
// inserting the same rows with the raw SQLite C API. The rows are made in slices of 1,000 devices and freed
// with the clock paused, so neither side pays for building or freeing them; the server rows carry their times
// as ISO-8601 text, as the server sends them, and the raw side binds the same times as the whole seconds they
// are stored as.
#include "data/server_rows.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "data/app_database.h"
#include "ratio_reporter.h"
#include "raw_baseline.h"
#include "register_slices.h"

namespace {

using namespace norvane;
using namespace norvane::bench;

void BM_UpsertServerRow(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<AppDatabase>(freshFile("server-rows"));
        db->open();
        state.ResumeTiming();
        db->transaction([&] {
            DerivedTables::BulkLoad load(db->derived());
            forEachSlice(state, [&](const Slice& slice, int) {
                for (const Json& row : slice.devices) upsertServerRow(*db, "devices", row);
                for (const Json& row : slice.identifiers) upsertServerRow(*db, "device_identifiers", row);
                for (const Json& row : slice.events) upsertServerRow(*db, "device_events", row);
                for (const Json& row : slice.memberships) upsertServerRow(*db, "assembly_memberships", row);
            });
        });
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}

// Every column the server rows fill, in plain INSERT statements.
void BM_RawSqlite(benchmark::State& state) {
    rawInsertRuns(state, [](sqlite3*, RawInserter& inserter, const Slice& slice, int first) {
        inserter.insert(slice, first);
    });
}

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpsertServerRow)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    norvane::bench::RatioReporter reporter("BM_RawSqlite", "BM_UpsertServerRow",
                                           "upsertServerRow / raw SQLite API", 1.5);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(benchFolder());
    return 0;
}
