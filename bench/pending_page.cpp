// The pending-work page's read on a copy of the generated register (generated_register.h) with 10,000
// pending operations: the register's 1,000 unconfirmed device changes and 9,000 more of every kind that
// names devices, projects or links (replacements, assignments, journal entries, code changes, project
// changes), besides 12 drafts of devices. Measured against S (read_baseline.h) in the same run, beside the
// number of statements the read runs, which must not grow with the number of operations. The derived
// builds run to their end first, as the application has them long before the page is opened from the
// synchronisation screen: the devices' names then come from the search's index in memory.
//
// Target: the read at most 4 S.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/app_database.h"
#include "data/file_store.h"
#include "generated_register.h"
#include "interleaved.h"
#include "ratio_reporter.h"
#include "raw_baseline.h"
#include "read_baseline.h"
#include "sync/pending_work.h"

namespace {

using namespace norvane;
using namespace norvane::bench::generated;
using bench::Statement;

constexpr int addedOperations = 9000;
constexpr int draftCount = 12;

std::vector<std::string> idsOf(AppDatabase& db, const std::string& sql) {
    std::vector<std::string> ids;
    for (const auto& row : db.select(sql)) ids.push_back(row.text("id").value_or(""));
    return ids;
}

// Adds the operations and drafts through the raw API, in one transaction.
void addPendingWork(AppDatabase& db) {
    const auto devices = idsOf(db, "SELECT id FROM devices ORDER BY rowid");
    const auto projects = idsOf(db, "SELECT id FROM projects ORDER BY rowid");
    const auto links = idsOf(db, "SELECT id FROM project_device_links ORDER BY rowid");
    sqlite3* raw = db.connection().rawHandle();
    std::mt19937 random(41);
    const auto any = [&](const std::vector<std::string>& ids) {
        return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)];
    };
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    bench::exec(raw, "BEGIN IMMEDIATE");
    Statement row(raw,
                  "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status, entity_ids) "
                  "VALUES (?, ?, ?, ?, ?, 'pending', ?)");
    for (int i = 0; i < addedOperations; ++i) {
        std::string kind;
        std::string payload;
        const std::string device = any(devices);
        switch (i % 9) {
            case 0:
                kind = "replace";
                payload = "{\"parent_device_id\":" + quoted(any(devices)) +
                          ",\"old_child_device_id\":" + quoted(device) +
                          ",\"new_child_device_id\":" + quoted(any(devices)) + "}";
                break;
            case 1:
                kind = "assign_to_project";
                payload = "{\"link_id\":" + quoted(any(links)) + ",\"project_id\":" + quoted(any(projects)) +
                          ",\"device_id\":" + quoted(device) + "}";
                break;
            case 2:
                kind = "unassign_from_project";
                payload = "{\"link_id\":" + quoted(any(links)) + "}";
                break;
            case 3:
                kind = "update_project";
                payload = "{\"project_id\":" + quoted(any(projects)) + ",\"name\":\"Проект\"}";
                break;
            case 4:
                kind = "device_event";
                payload = "{\"device_id\":" + quoted(device) +
                          ",\"status_change\":{\"old\":\"serviceable\",\"new\":\"faulty\"}}";
                break;
            case 5:
                kind = "change_code";
                payload =
                    "{\"device_id\":" + quoted(device) + ",\"old_code\":\"10.00001\",\"new_code\":\"10.2\"}";
                break;
            case 6:
                kind = "install";
                payload = "{\"parent_device_id\":" + quoted(any(devices)) +
                          ",\"child_device_id\":" + quoted(device) + "}";
                break;
            case 7:
                kind = "create_project";
                payload = "{\"name\":\"Новый проект\"}";
                break;
            default:
                kind = "update_device";
                payload = "{\"device_id\":" + quoted(device) +
                          ",\"changes\":{\"notes\":\"x\",\"manufactured_year\":2001}}";
                break;
        }
        row.text(1, newUuid())
            .text(2, newUuid())
            .text(3, kind)
            .text(4, payload)
            .integer(5, kNow - 86400LL * 30 + i * 60)
            .text(6, "[" + quoted(device) + "]")
            .run();
    }
    Statement draft(raw,
                    "INSERT INTO drafts (id, device_id, kind, payload, created_at, updated_at) VALUES (?, ?, "
                    "'quick_entry', '{}', ?, ?)");
    for (int i = 0; i < draftCount; ++i)
        draft.text(1, newUuid())
            .text(2, any(devices))
            .integer(3, kNow - i * 600)
            .integer(4, kNow - i * 60)
            .run();
    bench::exec(raw, "COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"})) return 1;
    const auto file = bench::freshFile("pending");
    std::filesystem::copy_file(registerFile(), file, std::filesystem::copy_options::overwrite_existing);
    auto db = std::make_unique<AppDatabase>(file);
    db->open();
    addPendingWork(*db);
    // As a running application has them after its first search.
    db->connection().hold([&] {
        while (db->derived().buildStep()) {
        }
    });
    // The page reads no files; the file store is only for deleting drafts.
    FileStore files(*db, file.parent_path());
    PendingWork work(*db, files);
    std::size_t operations = 0;
    int statements = 0;
    {
        const bench::StatementCounter counter(*db);
        operations = work.load().state.operations.size();
        statements = counter.count();
    }

    bench::registerPassOverDevices(*db, 15);
    benchmark::RegisterBenchmark("pending page",
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) benchmark::DoNotOptimize(work.load());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(15)
        ->ReportAggregatesOnly(true);
    bench::RatioReporter reporter(bench::passOverDevicesName, "pending page", "the pending page's read / S",
                                  4);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("pending operations: %zu, statements of one read: %d\n", operations, statements);
    bench::printLoad();
    db.reset();
    std::filesystem::remove_all(bench::benchFolder());
    return 0;
}
