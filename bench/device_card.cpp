// The device card on a copy of the generated register (generated_register.h) in which one device, a child of
// the assembly with the largest subtree, has 10,000 events spread over the whole events table (every
// hundredth row, so that they lie on as many pages as the history of a device used for years) and three
// files on its entries: the card of that device, of a device with about 100 events, and of that assembly,
// whose history gathers its children's and grandchildren's entries. Each is every read of a complete load,
// the first history page of 100 entries included, as the card runs them, against S (read_baseline.h) in the
// same run. Beside them: a change of the history filter on the longest card (one type; a year's range), and
// the resident memory the longest card holds above what the process held after a search.
//
// Targets: opening the longest card at most 5 S, a filter change on it at most 2 S, its resident memory at
// most 150 MiB above the memory after a search.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "data/app_database.h"
#include "domain/register.h"
#include "generated_register.h"
#include "interleaved.h"
#include "ratio_reporter.h"
#include "raw_baseline.h"
#include "read_baseline.h"
#include "ui/card/device_card_state.h"

namespace {

using namespace norvane;
using namespace norvane::bench::generated;

struct Fixture {
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<Register> reg;
    std::string longest;
    std::int64_t longestEvents = 0;
    std::string hundred;
    std::string assembly;
    Device longestDevice;
};

std::string idOf(AppDatabase& db, const std::string& sql) {
    const auto row = db.selectFirst(sql);
    return row ? row->text("id").value_or("") : std::string();
}

// Gives the device every hundredth event of the register and three files on its entries.
void lengthenHistory(AppDatabase& db, const std::string& deviceId) {
    sqlite3* raw = db.connection().rawHandle();
    bench::exec(raw, "BEGIN IMMEDIATE");
    bench::Statement take(raw, "UPDATE device_events SET device_id = ? WHERE rowid % 100 = 7");
    take.text(1, deviceId).run();
    bench::Statement blob(raw,
                          "INSERT INTO file_blobs (id, sha256, size_bytes, mime_type, original_filename, "
                          "created_at, availability_status) VALUES (?, ?, 1000, 'image/jpeg', ?, ?, "
                          "'metadata_only')");
    bench::Statement link(
        raw,
        "INSERT INTO attachment_links (id, blob_id, event_id, created_at) SELECT ?, ?, id, ? "
        "FROM device_events WHERE device_id = ? ORDER BY rowid LIMIT 1 OFFSET ?");
    for (int i = 0; i < 3; ++i) {
        const std::string blobId = newUuid();
        blob.text(1, blobId)
            .text(2, std::string(63, 'a') + char('0' + i))
            .text(3, "фото " + std::to_string(i) + ".jpg")
            .integer(4, kNow - 86400 * i)
            .run();
        link.text(1, newUuid())
            .text(2, blobId)
            .integer(3, kNow - 86400 * i)
            .text(4, deviceId)
            .integer(5, 3000 * i);
        link.run();
    }
    bench::exec(raw, "COMMIT");
}

Fixture& fixture() {
    static std::unique_ptr<Fixture> built;
    if (built) return *built;
    built = std::make_unique<Fixture>();
    const auto file = bench::freshFile("card");
    std::filesystem::copy_file(registerFile(), file, std::filesystem::copy_options::overwrite_existing);
    built->db = std::make_unique<AppDatabase>(file);
    built->db->open();
    AppDatabase& db = *built->db;
    built->assembly = picksOf(db).largestAssembly;
    built->longest =
        idOf(db, "SELECT child_device_id AS id FROM assembly_memberships WHERE parent_device_id = '" +
                     built->assembly +
                     "' AND is_verified = 1 AND removed_at IS NULL ORDER BY rowid "
                     "LIMIT 1");
    lengthenHistory(db, built->longest);
    built->longestEvents =
        db.selectFirst("SELECT count(*) AS n FROM device_events WHERE device_id = ?", params(built->longest))
            ->integer("n")
            .value_or(0);
    built->hundred =
        idOf(db,
             "SELECT device_id AS id FROM device_events GROUP BY device_id ORDER BY abs(count(*) - "
             "100), device_id LIMIT 1");
    // As a running application has them after its first search.
    db.connection().hold([&] {
        while (db.derived().buildStep()) {
        }
    });
    built->reg = std::make_unique<Register>(db);
    built->longestDevice = *built->reg->operations().findDevice(built->longest);
    return *built;
}

CardContent openCard(const std::string& id) {
    Fixture& f = fixture();
    DeviceCardState card(id);
    const CardLoad load = card.load();
    return f.db->connection().hold([&] { return readCard(*f.reg, load); });
}

void registerCard(const char* name, std::string Fixture::*id) {
    benchmark::RegisterBenchmark(name,
                                 [id](benchmark::State& state) {
                                     std::size_t entries = 0;
                                     for (auto _ : state) {
                                         const CardContent content = openCard(fixture().*id);
                                         entries = content.history.entries.size();
                                         benchmark::DoNotOptimize(content);
                                     }
                                     state.counters["history"] = double(entries);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
}

// Each pass the other of two filters, as a chip tapped after another or a range picked after another.
void registerFilterChange(const char* name, HistoryFilter first, HistoryFilter second) {
    benchmark::RegisterBenchmark(
        name,
        [first, second](benchmark::State& state) {
            Fixture& f = fixture();
            const std::set<Relation> relations = {Relation::own, Relation::child, Relation::parent};
            // The card as it stands once its first load has answered.
            const CardContent opened = openCard(f.longest);
            bool flip = false;
            std::size_t entries = 0;
            for (auto _ : state) {
                flip = !flip;
                // With what the card keeps of its first load, as the card hands it over.
                HistoryPage page = f.db->connection().hold([&] {
                    return readHistory(*f.reg, f.longestDevice, relations, flip ? first : second,
                                       opened.history.outline);
                });
                entries = page.entries.size();
                benchmark::DoNotOptimize(page);
            }
            benchmark::DoNotOptimize(opened);
            state.counters["history"] = double(entries);
        })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
}

CalendarDay day(int year, unsigned month, unsigned dayOfMonth) {
    return CalendarDay{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{dayOfMonth}};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"})) return 1;
    Fixture& f = fixture();

    // The memory: after a search of the home page, then with the longest card's content held.
    benchmark::DoNotOptimize(f.reg->devices().search("нас", 100));
    const double afterSearch = bench::residentMiB();
    double withCard = 0;
    {
        const CardContent content = openCard(f.longest);
        withCard = bench::residentMiB();
        benchmark::DoNotOptimize(content);
    }

    bench::registerPassOverDevices(*f.db, 9);
    registerCard("open card, most events", &Fixture::longest);
    registerCard("open card, about 100 events", &Fixture::hundred);
    registerCard("open card, largest assembly", &Fixture::assembly);
    // The two reads of a card that grow with its history, each alone.
    benchmark::RegisterBenchmark("files of the longest card",
                                 [&f](benchmark::State& state) {
                                     for (auto _ : state)
                                         benchmark::DoNotOptimize(f.reg->attachments().ofDevice(f.longest));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(
        "history of the longest card",
        [&f](benchmark::State& state) {
            const std::set<Relation> all = {Relation::own, Relation::child, Relation::parent};
            for (auto _ : state) benchmark::DoNotOptimize(readHistory(*f.reg, f.longestDevice, all, {}));
        })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
    registerFilterChange("filter change, one type", HistoryFilter({"fault"}, std::nullopt, std::nullopt),
                         HistoryFilter({"repair"}, std::nullopt, std::nullopt));
    registerFilterChange("filter change, a year's range",
                         HistoryFilter({}, day(2025, 1, 1), day(2025, 12, 31)),
                         HistoryFilter({}, day(2024, 1, 1), day(2024, 12, 31)));
    const std::string s = bench::passOverDevicesName;
    bench::RatioReporter reporter({{s, "open card, most events", "opening the longest card / S", 5},
                                   {s, "open card, about 100 events", "opening a card of about 100 / S", 0},
                                   {s, "open card, largest assembly", "opening the largest assembly / S", 0},
                                   {s, "files of the longest card", "its files section / S", 0},
                                   {s, "history of the longest card", "its history's first read / S", 0},
                                   {s, "filter change, one type", "a filter change, one type / S", 2},
                                   {s, "filter change, a year's range", "a filter change, a year / S", 2}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("longest card: %lld events of its own; the register: %s\n",
                static_cast<long long>(f.longestEvents), registerShape(*f.db).c_str());
    std::printf(
        "resident memory: %.0f MiB after a search, %.0f MiB with the longest card open: %.0f MiB above "
        "(target "
        "at most 150)\n",
        afterSearch, withCard, withCard - afterSearch);
    bench::printLoad();
    f.reg.reset();
    f.db.reset();
    std::filesystem::remove_all(bench::benchFolder());
    return 0;
}
