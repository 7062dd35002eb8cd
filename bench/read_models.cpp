// The read models of the search screen and the tree picker on a generated register of 100,000 devices
// (1 million events, 50,000 memberships, 50 projects with 151 orders and 5,000 links). Every case prints its
// median as a ratio to two baselines measured in the same run: L, one device read by id, and S, one pass
// over the device names. Beside it, the number of top-level statements one call runs (builds of the derived
// tables and refills of the text table left out).
//
// The register is written once to the temporary folder and reused while its generator version stays.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/integrity_guard.h"
#include "domain/device_queries.h"
#include "domain/node_tree_queries.h"
#include "domain/pending_queries.h"
#include "domain/project_queries.h"
#include "domain/row_info_queries.h"
#include "generated_register.h"
#include "raw_statement.h"
#include "read_baseline.h"

namespace {

using namespace norvane;
using bench::exec;
using bench::Statement;
using namespace bench::generated;

// One row of the printed table. The name is also the key under which the time and the statement
// count are stored, so two cases must not share one.
struct Case {
    std::string name;
    std::function<void()> body;
    char unit;  // 'S' or 'L'
    // A multiple of the baseline named by `unit`. It is printed beside the ratio and compared with
    // nothing, so a slow case does not fail the run.
    double target;
    std::function<void()> before;  // untimed, before each call
};

// Keeps one time per benchmark name while the library runs them, then prints them all against L
// and S. print() has to come after the run, since it reads what ReportRuns stored.
class RatioTable : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The cases are registered with repetitions, so of their aggregates only the median is
            // stored.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            // The time comes in the benchmark's own unit; main registers each case in
            // milliseconds, which the "ms" column and the ratios rely on.
            times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    void print(const std::vector<Case>& cases, const std::map<std::string, int>& statements) const {
        // Both baselines must have been run: at() throws if a benchmark filter leaves out L or S.
        const double l = times_.at("L"), s = times_.at("S");
        std::printf("\nL = %.4f ms, S = %.3f ms\n", l, s);
        std::printf("%-58s %10s %8s %8s %7s %6s\n", "case", "ms", "x S", "x L", "target", "stmts");
        for (const auto& c : cases) {
            const auto found = times_.find(c.name);
            // A case that the filter left out has no time and gets no row.
            if (found == times_.end()) continue;
            const double t = found->second;
            // With S = 4 ms and L = 0.02 ms, a case of 12 ms shows 3.00 x S and 600.0 x L. The
            // count lookup succeeds because main counts every case before the run.
            std::printf("%-58s %10.3f %8.2f %8.1f %5.1f%c %6d\n", c.name.c_str(), t, t / s, t / l, c.target,
                        c.unit, statements.at(c.name));
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

// The order matters: the first search has to precede the builds, the builds precede the cases, and
// the statement counts are taken before anything is timed by the library.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto file = registerFile();

    // Taken after registerFile() returns, so the time spent generating a register is not part of
    // the opening time.
    const auto opening = std::chrono::steady_clock::now();
    AppDatabase db(file);
    db.open();
    const auto opened = std::chrono::steady_clock::now();
    // A fixed instant in place of the system clock keeps the filters on a period, such as the last
    // 30 days, from shifting with the day of the run.
    const Clock clock = [] { return fromUnixSeconds(kNow); };
    DeviceQueries devices(db, clock);
    RowInfoQueries rows(db);
    PendingQueries pending(db);
    IntegrityGuard guard(db);
    NodeTreeQueries tree(db, clock);
    ProjectQueries projects(db);
    const Picks picks = picksOf(db);

    // The first search runs before every build, on the plain forms, as the screen's first answer does; the
    // builds follow it, as the screen starts them.
    const auto first = std::chrono::steady_clock::now();
    devices.search("нас", 100);
    // Takes the earlier instant first and gives fractional milliseconds.
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    // As the screens' warm-up runs them: one step per hold of the connection, so that a search waits for
    // one step at most.
    const auto builds = std::chrono::steady_clock::now();
    double longestStep = 0;
    int steps = 0;
    std::string stepTimes;
    // Calls buildStep until it returns false. The increment also follows that last call, so
    // `steps` is the number of calls, at least 1.
    for (bool more = true; more; ++steps) {
        const auto start = std::chrono::steady_clock::now();
        more = db.connection().hold([&] { return db.derived().buildStep(); });
        // Includes any wait for the connection, as the clock starts before hold().
        const double step = ms(start, std::chrono::steady_clock::now());
        longestStep = std::max(longestStep, step);
        // Appends "name:ms" with the fraction cut off, so a step of 12.9 ms is listed as 12;
        // longestStep keeps the exact value.
        stepTimes += (stepTimes.empty() ? "" : " ") + std::string(db.derived().lastStep()) + ":" +
                     std::to_string(int(step));
    }
    const auto built = std::chrono::steady_clock::now();

    std::mt19937 random(7);
    std::vector<std::string> allIds;
    // A new random sample on each start of the program, drawn here once so that the sorting is not
    // timed as part of L.
    for (const auto& row : db.select("SELECT id FROM devices ORDER BY random() LIMIT 500"))
        allIds.push_back(row.text("id").value_or(""));

    // The step before most cases with a search text, so that each timed call starts without the
    // text state left by the previous one.
    const auto forget = [&] { db.connection().hold([&] { db.derived().forgetText(); }); };
    // Text and filter are captured by value, because the returned function outlives the arguments;
    // the queries object lives in main and is captured by reference.
    const auto page = [&](const std::string& text, const DeviceFilter& filter) {
        return
            [&devices, text, filter] { benchmark::DoNotOptimize(devices.search(text, 100, false, filter)); };
    };
    // The work behind one typed character, timed as a whole: the page, the total, the row details
    // of the devices found, and the two counters. The total follows a search with the same text
    // and filter, the situation that "countMatching after the same search" times alone.
    const auto keystroke = [&](const std::string& text, const DeviceFilter& filter) {
        return [&, text, filter] {
            const auto found = devices.search(text, 100, false, filter);
            benchmark::DoNotOptimize(devices.countMatching(text, false, filter));
            std::vector<std::string> ids;
            for (const auto& summary : found) ids.push_back(summary.device.id);
            benchmark::DoNotOptimize(rows.load(ids));
            benchmark::DoNotOptimize(pending.count());
            benchmark::DoNotOptimize(guard.openIssueCount());
        };
    };
    std::vector<std::string> pageIds;
    for (const auto& summary : devices.search("", 100)) pageIds.push_back(summary.device.id);
    const DeviceFilter noProject{.project = ProjectFilter::noProject};
    const DeviceFilter faultMonth{.lastEventType = std::string("fault"),
                                  .lastEventPeriod = EventPeriod::month};
    // The type with the most devices, to make the type filter match as many rows as a single type
    // can. The name is selected as "id" because that is the column read below. The register must
    // hold at least one device with a type, as the first row is dereferenced.
    const std::string typeName =
        db.selectFirst(
              "SELECT t.name AS id FROM device_types t JOIN devices d ON d.device_type_id = t.id "
              "GROUP BY t.name ORDER BY count(*) DESC LIMIT 1")
            ->text("id")
            .value_or("");
    // These entries are put together from the picked ids, so the children cases do not depend on
    // an earlier call of roots(). The cases refer to them by reference.
    const TreeEntry largestProject{EntryKind::project, picks.largestTopProject, "", {}, 0, true};
    const TreeEntry largestAssembly{EntryKind::device, picks.largestAssembly, "", {}, 0, true};

    // Shared by all calls of L and never reset, so repeated reads move through the sample instead
    // of hitting one row. With 500 ids, the call that finds `next` at 500 starts again at the
    // first.
    std::size_t next = 0;
    // The baselines are cases like the others, under the exact names that RatioTable::print looks
    // up.
    std::vector<Case> cases = {
        {"L",
         [&] {
             benchmark::DoNotOptimize(db.selectFirst("SELECT * FROM devices WHERE id = ?",
                                                     params(allIds[next++ % allIds.size()])));
         },
         'L',
         1,
         {}},
        {bench::passOverDevicesName, [&] { bench::passOverDevices(db); }, 'S', 1, {}},
    };
    for (const std::string text : {"нас", "10.00", "zx-0", "насос шу-16 №1"})
        cases.push_back({"search page 100 '" + text + "'", page(text, {}), 'S', 5, forget});
    cases.push_back({"search page 100, empty text", page("", {}), 'S', 3, {}});
    for (const std::string text : {"н", "1"})
        cases.push_back(
            {"countMatching '" + text + "'",
             [&devices, text] { benchmark::DoNotOptimize(devices.countMatching(text, false, {})); }, 'S', 2,
             forget});
    cases.push_back({"countMatching, empty text",
                     [&] { benchmark::DoNotOptimize(devices.countMatching("", false, {})); },
                     'S',
                     2,
                     {}});
    // The step before is the search itself, untimed, so that only the count following it is
    // measured. Using `forget` here would remove the very state this case is about.
    cases.push_back({"countMatching after the same search 'нас'",
                     [&] { benchmark::DoNotOptimize(devices.countMatching("нас", false, {})); }, 'S', 0.5,
                     [&] { devices.search("нас", 100); }});
    cases.push_back({"page, noProject", page("", noProject), 'S', 5, {}});
    cases.push_back({"page, project node",
                     page("", {.node = NodeRef{NodeKind::project, picks.largestTopProject, ""}}),
                     'S',
                     1,
                     {}});
    cases.push_back({"page, device node",
                     page("", {.node = NodeRef{NodeKind::device, picks.largestAssembly, ""}}),
                     'S',
                     1,
                     {}});
    cases.push_back(
        {"page, latest event type fault", page("", {.lastEventType = std::string("fault")}), 'S', 2.5, {}});
    cases.push_back(
        {"page, latest event in 30 days", page("", {.lastEventPeriod = EventPeriod::month}), 'S', 2.5, {}});
    cases.push_back({"page, fault in 30 days", page("", faultMonth), 'S', 2.5, {}});
    // Measured in L because the work depends on the number of ids: 300 L for 100 ids allows three
    // single reads per id.
    cases.push_back({"RowInfo.load, 100 ids",
                     [&] { benchmark::DoNotOptimize(rows.load(picks.randomIds)); },
                     'L',
                     300,
                     {}});
    cases.push_back({"PendingQueries.count", [&] { benchmark::DoNotOptimize(pending.count()); }, 'L', 5, {}});
    // Every keystroke of the search screen: short texts match most of the register.
    for (const std::string text : {"н", "на", "нас", "1", "10", "10.0", "zx-0"})
        cases.push_back({"keystroke '" + text + "'", keystroke(text, {}), 'S', 4, forget});
    // One entry per filter, each setting a single field except the last, which combines event type
    // and period. The loop below pairs the 13 entries with two texts, giving 26 cases.
    const std::vector<std::pair<std::string, DeviceFilter>> screenFilters = {
        {"type", {.typeName = typeName}},
        {"no type", {.noType = true}},
        {"free", {.placement = PlacementFilter::free}},
        {"installed", {.placement = PlacementFilter::installed}},
        {"assembly", {.placement = PlacementFilter::assembly}},
        {"inProject", {.project = ProjectFilter::inProject}},
        {"noProject", noProject},
        {"project node", {.node = NodeRef{NodeKind::project, picks.largestTopProject, ""}}},
        {"device node", {.node = NodeRef{NodeKind::device, picks.largestAssembly, ""}}},
        {"status faulty", {.technicalStatus = std::string("faulty")}},
        {"last event fault", {.lastEventType = std::string("fault")}},
        {"last event in 30 days", {.lastEventPeriod = EventPeriod::month}},
        {"fault in 30 days", faultMonth},
    };
    for (const std::string text : {"н", "1"}) {
        for (const auto& [label, filter] : screenFilters)
            cases.push_back({"keystroke '" + text + "', " + label, keystroke(text, filter), 'S', 4, forget});
    }
    cases.push_back({"NodeTree.roots", [&] { benchmark::DoNotOptimize(tree.roots(false, {})); }, 'S', 5, {}});
    cases.push_back({"NodeTree.children, largest project",
                     [&] { benchmark::DoNotOptimize(tree.children(largestProject, false, {})); },
                     'S',
                     1,
                     {}});
    cases.push_back({"NodeTree.children, largest assembly",
                     [&] { benchmark::DoNotOptimize(tree.children(largestAssembly, false, {})); },
                     'S',
                     1,
                     {}});
    cases.push_back({"ProjectQueries.roots, largest order",
                     [&] { benchmark::DoNotOptimize(projects.roots(picks.largestOrder)); },
                     'S',
                     4,
                     {}});
    cases.push_back({"ProjectQueries.children, widest assembly",
                     [&] { benchmark::DoNotOptimize(projects.children(picks.widestAssembly)); },
                     'L',
                     50,
                     {}});
    // A target of 0 appears in the table as 0.0S; the time and both ratios are still printed.
    cases.push_back(
        {"ProjectQueries.groups", [&] { benchmark::DoNotOptimize(projects.groups("", false)); }, 'S', 0, {}});
    cases.push_back({"ProjectQueries.candidates, largest project, empty text",
                     [&] { benchmark::DoNotOptimize(projects.candidates(picks.largestProject, "")); },
                     'S',
                     4,
                     {}});
    cases.push_back({"ProjectQueries.candidates 'нас'",
                     [&] { benchmark::DoNotOptimize(projects.candidates(picks.largestOrder, "нас")); }, 'S',
                     0, forget});
    // The same text as the search page above, with a limit of 30 instead of 100.
    cases.push_back({"picker type-ahead search 'нас', 30",
                     [&] { benchmark::DoNotOptimize(devices.search("нас", 30)); }, 'S', 0, forget});

    std::map<std::string, int> statements;
    // Runs each body once, untimed, to count its statements, then registers it for timing.
    for (const auto& c : cases) {
        // Outside the counter's scope, so that the statements of this step are not counted as the
        // body's.
        if (c.before) c.before();
        {
            // The trace ends with this block, so the timed runs do not pay for its callback.
            const bench::StatementCounter counter(db);
            c.body();
            statements[c.name] = counter.count();
        }
        // Repeated so that the next case, which may have no step of its own, does not start from
        // what this body left behind.
        if (c.before) c.before();
        // The registered function keeps a reference to the element and runs only later, in
        // RunSpecifiedBenchmarks. From here on `cases` must not grow or be destroyed, as that
        // would leave the reference dangling.
        benchmark::RegisterBenchmark(c.name.c_str(),
                                     [&c](benchmark::State& state) {
                                         for (auto _ : state) {
                                             // Needed on every iteration, not once per run: after
                                             // the first call, the later ones would otherwise find
                                             // its results in place.
                                             if (c.before) {
                                                 state.PauseTiming();
                                                 c.before();
                                                 state.ResumeTiming();
                                             }
                                             c.body();
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->MinTime(0.05);
    }
    RatioTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    // Printed while `cases` and `statements` still match what was registered; times come from the
    // table, counts from the earlier pass.
    table.print(cases, statements);
    // Each duration is the gap between two neighbouring instants: `builds` closes the first search
    // and opens the build phase. The targets in the text are only printed, not checked.
    std::printf(
        "\nopening: %.0f ms; first search 'нас' before any build: %.0f ms\nbuilds after it: %.0f ms in %d "
        "steps, "
        "the longest %.0f ms (targets: within 1500 ms, off the UI thread, a step at most 100 ms); steps "
        "(ms): "
        "%s\n",
        ms(opening, opened), ms(first, builds), ms(builds, built), steps, longestStep, stepTimes.c_str());
    benchmark::Shutdown();
    return 0;
}
