// Cold start of norvane_app to its first painted frame, each run a new process on the offscreen platform: the
// home page on a data folder holding the generated register (generated_register.h: 100,000 devices, about
// 1,000,000 events, 50,000 memberships, 204 projects and orders, 51,000 outbox rows) against a bare Qt
// Widgets window program (target at most 1.5) and against the same start on an empty data folder, whose
// database the first run creates and the others open (target at most 1.5); and the first frame of the
// opening screen against the bare window (target at most 1.2). Medians and ratios of all runs are printed
// after them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "generated_register.h"
#include "interleaved.h"
#include "read_baseline.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

fs::path workFolder;
std::map<std::string, std::vector<double>> timings;

// Runs program with the extra environment and waits for it; returns the wall time in seconds.
double runOnce(const std::string& program, const std::vector<std::string>& environment) {
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // A start that never paints would hang the run: give it 30 seconds.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            throw std::runtime_error(program + " painted no frame within 30 seconds");
        }
        usleep(200);
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program + " failed");
    return elapsed;
}

// A data folder holding a copy of the generated register (generated_register.h).
void copyRegister(const fs::path& dataHome) {
    const fs::path folder = dataHome / "Norvane" / "Norvane";
    fs::create_directories(folder);
    fs::copy_file(bench::generated::registerFile(), folder / "norvane.sqlite",
                  fs::copy_options::overwrite_existing);
}

// The theme follows the system's setting, as in a user's start: the reading of that setting is timed too.
std::vector<std::string> appEnvironment(const fs::path& dataHome, const char* frame) {
    return {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + dataHome.string(),
            std::string("NORVANE_QUIT_AFTER_FIRST_FRAME=") + frame};
}

void measure(benchmark::State& state, const std::string& name, const std::string& program,
             const std::function<std::vector<std::string>()>& environment,
             const std::function<void()>& before = {}) {
    for (auto _ : state) {
        if (before) before();
        double seconds = runOnce(program, environment());
        state.SetIterationTime(seconds);
        timings[name].push_back(seconds);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!norvane::bench::initializeInterleaved(argc, argv)) return 1;
    workFolder = fs::temp_directory_path() / ("norvane-bench-startup-" + std::to_string(getpid()));
    fs::remove_all(workFolder);
    const fs::path large = workFolder / "large";
    const fs::path empty = workFolder / "empty";
    copyRegister(large);
    // A first frame takes some 10 to 40 ms and one run's time spreads over a quarter of that on a busy or
    // virtual machine, so a median of few runs moves by more than the targets' margins: the figures compared
    // with the bare window take 61 runs each (the runs of all figures are interleaved).
    const int firstFrameRuns = 61;
    // Another build's application (with its libapp found through LD_LIBRARY_PATH) for a before and after in
    // one sitting.
    const char* otherApp = std::getenv("NORVANE_BENCH_APP");
    const std::string app = otherApp != nullptr && *otherApp != '\0' ? otherApp : NORVANE_APP_PATH;
    const std::string bare = NORVANE_BARE_WINDOW_PATH;
    // Untimed: the first start creates the empty folder's database and settles the copy's integrity rules;
    // every timed start then opens a database as a user's start does.
    runOnce(app, appEnvironment(empty, "home"));
    runOnce(app, appEnvironment(large, "home"));

    benchmark::RegisterBenchmark("home/empty_folder",
                                 [&](benchmark::State& state) {
                                     measure(state, "home/empty_folder", app,
                                             [&] { return appEnvironment(empty, "home"); });
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(21)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("home/large_register",
                                 [&](benchmark::State& state) {
                                     measure(state, "home/large_register", app,
                                             [&] { return appEnvironment(large, "home"); });
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(firstFrameRuns)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("first_frame/bare_qt_window",
                                 [&](benchmark::State& state) {
                                     measure(state, "first_frame/bare_qt_window", bare, [] {
                                         return std::vector<std::string>{"QT_QPA_PLATFORM=offscreen"};
                                     });
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(firstFrameRuns)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("first_frame/opening_screen",
                                 [&](benchmark::State& state) {
                                     measure(state, "first_frame/opening_screen", app,
                                             [&] { return appEnvironment(large, "opening"); });
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(firstFrameRuns)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto ratio = [](const char* slow, const char* fast) {
        return median(timings[slow]) / median(timings[fast]);
    };
    std::printf("home on the large register / empty folder: %.2f (target at most 1.5)\n",
                ratio("home/large_register", "home/empty_folder"));
    std::printf("home on the large register / bare Qt window: %.2f (target at most 1.5)\n",
                ratio("home/large_register", "first_frame/bare_qt_window"));
    std::printf("opening screen / bare Qt window: %.2f (target at most 1.2)\n",
                ratio("first_frame/opening_screen", "first_frame/bare_qt_window"));
    bench::printLoad();
    fs::remove_all(workFolder);
    return 0;
}
