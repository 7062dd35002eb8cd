#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace norvane::bench {

// Initialises the library with the repetitions of all benchmarks interleaved at random, unless the command
// line chooses otherwise, so that a change of machine load hits a program and its baseline alike. Further
// flags (such as "--benchmark_report_aggregates_only=true") are added the same way. False when an argument
// is not recognised.
inline bool initializeInterleaved(int argc, char** argv, std::vector<std::string> extra = {}) {
    // The library keeps pointers into the arguments for the whole run.
    static std::vector<std::string> added;
    static std::vector<char*> arguments;
    added = std::move(extra);
    added.insert(added.begin(), "--benchmark_enable_random_interleaving=true");
    arguments.assign(argv, argv + argc);
    for (std::string& flag : added) {
        const std::string name = flag.substr(0, flag.find('='));
        bool chosen = false;
        for (int i = 1; i < argc; ++i) chosen |= std::string(argv[i]).rfind(name, 0) == 0;
        if (!chosen) arguments.insert(arguments.begin() + 1, flag.data());
    }
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}

}  // namespace norvane::bench
