#include "platform/startup_heap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs the probe (tests/probes/startup_heap_probe.cpp) and returns the faults it printed, or -1 when it
// failed; the probe is built without the sanitizers, so it measures the system's allocator.
long probeFaults(const std::string& mode) {
    const std::string command = std::string(NORVANE_TEST_STARTUP_HEAP_PROBE) + " " + mode;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return -1;
    long faults = -1;
    if (std::fscanf(output, "%ld", &faults) != 1) faults = -1;
    return pclose(output) == 0 ? faults : -1;
}

TEST(StartupHeap, SmallAllocationsAfterTheReservationTakeAlmostNoPageFaults) {
    const long plain = probeFaults("plain");
    ASSERT_GE(plain, 0);
    // 1.5 MB are some 380 pages; a heap faulted in large pages leaves nothing to measure.
    if (plain < 100) GTEST_SKIP() << "the plain heap took only " << plain << " faults";
    struct Case {
        const char* mode;
        const char* what;
    };
    for (const Case& check :
         {Case{"reserved", "reserved once"}, Case{"again", "a reservation too small, then two"},
          Case{"during", "allocating while it is filled"}}) {
        const long faults = probeFaults(check.mode);
        ASSERT_GE(faults, 0) << check.what << ": the probe's memory did not keep its contents";
        // Filled ahead, a few stragglers at most.
        EXPECT_LT(faults, 40) << check.what << "; without the reservation: " << plain;
    }
}

}  // namespace
