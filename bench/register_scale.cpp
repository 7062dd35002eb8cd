// Cost of the everyday reads and writes against the size of the register: the same work on a small register
// (100 devices) and a large one (100,000 devices, 1,000,000 events, 50,000 memberships), medians taken in one
// run, large/small printed per measurement (target at most 1.5).
//
// Both registers hold the same 500-member assembly besides their background devices, so a measurement on
// the assembly does the same work in both. To add a measurement, write a body that takes the state and the
// register and pass it to addScalePair in main().
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/assembly_queries.h"
#include "domain/operations.h"
#include "interleaved.h"
#include "raw_statement.h"

namespace {

using namespace norvane;
using bench::exec;
using bench::Statement;

struct RegisterSize {
    const char* name;
    int devices;
    int events;
    int memberships;
};

constexpr RegisterSize smallSize{"small", 100, 1000, 50};
constexpr RegisterSize largeSize{"large", 100000, 1000000, 50000};

// The assembly: one parent holding 50 units, each unit holding 9 modules (500 members on two levels).
constexpr int assemblyUnits = 50;
constexpr int modulesPerUnit = 9;
constexpr int eventsPerAssemblyDevice = 3;

struct Register {
    std::filesystem::path file;
    std::unique_ptr<AppDatabase> db;
    // Background devices first, then the assembly's devices (parent, units, modules).
    std::vector<std::string> deviceIds;
    std::string assemblyId;
    std::vector<std::string> unitIds;
    std::vector<std::string> moduleIds;
    // A day at whose end every member of the assembly stands.
    CalendarDay standingDay = std::chrono::year{2024} / 6 / 30;
};

std::int64_t dayAt(int year, unsigned month, unsigned day) {
    return toUnixSeconds(makeUtcInstant(year, month, day));
}

// Fills a fresh register through the raw API (the indexes are already in place, as in a used file).
// The assembly goes in halfway through the background, as a register grows around it.
std::unique_ptr<Register> buildRegister(const RegisterSize& size) {
    auto reg = std::make_unique<Register>();
    const auto folder =
        std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    reg->file = folder / (std::string(size.name) + ".sqlite");
    std::filesystem::remove(reg->file);
    reg->db = std::make_unique<AppDatabase>(reg->file);
    reg->db->open();
    sqlite3* db = reg->db->connection().rawHandle();

    Statement device(db,
                     "INSERT INTO devices (id, display_name, display_name_normalized, technical_status, "
                     "manufactured_year) VALUES (?, ?, ?, ?, ?)");
    Statement identifier(
        db,
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized, is_primary, "
        "valid_from) VALUES (?, ?, ?, ?, 1, ?)");
    Statement event(
        db,
        "INSERT INTO device_events (id, device_id, event_type, title, occurred_at, "
        "occurred_date_precision, recorded_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'confirmed')");
    Statement membership(
        db,
        "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, installed_at, "
        "installed_date_precision, removed_at, removed_date_precision) VALUES (?, ?, ?, ?, ?, ?, ?)");

    static const char* const eventTypes[] = {"note", "fault", "repair", "test"};
    static const char* const statuses[] = {"serviceable", "faulty", "unknown"};
    int deviceNumber = 0;
    const auto addDevice = [&](const std::string& prefix) {
        const std::string id = newUuid();
        const std::string name = prefix + " " + std::to_string(deviceNumber);
        const std::string code = "Н-" + std::to_string(deviceNumber);
        device.text(1, id)
            .text(2, name)
            .text(3, normalizeName(name))
            .text(4, statuses[deviceNumber % 3])
            .integer(5, 1990 + deviceNumber % 30)
            .run();
        identifier.text(1, newUuid())
            .text(2, id)
            .text(3, code)
            .text(4, normalizeCode(code))
            .integer(5, dayAt(2020, 1, 1))
            .run();
        ++deviceNumber;
        reg->deviceIds.push_back(id);
        return id;
    };
    const auto addEvents = [&](const std::string& deviceId, int count, int seed) {
        for (int i = 0; i < count; ++i) {
            const std::int64_t at = dayAt(2015, 1, 1) + std::int64_t(seed + i * 7919) % (3600LL * 24 * 3000);
            event.text(1, newUuid())
                .text(2, deviceId)
                .text(3, eventTypes[(seed + i) % 4])
                .text(4, "Запись " + std::to_string(i))
                .integer(5, at)
                .text(6, i % 5 == 0 ? "month" : "exact")
                .integer(7, at + 60)
                .run();
        }
    };
    const auto addMembership = [&](const std::string& parent, const std::string& child,
                                   std::int64_t installedAt, const char* precision,
                                   std::optional<std::int64_t> removedAt) {
        membership.text(1, newUuid())
            .text(2, parent)
            .text(3, child)
            .integer(4, installedAt)
            .text(5, precision);
        if (removedAt)
            membership.integer(6, *removedAt).text(7, "exact");
        else
            membership.text(7, "unknown");
        membership.run();
    };
    const auto addAssembly = [&] {
        reg->assemblyId = addDevice("Стойка");
        addEvents(reg->assemblyId, eventsPerAssemblyDevice, 1);
        for (int u = 0; u < assemblyUnits; ++u) {
            const std::string unit = addDevice("Блок");
            reg->unitIds.push_back(unit);
            addEvents(unit, eventsPerAssemblyDevice, u);
            addMembership(reg->assemblyId, unit, dayAt(2024, 1, 1 + u % 28), "day", std::nullopt);
            for (int m = 0; m < modulesPerUnit; ++m) {
                const std::string module = addDevice("Модуль");
                reg->moduleIds.push_back(module);
                addEvents(module, eventsPerAssemblyDevice, u * 10 + m);
                addMembership(unit, module, dayAt(2024, 2, 1 + m) + 3600 * 10, "exact", std::nullopt);
            }
        }
    };

    exec(db, "BEGIN IMMEDIATE");
    const int eventsPerDevice = size.events / size.devices;
    const int half = size.devices / 2;
    std::vector<std::string> background;
    for (int i = 0; i < size.devices; ++i) {
        if (i == half) addAssembly();
        background.push_back(addDevice("Насос ЦНС"));
        addEvents(background.back(), eventsPerDevice, i);
    }
    // Background assemblies of ten children each; every fourth membership has ended.
    for (int i = 0; i < size.memberships; ++i) {
        const std::string& child = background[i];
        const std::string& parent = background[size.memberships + i / 10 % (size.devices - size.memberships)];
        const bool byMonth = i % 3 == 0;
        const std::int64_t installed = dayAt(2018 + i % 6, 1 + i % 12, byMonth ? 1 : 1 + i % 28);
        addMembership(parent, child, installed, byMonth ? "month" : "day",
                      i % 4 == 0 ? std::optional<std::int64_t>(installed + 3600LL * 24 * 200) : std::nullopt);
    }
    exec(db, "COMMIT");
    exec(db, "ANALYZE");
    return reg;
}

Register& registerOf(const RegisterSize& size) {
    static std::map<std::string, std::unique_ptr<Register>> built;
    auto& slot = built[size.name];
    if (!slot) slot = buildRegister(size);
    return *slot;
}

using ScaleBody = std::function<void(benchmark::State&, Register&)>;

// Registers "<name>/small" and "<name>/large"; the reporter prints the ratio of their medians.
void addScalePair(const std::string& name, const ScaleBody& body) {
    for (const RegisterSize* size : {&smallSize, &largeSize}) {
        benchmark::RegisterBenchmark(
            (name + "/" + size->name).c_str(),
            [body, size](benchmark::State& state) { body(state, registerOf(*size)); })
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(21)
            ->ReportAggregatesOnly(true);
    }
}

// Page visits of SQLite's cache per iteration: they, not the row counts, grow with the register.
class PageCounter {
  public:
    explicit PageCounter(Register& reg) : handle_(reg.db->connection().rawHandle()) { read(); }
    void report(benchmark::State& state) {
        const auto [hits, misses] = read();
        state.counters["page_hits"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
        state.counters["page_misses"] =
            benchmark::Counter(double(misses), benchmark::Counter::kAvgIterations);
    }

  private:
    std::pair<int, int> read() {
        int hits = 0, misses = 0, highwater = 0;
        sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_HIT, &hits, &highwater, 1);
        sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highwater, 1);
        return {hits, misses};
    }
    sqlite3* handle_;
};

