#include "sync/sync_status.h"

#include <gtest/gtest.h>

#include <string>

#include "support/stand_in_sync.h"

namespace norvane {
namespace {

// The status seen by screens: a cycle ends exactly when the busy flag falls, whatever else changes.
TEST(SyncStatusTest, CycleEndedFollowsOnlyTheBusyFlagFallingAndComesBeforeTheScreensChanged) {
    StandInSync sync;
    std::string seen;
    QObject::connect(&sync, &SyncStatus::cycleEnded, [&seen] { seen += "E"; });
    QObject::connect(&sync, &SyncStatus::changed, [&seen] { seen += "c"; });

    sync.notify();        // idle stays idle
    sync.setBusy(false);  // nor does a falling flag that never rose
    sync.setBusy(true);   // a cycle starts
    sync.notify();        // something else changes while it runs
    sync.setBusy(true);   // still the same cycle
    sync.setBusy(false);  // it ends
    sync.notify();        // idle again: no second end
    sync.setBusy(true);
    sync.setBusy(false);
    EXPECT_EQ(seen,
              "ccccc"
              "Ec"
              "c"
              "c"
              "Ec");
}

}  // namespace
}  // namespace norvane
