#pragma once

// What the benchmarks against the raw SQLite C API share: the folder they run in, a fresh database file per
// run, the peak resident memory, and the baseline's runs themselves.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "data/app_database.h"
#include "register_slices.h"

namespace norvane::bench {

// One folder per process, removed at the end of main.
inline std::filesystem::path benchFolder() {
    return std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
}

// "norvane.sqlite" in an emptied folder of its own, so no file of an earlier run is left beside it.
inline std::filesystem::path freshFile(const char* name) {
    const auto folder = benchFolder() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder / "norvane.sqlite";
}

// The peak resident memory since the last reset, in MiB.
inline void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}
inline double peakMemoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Calls `body(slice, first)` for every slice of the register, each made and freed with the clock paused.
template <class Body>
void forEachSlice(benchmark::State& state, Body body) {
    std::optional<Slice> slice;
    for (int first = 0; first < devicesTotal; first += sliceDevices) {
        state.PauseTiming();
        slice.reset();
        slice.emplace(makeSlice(first));
        state.ResumeTiming();
        body(*slice, first);
    }
    state.PauseTiming();
    slice.reset();
    state.ResumeTiming();
}

// The baseline's runs: every slice of the register inserted by `insert(db, inserter, slice, first)` into a
// fresh database with the application's schema, in one transaction unless `insert` commits and begins anew.
template <class Insert>
void rawInsertRuns(benchmark::State& state, Insert insert, bool peakMemory = false) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto file = freshFile("raw");
        {
            AppDatabase schema(file);
            schema.open();
        }
        sqlite3* db = openRaw(file);
        if (peakMemory) resetPeakMemory();
        state.ResumeTiming();
        {
            RawInserter inserter(db);
            exec(db, "BEGIN IMMEDIATE");
            forEachSlice(state, [&](const Slice& slice, int first) { insert(db, inserter, slice, first); });
            exec(db, "COMMIT TRANSACTION");
        }
        state.PauseTiming();
        if (peakMemory) state.counters["peak_rss_MiB"] = peakMemoryMiB();
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

}  // namespace norvane::bench
