// Pulling 100,000 device changes in pages of 500 from the fake server on loopback into a bound database,
// against inserting the same kind and number of device rows with the raw SQLite C API. The server's change
// log is filled before the runs; the pull's time includes the server building and sending each page (on its
// plain listener, without the relay that records request heads for the tests).
// Reports rows per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "data/app_database.h"
#include "data/file_store.h"
#include "memory_store.h"
#include "platform/protected_store.h"
#include "ratio_reporter.h"
#include "register_slices.h"
#include "support/fake_sync_server.h"
#include "sync/api_client.h"
#include "sync/file_transfer.h"
#include "sync/sync_engine.h"

namespace {

using namespace norvane;
using namespace norvane::bench;

std::filesystem::path benchFolder() {
    return std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
}

std::filesystem::path freshFile(const char* name) {
    const auto folder = benchFolder() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder / "norvane.sqlite";
}

test::FakeSyncServer& server() {
    static test::FakeSyncServer fake;
    return fake;
}

void BM_RawSqlite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("raw");
        {
            AppDatabase schema(file);
            schema.open();
        }
        sqlite3* db = openRaw(file);
        state.ResumeTiming();
        {
            RawInserter inserter(db);
            exec(db, "BEGIN IMMEDIATE");
            for (int first = 0; first < devicesTotal; first += sliceDevices) {
                state.PauseTiming();
                const Slice slice = makeSlice(first);
                state.ResumeTiming();
                inserter.insertDevices(slice, first);
            }
            exec(db, "COMMIT TRANSACTION");
        }
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(devicesTotal), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Pull(benchmark::State& state) {
    auto store = std::make_shared<bench::MemoryStore>();
    ApiClient api(server().directUrl(), "bench", "linux/0.1.0+0/stage",
                  SecureTokenStore("norvane.tokens.bench", store));
    api.login("bench", "bench");
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("pull");
        auto db = std::make_unique<AppDatabase>(file);
        db->open();
        FileStore fileStore(*db, file.parent_path());
        FileTransfer files(*db, api, fileStore);
        SyncEngine engine(api, file.parent_path() / "backups", *db, files);
        engine.settings().setCursor(0);
        SyncReport report;
        state.ResumeTiming();
        engine.pull(report);
        state.PauseTiming();
        if (report.received != devicesTotal || report.held != 0)
            state.SkipWithError("the pull missed changes");
        db.reset();
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(devicesTotal), benchmark::Counter::kIsIterationInvariantRate);
}

// Three runs each: the time shared with the server's threads on this machine varies from run to run.
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    server().addUser("bench", "bench", "Стенд");
    for (int first = 0; first < devicesTotal; first += sliceDevices) {
        for (const Json& row : makeSlice(first).devices) server().putRow("devices", row);
    }
    // Pulling at least half the raw rate is at most twice its time.
    norvane::bench::RatioReporter reporter("BM_RawSqlite", "BM_Pull", "pull / raw SQLite API", 2.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(benchFolder());
    return 0;
}
