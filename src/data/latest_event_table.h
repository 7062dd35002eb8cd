#pragma once

// Per device row its latest dated event that is not a correction (temp.latest_event), as the reference
// ordering picks it: occurred_at, then recorded_at, then id, each descending. Kept current by TEMP triggers
// on device_events and devices once ready; a device row inserted (which no trigger sees) is followed at the
// next read. Built at once, or in steps: one pass over the events (read beside the steps when the register
// lives in a file) and runs of device rows writing the table, then its indexes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "data/database.h"
#include "data/derived_sql.h"
#include "data/latest_event_pass.h"

namespace norvane {

class LatestEventTable {
  public:
    explicit LatestEventTable(Database& db);
    ~LatestEventTable();
    LatestEventTable(const LatestEventTable&) = delete;
    LatestEventTable& operator=(const LatestEventTable&) = delete;

    static const std::vector<const char*>& creates();
    static const char* freshSelect();

    bool ready() { return ready_.read(*db_); }
    void forget() { ready_.forget(); }
    // Builds it at once, with its indexes.
    void build();
    // One run of the build in steps; true once the table is ready. A write to devices or events between two
    // runs starts it again.
    bool step();
    // A row of devices or events changed, as the update hook reports it.
    void changed() { ++changes_; }
    // The device rows inserted since the last read gain their latest event (a no-op until ready).
    void followInserted(const std::unordered_set<long long>& rowids);
    // Starts the pass over the events on threads beside the steps, when the register is a file and its
    // events span more than one run.
    void startReaders();
    // Drops the build in steps and its readers, which are joined at the next step.
    void reset();
    // For checks: waits until the readers, if any, are done.
    void awaitReaders();
    bool building() const { return stage_ != 0; }
    // What the next step does, for the builds' benchmark.
    const char* nextStepName() const;
    bool readersRunning() const { return readers_ != nullptr; }
    // Whether the next step would wait for the readers beside the steps.
    bool stepWaits() const { return stage_ <= 1 && readers_ && !readers_->done(); }
    void limitRuns(std::int64_t rows);
    // A reading failed on this connection: the pass is left to the steps from now on.
    bool readersOff() const { return readersOff_; }
    void joinRetired() { retired_.clear(); }

  private:
    bool passStep();
    bool devicesStep();
    bool plainStep();
    void launchReaders();
    void sortRows();
    bool writeStep();
    void dropReaders();
    void freeLater();
    std::int64_t eventRun() const;

    Database* db_;
    derived::ReadyFlag ready_{"latest_event"};
    std::int64_t changes_ = 0;
    std::int64_t changesAtStep_ = 0;
    // 0 not begun, 1 the pass over the events, 2 runs of device rows taking their picks, 3 runs of devices
    // through the table's own statement (an id the pass cannot key), 4 the rows put in time order, 5 runs
    // writing them.
    int stage_ = 0;
    std::int64_t next_ = 0;
    using Row = latest::Row;
    std::vector<Row> rows_;
    std::unique_ptr<latest::Pass> pass_;
    // The readers' pass, which the rows point into while they are written.
    std::unique_ptr<latest::DensePass> dense_;
    std::unique_ptr<latest::Readers> readers_;
    std::vector<std::unique_ptr<latest::Readers>> retired_;
    std::thread freeing_;
    bool readersOff_ = false;
    std::int64_t eventCap_ = 0;
    derived::RunSize deviceRun_{20000, 1000, 40000};
    derived::RunSize writeRun_{6000, 500, 12000};
    derived::RunSize plainRun_{4000, 200, 8000};
};

}  // namespace norvane
