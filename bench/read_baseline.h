#pragma once

// What every benchmark of a read model measures against, defined once: S, one plain pass over the devices
// table inside SQLite, run on the connection the read models use, so that it shares their page cache and
// settings and is taken in the same run, interleaved with them. Beside it, the count of the top-level
// statements one call runs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "data/app_database.h"

namespace norvane::bench {

// The name S is reported under.
inline constexpr const char* passOverDevicesName = "S";

// One pass over every device row: the pattern matches no name, so every row is read and none is returned.
inline void passOverDevices(AppDatabase& db) {
    benchmark::DoNotOptimize(
        db.selectFirst("SELECT count(*) FROM devices WHERE display_name_normalized LIKE '%zzqq%'"));
}

// Registers S under its name with the given repetitions.
inline benchmark::internal::Benchmark* registerPassOverDevices(AppDatabase& db, int repetitions) {
    return benchmark::RegisterBenchmark(passOverDevicesName,
                                        [&db](benchmark::State& state) {
                                            for (auto _ : state) passOverDevices(db);
                                        })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

// Counts the top-level statements run on the connection while it lives: trigger programs ("--" texts), the
// data-version check and the refills of the text table are left out, as they are no part of a call's form.
class StatementCounter {
  public:
    explicit StatementCounter(AppDatabase& db) : handle_(db.connection().rawHandle()) {
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementCounter::onTrace, this);
    }
    ~StatementCounter() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    StatementCounter(const StatementCounter&) = delete;
    StatementCounter& operator=(const StatementCounter&) = delete;

    int count() const { return count_; }

  private:
    static int onTrace(unsigned, void* self, void*, void* text) {
        const std::string sql = static_cast<const char*>(text);
        if (!sql.starts_with("--") && sql != "PRAGMA data_version" &&
            sql.find("temp.text_match SELECT") == std::string::npos && sql != "DELETE FROM temp.text_match")
            ++static_cast<StatementCounter*>(self)->count_;
        return 0;
    }

    sqlite3* handle_;
    int count_ = 0;
};

// The process's resident memory now, in MiB.
inline double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    statm >> size >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The machine's load average over the last minute, printed beside the figures.
inline void printLoad() {
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    std::printf("load average: %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
}

}  // namespace norvane::bench
