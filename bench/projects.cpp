// The project list and the project page on the generated register of 100,000 devices (1,000,000 events,
// 50,000 memberships), with 200 projects of 5 orders each. The largest order links 600 devices: 400 that
// hold a child each and the 200 children of half of them, which stand inside their linked parents and so
// are no roots. The derived tables are built first, as the application's start builds them. Measured against
// S (read_baseline.h) in the same run.
//
// Targets: the list with an empty text, and the page of the largest order (the roots of its tree with their
// child marks, its links, its parent), each at most 4 S.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/register.h"
#include "interleaved.h"
#include "ratio_reporter.h"
#include "raw_baseline.h"
#include "read_baseline.h"
#include "ui/projects/project_state.h"

namespace {

using namespace norvane;
using bench::exec;
using bench::Statement;

constexpr int projectCount = 200;
constexpr int ordersPerProject = 5;
constexpr int linksPerOrder = 20;
constexpr int largestParents = 400;
constexpr int largestChildren = 200;

struct Fixture {
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<Register> reg;
    std::string largestOrder;
};

Fixture& fixture() {
    static std::unique_ptr<Fixture> built;
    if (built) return *built;
    built = std::make_unique<Fixture>();
    const auto file = bench::freshFile("projects");
    {
        AppDatabase schema(file);
        schema.open();
    }
    sqlite3* raw = bench::openRaw(file);
    std::vector<std::string> deviceIds;
    {
        bench::RawInserter inserter(raw);
        exec(raw, "BEGIN IMMEDIATE");
        for (int first = 0; first < bench::devicesTotal; first += bench::sliceDevices) {
            const bench::Slice slice = bench::makeSlice(first);
            inserter.insert(slice, first);
            deviceIds.insert(deviceIds.end(), slice.deviceIds.begin(), slice.deviceIds.end());
        }
        Statement project(
            raw,
            "INSERT INTO projects (id, name, name_normalized, code, code_normalized, parent_id, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        Statement link(
            raw,
            "INSERT INTO project_device_links (id, project_id, device_id, linked_from, created_at) "
            "VALUES (?, ?, ?, ?, ?)");
        const std::int64_t at = bench::validFrom();
        // Devices 2k hold device 2k + 1 (register_slices.h); links go to devices far from each other.
        std::size_t next = 0;
        const auto linkTo = [&](const std::string& projectId, const std::string& deviceId) {
            link.text(1, newUuid()).text(2, projectId).text(3, deviceId).integer(4, at).integer(5, at).run();
        };
        for (int p = 0; p < projectCount; ++p) {
            const std::string projectId = newUuid();
            const std::string name = "Направление " + std::to_string(p);
            const std::string code = "П-" + std::to_string(p);
            project.text(1, projectId)
                .text(2, name)
                .text(3, normalizeName(name))
                .text(4, code)
                .text(5, normalizeName(code))
                .null(6)
                .integer(7, at)
                .run();
            for (int o = 0; o < ordersPerProject; ++o) {
                const std::string orderId = newUuid();
                const std::string orderName = "Заказ " + std::to_string(p) + "-" + std::to_string(o);
                project.text(1, orderId)
                    .text(2, orderName)
                    .text(3, normalizeName(orderName))
                    .null(4)
                    .null(5)
                    .text(6, projectId)
                    .integer(7, at)
                    .run();
                if (p == 0 && o == 0) {
                    built->largestOrder = orderId;
                    for (int k = 0; k < largestParents; ++k) {
                        const std::size_t parent = 2 * (next++);
                        linkTo(orderId, deviceIds[parent]);
                        if (k < largestChildren) linkTo(orderId, deviceIds[parent + 1]);
                    }
                    continue;
                }
                for (int k = 0; k < linksPerOrder; ++k) linkTo(orderId, deviceIds[2 * (next++)]);
            }
        }
        exec(raw, "COMMIT");
        exec(raw, "ANALYZE");
    }
    sqlite3_close(raw);
    built->db = std::make_unique<AppDatabase>(file);
    built->db->open();
    // As a running application has them after its start, before any project page can be opened.
    built->db->connection().hold([&] {
        while (built->db->derived().buildStep()) {
        }
    });
    built->reg = std::make_unique<Register>(*built->db);
    return *built;
}

void projectList(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto groups = f.reg->projects().groups("", false);
        benchmark::DoNotOptimize(groups.data());
        if (groups.size() != std::size_t(projectCount)) state.SkipWithError("wrong project count");
    }
}

void largestOrderPage(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const ProjectLoad load = readProjectPage(*f.reg, f.largestOrder);
        benchmark::DoNotOptimize(load.roots.data());
        if (load.roots.size() != std::size_t(largestParents) ||
            load.links.size() != std::size_t(largestParents + largestChildren))
            state.SkipWithError("wrong tree");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"})) return 1;
    fixture();
    bench::registerPassOverDevices(*fixture().db, 15);
    for (const auto& [name, body] :
         {std::pair{"projectList", &projectList}, std::pair{"largestOrderPage", &largestOrderPage}}) {
        benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMillisecond)->Repetitions(15);
    }
    bench::RatioReporter reporter(
        {{bench::passOverDevicesName, "projectList", "project list, empty text / S", 4},
         {bench::passOverDevicesName, "largestOrderPage", "page of the largest order / S", 4}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::printLoad();
    std::filesystem::remove_all(bench::benchFolder());
    return 0;
}
