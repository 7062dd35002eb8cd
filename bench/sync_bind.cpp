// Binding an empty database from the server's snapshot of the benchmark register (100,000 devices with an
// identifier each, 1,000,000 events, 50,000 memberships), served from a file over loopback, against inserting
// the same kind and number of rows with the raw SQLite C API. The snapshot is written before the runs; the
// binding's time includes receiving it. Reports rows per second and the peak resident memory of each run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/app_database.h"
#include "data/file_store.h"
#include "memory_store.h"
#include "platform/protected_store.h"
#include "ratio_reporter.h"
#include "register_slices.h"
#include "support/http_server.h"
#include "sync/api_client.h"
#include "sync/file_transfer.h"
#include "sync/sync_engine.h"

namespace {

using namespace norvane;
using namespace norvane::bench;

constexpr std::int64_t rowsTotal =
    std::int64_t{devicesTotal} * (2 + eventsPerDevice) + std::int64_t{devicesTotal} / 2;

std::filesystem::path benchFolder() {
    return std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
}

std::filesystem::path freshFile(const char* name) {
    const auto folder = benchFolder() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder / "norvane.sqlite";
}

// The peak resident memory since the last reset, in MiB.
void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}
double peakMemoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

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
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("raw");
        {
            AppDatabase schema(file);
            schema.open();
        }
        sqlite3* db = openRaw(file);
        resetPeakMemory();
        state.ResumeTiming();
        {
            RawInserter inserter(db);
            exec(db, "BEGIN IMMEDIATE");
            for (int first = 0; first < devicesTotal; first += sliceDevices) {
                state.PauseTiming();
                const Slice slice = makeSlice(first);
                state.ResumeTiming();
                inserter.insert(slice, first);
            }
            exec(db, "COMMIT TRANSACTION");
        }
        state.PauseTiming();
        state.counters["peak_rss_MiB"] = peakMemoryMiB();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(rowsTotal), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Bind(benchmark::State& state) {
    SnapshotServer server(snapshotFile());
    auto store = std::make_shared<bench::MemoryStore>();
    const SecureTokenStore tokens("norvane.tokens.bench", store);
    tokens.write(Tokens{"access", "refresh", systemNow() + std::chrono::hours(1),
                        systemNow() + std::chrono::hours(2)});
    ApiClient api(server.url(), "bench", "linux/0.1.0+0/stage", tokens);
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("bind");
        auto db = std::make_unique<AppDatabase>(file);
        db->open();
        FileStore fileStore(*db, file.parent_path());
        FileTransfer files(*db, api, fileStore);
        SyncEngine engine(api, file.parent_path() / "backups", *db, files);
        SyncReport report;
        resetPeakMemory();
        state.ResumeTiming();
        engine.bind(report);
        state.PauseTiming();
        state.counters["peak_rss_MiB"] = peakMemoryMiB();
        if (db->counts()[4].second != std::int64_t{devicesTotal} * eventsPerDevice || report.held != 0) {
            state.SkipWithError("the binding did not store every row");
        }
        db.reset();
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(rowsTotal), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Bind)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    snapshotFile() = writeSnapshot();
    std::printf("snapshot: %.1f MiB\n", double(std::filesystem::file_size(snapshotFile())) / (1 << 20));
    // Binding at least half the raw rate is at most twice its time.
    norvane::bench::RatioReporter reporter("BM_RawSqlite", "BM_Bind", "binding / raw SQLite API", 2.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(benchFolder());
    return 0;
}
