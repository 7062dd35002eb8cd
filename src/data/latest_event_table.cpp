#include "data/latest_event_table.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

namespace norvane {

namespace {

// The indexes by type and by time, kept through the builds: the runs write the rows in time order, so each
// row comes at the end of both. The table has no index by device id: its rows are found through the device
// rows by rowid, and keeping one cost as much as the inserts themselves.
struct LatestIndex {
    const char* name;
    const char* create;
};
constexpr LatestIndex kLatestIndexes[] = {
    {"ix_latest_event_type",
     "CREATE INDEX IF NOT EXISTS temp.ix_latest_event_type ON latest_event (event_type, occurred_at)"},
    {"ix_latest_event_at",
     "CREATE INDEX IF NOT EXISTS temp.ix_latest_event_at ON latest_event (occurred_at)"},
};

constexpr const char* kLatestSelect =
    "SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at FROM main.devices d JOIN main.device_events e "
    "ON e.rowid = (SELECT e2.rowid FROM main.device_events e2 WHERE e2.device_id = d.id AND e2.occurred_at "
    "IS NOT NULL AND e2.event_type <> 'correction' ORDER BY e2.occurred_at DESC, e2.recorded_at DESC, e2.id "
    "DESC LIMIT 1)";

// Events per run of the pass: each run a few tens of milliseconds on a large register. Fixed: the readers
// beside the steps hold no lock between runs, and a run on the program's connection is as long as theirs.
constexpr std::int64_t kEventRun = 45000;
// How long a step waits for the readers before it lets a read in.
constexpr std::chrono::milliseconds kReadersWait{40};
// Readers of the events, each over its own share of the rowids; four starved the index's reader and the
// steps beside them on a loaded machine.
constexpr int kReaderParts = 3;
constexpr std::size_t kInsertBatch = 250;

std::size_t deviceCount(Database& db) {
    const auto devices = db.selectFirst("SELECT count(*) AS n FROM main.devices");
    return std::size_t(devices ? devices->integer("n").value_or(0) : 0);
}

}  // namespace

LatestEventTable::LatestEventTable(Database& db) : db_(&db) {}
LatestEventTable::~LatestEventTable() {
    if (freeing_.joinable()) freeing_.join();
}

void LatestEventTable::freeLater() {
    // 100,000 picks took 60 ms or more to free, erased one by one in the runs as long: on a thread of its
    // own they cost no step.
    if (freeing_.joinable()) freeing_.join();
    freeing_ = std::thread([done = std::move(pass_), dense = std::move(dense_)]() mutable {
        done.reset();
        dense.reset();
    });
}

const std::vector<const char*>& LatestEventTable::creates() {
// The latest event of one device, recomputed from its rows; X stands for the device id. Inside a trigger the
// TEMP tables are named without "temp.", which SQLite refuses there.
#define NORVANE_LATEST_OF(X)                                                                              \
    "DELETE FROM latest_event WHERE drow IN (SELECT rowid FROM devices WHERE id = " X                     \
    "); INSERT INTO latest_event SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at FROM devices d " \
    "JOIN device_events e ON e.rowid = (SELECT e2.rowid FROM device_events e2 WHERE e2.device_id = d.id " \
    "AND e2.occurred_at IS NOT NULL AND e2.event_type <> 'correction' ORDER BY e2.occurred_at DESC, "     \
    "e2.recorded_at DESC, e2.id DESC LIMIT 1) WHERE d.id = " X "; "
#define NORVANE_LATEST_READY " WHEN (SELECT ready FROM derived_state WHERE name = 'latest_event') = 1 BEGIN "
    static const std::vector<const char*> statements = {
        // Columns without a declared type keep the copied values exactly as stored.
        "CREATE TEMP TABLE latest_event (drow INTEGER PRIMARY KEY, device_id, event_id, event_type, "
        "occurred_at)",
        kLatestIndexes[0].create,
        kLatestIndexes[1].create,
        "CREATE TEMP TRIGGER latest_event_on_insert AFTER INSERT ON main.device_events" NORVANE_LATEST_READY
            NORVANE_LATEST_OF("NEW.device_id") "END",
        "CREATE TEMP TRIGGER latest_event_on_update AFTER UPDATE ON main.device_events" NORVANE_LATEST_READY
            NORVANE_LATEST_OF("OLD.device_id") NORVANE_LATEST_OF("NEW.device_id") "END",
        "CREATE TEMP TRIGGER latest_event_on_delete AFTER DELETE ON main.device_events" NORVANE_LATEST_READY
            NORVANE_LATEST_OF("OLD.device_id") "END",
        // A device row created for an id that events already name gains them (foreign keys do not prevent
        // such rows, since an upgrade writes with them off); the update hook reports the insert and the next
        // read does it, so that inserting devices runs no trigger.
        "CREATE TEMP TRIGGER latest_event_on_device_delete AFTER DELETE ON main.devices" NORVANE_LATEST_READY
        "DELETE FROM latest_event WHERE drow = OLD.rowid; END",
        "CREATE TEMP TRIGGER latest_event_on_device_id AFTER UPDATE OF id ON "
        "main.devices" NORVANE_LATEST_READY
        "DELETE FROM latest_event WHERE drow = OLD.rowid; " NORVANE_LATEST_OF("NEW.id") "END",
    };
#undef NORVANE_LATEST_OF
#undef NORVANE_LATEST_READY
    return statements;
}

const char* LatestEventTable::freshSelect() { return kLatestSelect; }

void LatestEventTable::limitRuns(std::int64_t rows) {
    eventCap_ = rows;
    deviceRun_.cap(rows);
    writeRun_.cap(rows);
    plainRun_.cap(rows);
}

std::int64_t LatestEventTable::eventRun() const {
    return eventCap_ > 0 ? std::min(eventCap_, kEventRun) : kEventRun;
}

void LatestEventTable::build() {
    derived::inSavepoint(*db_, [&] {
        db_->execute("DELETE FROM temp.latest_event");
        db_->execute(derived::insertFrom("latest_event", kLatestSelect));
        for (const LatestIndex& index : kLatestIndexes) db_->execute(index.create);
        ready_.set(*db_, true);
    });
    stage_ = 0;
    rows_.clear();
    pass_.reset();
    dense_.reset();
    dropReaders();
}

void LatestEventTable::followInserted(const std::unordered_set<long long>& rowids) {
    if (rowids.empty() || !ready()) return;
    std::string list = "[";
    for (const long long rowid : rowids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(rowid);
    }
    const SqlParams rows{list + "]"};
    // By id too: a row replaced under the same id (OR REPLACE) leaves its old rowid unreported.
    db_->execute(
        "DELETE FROM temp.latest_event WHERE drow IN (SELECT value FROM json_each(?1)) OR device_id IN "
        "(SELECT "
        "id FROM main.devices WHERE rowid IN (SELECT value FROM json_each(?1)))",
        rows);
    db_->execute(derived::insertFrom("latest_event", kLatestSelect) +
                     std::string(" WHERE d.rowid IN (SELECT value FROM json_each(?))"),
                 rows);
}

void LatestEventTable::dropReaders() {
    // Joined later, outside any transaction of ours: a reader may be waiting for a lock our writer holds.
    if (readers_) {
        readers_->stop();
        retired_.push_back(std::move(readers_));
    }
}

void LatestEventTable::reset() {
    stage_ = 0;
    rows_.clear();
    pass_.reset();
    dense_.reset();
    ready_.forget();
    dropReaders();
}

void LatestEventTable::awaitReaders() {
    while (readers_ && readers_->take(std::chrono::seconds(1)) == latest::Readers::Result::reading) {
    }
}

void LatestEventTable::startReaders() {
    if (readers_ || readersOff_ || stage_ != 0 || ready()) return;
    launchReaders();
}

void LatestEventTable::launchReaders() {
    const auto span = derived::spanToReadBeside(*db_, "main.device_events", eventRun());
    if (!span) return;
    const std::uint64_t share = span->second / kReaderParts;
    std::vector<std::int64_t> edges{std::numeric_limits<std::int64_t>::min()};
    for (int k = 1; k < kReaderParts; ++k)
        edges.push_back(std::int64_t(std::uint64_t(span->first) + share * std::uint64_t(k)));
    edges.push_back(std::numeric_limits<std::int64_t>::max());
    readers_ = std::make_unique<latest::Readers>(db_->file(), changes_, edges, eventRun());
}

const char* LatestEventTable::nextStepName() const {
    static const char* const names[] = {"latest:pass",  "latest:pass", "latest:devices",
                                        "latest:plain", "latest:sort", "latest:write"};
    return names[stage_];
}

bool LatestEventTable::step() {
    // The triggers follow the table only once it is ready, so a write between two runs (counted by the
    // update hook) starts it again.
    if (stage_ != 0 && changes_ != changesAtStep_) stage_ = 0;
    try {
        if (stage_ == 0) {
            db_->execute("DELETE FROM temp.latest_event");
            rows_.clear();
            dense_.reset();
            pass_ = std::make_unique<latest::Pass>();
            // Room for every device at once: growing moved every pick made so far, again and again.
            if (!readers_) pass_->reserve(deviceCount(*db_));
            next_ = std::numeric_limits<std::int64_t>::min();
            stage_ = 1;
        }
        bool complete = false;
        if (stage_ == 1) {
            passStep();
        } else if (stage_ == 2) {
            devicesStep();
        } else if (stage_ == 3) {
            plainStep();
        } else if (stage_ == 4) {
            sortRows();
        } else {
            complete = writeStep();
        }
        changesAtStep_ = changes_;
        if (!complete) return false;
        stage_ = 0;
        rows_.clear();
        freeLater();
        ready_.forget();
        return true;
    } catch (...) {
        stage_ = 0;
        rows_.clear();
        pass_.reset();
        dense_.reset();
        throw;
    }
}

bool LatestEventTable::passStep() {
    // One pass over the events in rowid order keeps each device's first event in the table's order: reading
    // them by device scattered the reads over the whole table.
    latest::Pass& pass = *pass_;
    if (readers_) {
        const auto taken = readers_->take(kReadersWait);
        if (taken == latest::Readers::Result::reading) return false;
        if (taken == latest::Readers::Result::done && readers_->changes == changes_) {
            // The readers gathered the device rows in time order too: only the writing is left.
            dense_ = readers_->takePass();
            rows_ = readers_->takeRows();
            readers_.reset();
            stage_ = 5;
            next_ = 0;
            return false;
        }
        // A write since the reading began leaves it behind; a failed reading leaves the pass to the steps,
        // as does an id the pass cannot key (read again below, then found odd).
        const bool again = taken == latest::Readers::Result::done;
        readers_.reset();
        if (again) {
            launchReaders();
            return false;
        }
        if (taken == latest::Readers::Result::failed) readersOff_ = true;
        pass.reserve(deviceCount(*db_));
    }
    bool odd = false;
    std::int64_t read = 0;
    const std::int64_t run = eventRun();
    db_->scan(latest::kEventRunSelect, params(next_, std::numeric_limits<std::int64_t>::max(), run),
              [&](const Database::RawRow& row) {
                  ++read;
                  next_ = row.integer(0);
                  pass.take(row, odd);
              });
    if (odd) {
        stage_ = 3;
        db_->execute("DELETE FROM temp.latest_event");
        next_ = std::numeric_limits<std::int64_t>::min();
        return false;
    }
    if (read == run) return false;
    stage_ = 2;
    next_ = std::numeric_limits<std::int64_t>::min();
    // A short last run leaves time for the devices in the same step (a small register's whole build).
    if (read >= run / 2) return false;
    return devicesStep();
}

bool LatestEventTable::devicesStep() {
    // The device rows in runs, each with its pick: written later in the order of the table's indexes.
    const derived::RunClock clock;
    const std::int64_t run = deviceRun_.rows();
    bool odd = false;
    const std::int64_t read =
        latest::gatherRows(*db_, *pass_, next_, std::numeric_limits<std::int64_t>::max(), run, rows_, odd);
    if (odd) {
        stage_ = 3;
        rows_.clear();
        db_->execute("DELETE FROM temp.latest_event");
        next_ = std::numeric_limits<std::int64_t>::min();
        return false;
    }
    deviceRun_.took(read, clock.elapsed());
    if (read < run) stage_ = 4;
    return false;
}

void LatestEventTable::sortRows() {
    latest::sortByTime(rows_);
    next_ = 0;
    stage_ = 5;
}

bool LatestEventTable::writeStep() {
    const derived::RunClock clock;
    const std::size_t from = std::size_t(next_);
    const std::size_t count = std::min(rows_.size() - from, std::size_t(writeRun_.rows()));
    derived::inSavepoint(*db_, [&] {
        SqlParams batch;
        batch.reserve(kInsertBatch * 5);
        const auto flush = [&] {
            if (batch.empty()) return;
            std::string text = "INSERT INTO temp.latest_event VALUES (?, ?, ?, ?, ?)";
            for (std::size_t k = 5; k < batch.size(); k += 5) text += ", (?, ?, ?, ?, ?)";
            db_->execute(text, batch);
            batch.clear();
        };
        for (std::size_t k = from; k < from + count; ++k) {
            const Row& row = rows_[k];
            if (row.copied) {
                flush();
                db_->execute(
                    "INSERT INTO temp.latest_event SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at "
                    "FROM "
                    "main.devices d, main.device_events e WHERE d.rowid = ? AND e.rowid = ?",
                    params(row.drow, row.pick->event));
            } else {
                batch.push_back(row.drow);
                batch.push_back(std::string(row.key.substr(1)));
                batch.push_back(latest::sqlOf(row.pick->id()));
                batch.push_back(latest::sqlOf(row.pick->type()));
                batch.push_back(latest::sqlOf(row.pick->occurredAt()));
                if (batch.size() == kInsertBatch * 5) flush();
            }
        }
        flush();
        if (from + count == rows_.size()) {
            for (const LatestIndex& index : kLatestIndexes) db_->execute(index.create);
            ready_.set(*db_, true);
        }
    });
    next_ = std::int64_t(from + count);
    writeRun_.took(std::int64_t(count), clock.elapsed());
    return std::size_t(next_) == rows_.size();
}

bool LatestEventTable::plainStep() {
    // A device or event id the pass cannot key: runs of device rows through the table's own statement.
    const derived::RunClock clock;
    const std::int64_t run = plainRun_.rows();
    const auto bound = db_->selectFirst(
        "SELECT rowid AS n FROM main.devices WHERE rowid >= ? ORDER BY rowid LIMIT 1 OFFSET ?",
        params(next_, run));
    const std::string insert = derived::insertFrom("latest_event", kLatestSelect);
    if (bound) {
        const std::int64_t to = bound->integer("n").value_or(0);
        derived::runInSavepoint(*db_, {insert + " WHERE d.rowid >= " + std::to_string(next_) +
                                       " AND d.rowid < " + std::to_string(to)});
        next_ = to;
        plainRun_.took(run, clock.elapsed());
        return false;
    }
    derived::runInSavepoint(*db_, {insert + " WHERE d.rowid >= " + std::to_string(next_)});
    rows_.clear();
    next_ = 0;
    stage_ = 5;
    return false;
}

}  // namespace norvane
