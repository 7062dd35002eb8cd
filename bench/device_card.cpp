// The device card on a register of 100,000 devices (ten events each, 1,000,000 in all; 400 assemblies of
// five children; one large assembly of 40 children with five children each). The card shown is the top of
// that largest assembly, which also has the longest history (600 entries of its own, besides what its
// children and grandchildren record). Measured against one pass over the devices (every id and name read
// through the raw SQLite API) in the same run:
//
// - opening the card: every read of a complete load, the first history page of 100 entries included, at most
//   10 times the pass;
// - a change of the history filter (one type): the history's three reads, at most 3 times the pass.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>
#include <string>

#include "data/app_database.h"
#include "data/derived_tables.h"
#include "data/identifiers.h"
#include "domain/register.h"
#include "interleaved.h"
#include "ratio_reporter.h"
#include "raw_statement.h"
#include "ui/card/device_card_state.h"

namespace {

using namespace norvane;
using bench::exec;
using bench::Statement;

constexpr int devicesTotal = 100000;
constexpr int eventsPerDevice = 10;
constexpr int smallAssemblies = 400;
constexpr int smallChildren = 5;
constexpr int largeChildren = 40;
constexpr int largeGrandchildren = 5;
constexpr int topEvents = 600;

std::int64_t dayAt(int year, unsigned month, unsigned day) {
    return toUnixSeconds(makeUtcInstant(year, month, day));
}

struct Fixture {
    std::filesystem::path folder;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<Register> reg;
    std::string top;
};

Fixture& fixture() {
    static std::unique_ptr<Fixture> built;
    if (built) return *built;
    built = std::make_unique<Fixture>();
    built->folder =
        std::filesystem::temp_directory_path() / ("norvane-bench-card-" + std::to_string(::getpid()));
    std::filesystem::remove_all(built->folder);
    std::filesystem::create_directories(built->folder);
    built->db = std::make_unique<AppDatabase>(built->folder / "norvane.sqlite");
    built->db->open();
    sqlite3* db = built->db->connection().rawHandle();
    Statement device(db,
                     "INSERT INTO devices (id, display_name, display_name_normalized, technical_status, "
                     "manufactured_year) VALUES (?, ?, ?, ?, ?)");
    Statement identifier(db,
                         "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized, "
                         "is_primary, valid_from) VALUES (?, ?, ?, ?, 1, ?)");
    Statement event(db,
                    "INSERT INTO device_events (id, device_id, event_type, title, description, occurred_at, "
                    "occurred_date_precision, recorded_at, status) VALUES (?, ?, ?, ?, ?, ?, 'exact', ?, "
                    "'confirmed')");
    Statement membership(db,
                         "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, "
                         "installed_at, installed_date_precision, removed_date_precision, slot_label) VALUES "
                         "(?, ?, ?, ?, 'day', 'unknown', ?)");
    static const char* const statuses[] = {"serviceable", "faulty", "unknown", "limited"};
    static const char* const eventTypes[] = {"note", "fault", "repair", "test"};
    int number = 0;
    const auto addEvents = [&](const std::string& id, int count) {
        for (int i = 0; i < count; ++i) {
            const std::int64_t at =
                dayAt(2015, 1, 1) + std::int64_t(number * 31 + i * 7919) % (3600LL * 24 * 3000);
            event.text(1, newUuid())
                .text(2, id)
                .text(3, eventTypes[(number + i) % 4])
                .text(4, "Запись " + std::to_string(i))
                .text(5, "Проверка после планового осмотра, замечаний нет")
                .integer(6, at)
                .integer(7, at + 60)
                .run();
        }
    };
    const auto addDevice = [&](const std::string& name, int events) {
        const std::string id = newUuid();
        const std::string code = std::to_string(10 + number % 80) + "." + std::to_string(1000 + number);
        device.text(1, id)
            .text(2, name)
            .text(3, normalizeName(name))
            .text(4, statuses[number % 4])
            .integer(5, 1990 + number % 30)
            .run();
        identifier.text(1, newUuid())
            .text(2, id)
            .text(3, code)
            .text(4, normalizeCode(code))
            .integer(5, dayAt(2020, 1, 1))
            .run();
        addEvents(id, events);
        ++number;
        return id;
    };
    const auto install = [&](const std::string& parent, const std::string& child, int slot) {
        membership.text(1, newUuid())
            .text(2, parent)
            .text(3, child)
            .integer(4, dayAt(2014, 1 + unsigned(slot % 12), 1))
            .text(5, "A" + std::to_string(slot + 1))
            .run();
    };
    exec(db, "BEGIN IMMEDIATE");
    built->top = addDevice("Агрегат сборки", topEvents);
    for (int child = 0; child < largeChildren; ++child) {
        const std::string id = addDevice("Блок сборки " + std::to_string(child), eventsPerDevice);
        install(built->top, id, child);
        for (int grandchild = 0; grandchild < largeGrandchildren; ++grandchild)
            install(id, addDevice("Модуль " + std::to_string(grandchild), eventsPerDevice), grandchild);
    }
    for (int assembly = 0; assembly < smallAssemblies; ++assembly) {
        const std::string id = addDevice("Стойка " + std::to_string(assembly), eventsPerDevice);
        for (int child = 0; child < smallChildren; ++child)
            install(id, addDevice("Насос стойки " + std::to_string(child), eventsPerDevice), child);
    }
    while (number < devicesTotal) addDevice("Насос ЦНС " + std::to_string(number), eventsPerDevice);
    exec(db, "COMMIT");
    exec(db, "ANALYZE");
    // As a running application has them after its first search.
    AppDatabase& app = *built->db;
    app.connection().hold([&] { app.derived().buildSearchTables(); });
    app.connection().hold([&] { app.derived().buildLatestEvent(); });
    app.connection().hold([&] { app.derived().ensureClosure(); });
    built->reg = std::make_unique<Register>(*built->db);
    return *built;
}

void BM_PassOverDevices(benchmark::State& state) {
    sqlite3* db = fixture().db->connection().rawHandle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, display_name FROM devices", -1, &statement, nullptr);
    std::size_t bytes = 0;
    for (auto _ : state) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            bytes += std::size_t(sqlite3_column_bytes(statement, 0)) +
                     std::size_t(sqlite3_column_bytes(statement, 1));
        }
        sqlite3_reset(statement);
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(statement);
}

