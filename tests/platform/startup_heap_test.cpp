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
    const long reserved = probeFaults("reserved");
    ASSERT_GE(plain, 0);
    ASSERT_GE(reserved, 0) << "the probe's memory did not keep its contents";
    // 1.5 MB are some 380 pages; filled ahead, a few stragglers at most.
    EXPECT_LT(reserved, 40) << "without the reservation: " << plain;
}

TEST(StartupHeap, ReservingTwiceOrTooLittleLeavesTheHeapUsable) {
    norvane::reserveStartupHeap(1024);
    norvane::reserveStartupHeap(512 * 1024);
    norvane::reserveStartupHeap(512 * 1024);
    std::string text(200000, 'x');
    EXPECT_EQ(text.back(), 'x');
}

}  // namespace
