// Binding an empty database from the server's snapshot of the benchmark register (100,000 devices with an
// identifier each, 1,000,000 events, 50,000 memberships), served from a file over loopback, against inserting
// the same kind and number of rows with the raw SQLite C API. The snapshot is written before the runs; the
// binding's time includes receiving it. Reports rows per second and the peak resident memory of each run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interleaved.h"
#include "ratio_reporter.h"
#include "raw_baseline.h"
#include "register_slices.h"
#include "support/http_server.h"
#include "sync_runs.h"

namespace {

using namespace norvane;
using namespace norvane::bench;

constexpr std::int64_t rowsTotal =
    std::int64_t{devicesTotal} * (2 + eventsPerDevice) + std::int64_t{devicesTotal} / 2;

// The snapshot file, written table by table from the slices.
std::filesystem::path writeSnapshot() {
    const auto folder = benchFolder() / "snapshot";
    std::filesystem::create_directories(folder);
    const char* const tables[] = {"devices", "device_identifiers", "device_events", "assembly_memberships"};
    std::map<std::string, std::ofstream> parts;
    std::map<std::string, bool> first;
    for (const char* table : tables) {
        parts[table].open(folder / table, std::ios::binary);
        first[table] = true;
    }
    auto write = [&](const char* table, const std::vector<Json>& rows) {
        for (const Json& row : rows) {
            if (!first[table]) parts[table] << ',';
            first[table] = false;
            parts[table] << dumpJson(row);
        }
    };
    for (int at = 0; at < devicesTotal; at += sliceDevices) {
        const Slice slice = makeSlice(at);
        write("devices", slice.devices);
        write("device_identifiers", slice.identifiers);
        write("device_events", slice.events);
        write("assembly_memberships", slice.memberships);
    }
    const auto file = folder / "snapshot.json";
    std::ofstream out(file, std::ios::binary);
    out << R"({"format":"norvane-export","format_version":1,"cursor":1250000,"tables":{)";
    bool firstTable = true;
    for (const char* table : tables) {
        parts[table].close();
        out << (firstTable ? "" : ",") << '"' << table << "\":[";
        firstTable = false;
        std::ifstream part(folder / table, std::ios::binary);
        out << part.rdbuf();
        out << ']';
        std::filesystem::remove(folder / table);
    }
    out << "}}";
    return file;
}

// Serves the snapshot file in pieces, as a server streams it.
class SnapshotServer {
  public:
    explicit SnapshotServer(std::filesystem::path file) : file_(std::move(file)) {
        thread_.server().Get("/api/v1/sync/snapshot", [this](const httplib::Request&,
                                                             httplib::Response& response) {
            auto stream = std::make_shared<std::ifstream>(file_, std::ios::binary);
            const auto size = static_cast<size_t>(std::filesystem::file_size(file_));
            response.set_content_provider(
                size, "application/json", [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                    std::vector<char> buffer(std::min<size_t>(length, 1 << 16));
                    stream->seekg(static_cast<std::streamoff>(offset));
                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                    sink.write(buffer.data(), static_cast<size_t>(stream->gcount()));
                    return true;
                });
        });
        thread_.start();
    }
    std::string url() const { return thread_.baseUrl(); }

  private:
    std::filesystem::path file_;
    test::HttpServerThread thread_;
};

std::filesystem::path& snapshotFile() {
    static std::filesystem::path file;
    return file;
}

void BM_RawSqlite(benchmark::State& state) {
    rawInsertRuns(
        state,
        [](sqlite3*, RawInserter& inserter, const Slice& slice, int first) { inserter.insert(slice, first); },
        true);
    state.counters["rows_per_s"] =
        benchmark::Counter(double(rowsTotal), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Bind(benchmark::State& state) {
    SnapshotServer server(snapshotFile());
    const auto api = signedInClient(server.url());
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<EngineRun>(*api, "bind");
        SyncReport report;
        resetPeakMemory();
        state.ResumeTiming();
        run->engine().bind(report);
        state.PauseTiming();
        state.counters["peak_rss_MiB"] = peakMemoryMiB();
        if (run->db().counts()[4].second != std::int64_t{devicesTotal} * eventsPerDevice ||
            report.held != 0) {
            state.SkipWithError("the binding did not store every row");
        }
        run.reset();
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(rowsTotal), benchmark::Counter::kIsIterationInvariantRate);
}

// One run per repetition, five of each, so that the ratio is of medians: a run shares this machine with
// other work, and a single one tells little.
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Bind)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!norvane::bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"}))
        return 1;
    snapshotFile() = writeSnapshot();
    std::printf("snapshot: %.1f MiB\n", double(std::filesystem::file_size(snapshotFile())) / (1 << 20));
    // Binding at least half the raw rate is at most twice its time.
    norvane::bench::RatioReporter reporter("BM_RawSqlite", "BM_Bind", "binding / raw SQLite API", 2.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(benchFolder());
    return 0;
}