void BM_OpenCard(benchmark::State& state) {
    Fixture& f = fixture();
    DeviceCardState card(f.top);
    std::size_t entries = 0;
    for (auto _ : state) {
        const CardLoad load = card.load();
        CardContent content = f.db->connection().hold([&] { return readCard(*f.reg, load); });
        entries = content.history.entries.size();
        benchmark::DoNotOptimize(content);
    }
    state.counters["history"] = double(entries);
}

void BM_HistoryFilterChange(benchmark::State& state) {
    Fixture& f = fixture();
    const Device top = *f.reg->operations().findDevice(f.top);
    const std::set<Relation> relations = {Relation::own, Relation::child, Relation::parent};
    bool fault = false;
    std::size_t entries = 0;
    for (auto _ : state) {
        // Each pass another type, as a chip tapped after another.
        fault = !fault;
        const HistoryFilter filter({fault ? "fault" : "repair"}, std::nullopt, std::nullopt);
        HistoryPage page =
            f.db->connection().hold([&] { return readHistory(*f.reg, top, relations, filter); });
        entries = page.entries.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["history"] = double(entries);
}

BENCHMARK(BM_PassOverDevices)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OpenCard)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_HistoryFilterChange)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!norvane::bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"}))
        return 1;
    fixture();
    norvane::bench::RatioReporter reporter(
        {{"BM_PassOverDevices", "BM_OpenCard", "opening the card / one pass over the devices", 10},
         {"BM_PassOverDevices", "BM_HistoryFilterChange",
          "a history filter change / one pass over the devices", 3}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(fixture().folder);
    return 0;
}
