// Prints the page faults that 1.5 MB of small allocations cost the main thread: with nothing reserved
// ("plain"), after reserving the start-up's heap ("reserved"), after a reservation too small to take and
// then two ("again"), or after a reservation during whose filling the main thread allocated as well
// ("during"). Built without the sanitizers, whose allocator is not the system's.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/startup_heap.h"

namespace {

constexpr std::size_t kSize = 96;

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Into blocks reserved beforehand, so that the list itself takes no heap on the way.
void allocate(std::vector<char*>& blocks, int count, char fill) {
    for (int i = 0; i < count; ++i) {
        auto* block = static_cast<char*>(std::malloc(kSize));
        std::memset(block, fill, kSize);
        blocks.push_back(block);
    }
}

bool holds(const std::vector<char*>& blocks, char fill) {
    for (const char* block : blocks) {
        for (std::size_t i = 0; i < kSize; ++i) {
            if (block[i] != fill) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "plain";
    const bool again = std::strcmp(mode, "again") == 0;
    const bool during = std::strcmp(mode, "during") == 0;
    // Memory in use before the reservation keeps its contents.
    std::vector<char*> earlier;
    earlier.reserve(300);
    allocate(earlier, 300, 7);
    if (again) norvane::reserveStartupHeap(1024);
    // Memory taken while the filling runs keeps its contents too.
    std::vector<char*> meanwhile;
    meanwhile.reserve(3000);
    if (again || during || std::strcmp(mode, "reserved") == 0) {
        norvane::reserveStartupHeap(2 * 1024 * 1024);
        if (again) norvane::reserveStartupHeap(2 * 1024 * 1024);
        if (during) allocate(meanwhile, 3000, 5);
        norvane::awaitStartupHeap();
    }
    if (!holds(earlier, 7) || !holds(meanwhile, 5)) return 2;
    std::vector<char*> later;
    later.reserve(14000);
    const long before = minorFaults();
    allocate(later, 14000, 9);
    const long faults = minorFaults() - before;
    if (!holds(later, 9) || !holds(earlier, 7) || !holds(meanwhile, 5)) return 2;
    std::printf("%ld\n", faults);
    return 0;
}
