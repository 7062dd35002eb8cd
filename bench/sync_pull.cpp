// Pulling 100,000 device changes in pages of 500 over loopback into a bound database, against inserting the
// same kind and number of device rows with the raw SQLite C API. The pages' bodies are written before the
// runs and served as they are, so the pull's time is the client's: receiving, reading and applying each page.
// Reports rows per second.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "interleaved.h"
#include "ratio_reporter.h"
#include "raw_baseline.h"
#include "register_slices.h"
#include "support/http_server.h"
#include "sync_runs.h"

namespace {

using namespace norvane;
using namespace norvane::bench;

constexpr int pageChanges = 500;

// The change log of the register's devices, one page body per cursor a page starts after.
class PageServer {
  public:
    PageServer() {
        Json changes = Json::array();
        std::int64_t cursor = 0;
        for (int first = 0; first < devicesTotal; first += sliceDevices) {
            for (const Json& row : makeSlice(first).devices) {
                ++cursor;
                changes.push_back(Json{{"kind", "devices"},
                                       {"id", row["id"]},
                                       {"cursor", cursor},
                                       {"action", "upsert"},
                                       {"row", row}});
                if (changes.size() < pageChanges) continue;
                pages_[cursor - pageChanges] = dumpJson(
                    Json{{"changes", changes}, {"cursor", cursor}, {"has_more", cursor < devicesTotal}});
                changes = Json::array();
            }
        }
        thread_.server().Get("/api/v1/sync/pull",
                             [this](const httplib::Request& request, httplib::Response& response) {
                                 const auto page = pages_.find(std::stoll(request.get_param_value("cursor")));
                                 if (page == pages_.end()) {
                                     response.status = 404;
                                     return;
                                 }
                                 response.set_content(page->second, "application/json");
                             });
        thread_.start();
    }
    std::string url() const { return thread_.baseUrl(); }

  private:
    std::map<std::int64_t, std::string> pages_;
    test::HttpServerThread thread_;
};

PageServer& server() {
    static PageServer pages;
    return pages;
}

void BM_RawSqlite(benchmark::State& state) {
    rawInsertRuns(state, [](sqlite3*, RawInserter& inserter, const Slice& slice, int first) {
        inserter.insertDevices(slice, first);
    });
    state.counters["rows_per_s"] =
        benchmark::Counter(double(devicesTotal), benchmark::Counter::kIsIterationInvariantRate);
}

// The same inserts committed every 500 rows, as the pull commits each page: what the transactions cost alone.
void BM_RawSqlitePaged(benchmark::State& state) {
    rawInsertRuns(state, [](sqlite3* db, RawInserter& inserter, const Slice& slice, int first) {
        for (int from = 0; from < sliceDevices; from += pageChanges) {
            inserter.insertDevices(slice, first, from, from + pageChanges);
            exec(db, "COMMIT TRANSACTION");
            exec(db, "BEGIN IMMEDIATE");
        }
    });
    state.counters["rows_per_s"] =
        benchmark::Counter(double(devicesTotal), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Pull(benchmark::State& state) {
    const auto api = signedInClient(server().url());
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<EngineRun>(*api, "pull");
        run->engine().settings().setCursor(0);
        SyncReport report;
        state.ResumeTiming();
        run->engine().pull(report);
        state.PauseTiming();
        if (report.received != devicesTotal || report.held != 0)
            state.SkipWithError("the pull missed changes");
        run.reset();
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(devicesTotal), benchmark::Counter::kIsIterationInvariantRate);
}

// One run per repetition, seven of each, so that the ratios are of medians: the time shared with other
// work on this machine varies from run to run.
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_RawSqlitePaged)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!norvane::bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"}))
        return 1;
    server();
    // Pulling at least half the raw rate is at most twice its time.
    // The paged baseline has no target: it tells how much of the pull's time its commits take.
    norvane::bench::RatioReporter reporter(
        {{"BM_RawSqlite", "BM_Pull", "pull / raw SQLite API", 2.0},
         {"BM_RawSqlitePaged", "BM_Pull", "pull / raw SQLite API committed per page", 0},
         {"BM_RawSqlite", "BM_RawSqlitePaged", "raw committed per page / raw", 0}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(benchFolder());
    return 0;
}