void compositionOnDay(benchmark::State& state, Register& reg) {
    AppDatabase& db = *reg.db;
    size_t entries = 0;
    PageCounter pages(reg);
    for (auto _ : state) {
        const auto composition = AssemblyQueries(db).compositionOnDay(reg.assemblyId, reg.standingDay);
        entries = composition.size();
        benchmark::DoNotOptimize(composition.data());
    }
    pages.report(state);
    if (entries != size_t(assemblyUnits * (1 + modulesPerUnit)))
        state.SkipWithError("wrong composition size");
}

// A background device in the middle of the register: the operations below touch its rows only.
const std::string& operatedDevice(Register& reg) { return reg.deviceIds[reg.deviceIds.size() / 2 + 1]; }

// A plain note: one event, its audit record and one outbox row in one transaction.
void addEntry(benchmark::State& state, Register& reg) {
    const std::string& deviceId = operatedDevice(reg);
    int number = 0;
    for (auto _ : state) {
        Operations ops(*reg.db);
        const auto event = ops.addEntry(deviceId, newUuid(), false, QuickEntryKind::note, std::nullopt,
                                        "Осмотр " + std::to_string(++number));
        benchmark::DoNotOptimize(event.id.data());
    }
}

// A notes edit that always differs from the stored card: the device row, its audit record, one outbox row.
void updateDevice(benchmark::State& state, Register& reg) {
    const std::string& deviceId = operatedDevice(reg);
    const Device stored = *AssemblyQueries(*reg.db).device(deviceId);
    DeviceEdit edit{stored.displayName,
                    stored.deviceTypeId,
                    stored.currentLocationId,
                    ManufacturedDate::of(stored),
                    stored.technicalStatus,
                    "",
                    stored.individualRestrictions.value_or("")};
    int number = 0;
    for (auto _ : state) {
        edit.notes = "Проверено " + std::to_string(++number);
        const Device changed = Operations(*reg.db).updateDevice(deviceId, edit);
        benchmark::DoNotOptimize(changed.version);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.aggregate_name != "median") continue;
            const std::string& name = run.run_name.function_name;
            const auto slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            medians_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, bySize] : medians_) {
            const auto small = bySize.find("small");
            const auto large = bySize.find("large");
            if (small == bySize.end() || large == bySize.end() || small->second <= 0) continue;
            std::printf("%s: median small %.1f us, large %.1f us, large/small %.3f (target at most 1.5)\n",
                        name.c_str(), small->second, large->second, large->second / small->second);
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    addScalePair("BM_CompositionOnDay", compositionOnDay);
    addScalePair("BM_AddEntry", addEntry);
    addScalePair("BM_UpdateDevice", updateDevice);

    if (!norvane::bench::initializeInterleaved(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid())), ignored);
    return 0;
}
