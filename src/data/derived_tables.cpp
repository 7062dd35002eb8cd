#include "data/derived_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include "data/app_database.h"
#include "data/derived_sql.h"
#include "data/sqlite_library.h"

namespace norvane {

namespace {

constexpr const char* kStateCreates[] = {
    "CREATE TEMP TABLE derived_state (name TEXT PRIMARY KEY, ready INTEGER NOT NULL)",
    "INSERT INTO temp.derived_state VALUES ('latest_event', 0), ('closure', 0)",
    "CREATE TEMP TABLE text_match (rid INTEGER PRIMARY KEY)",
};

// Every table's and trigger's statement, in the order they are made.
std::vector<const char*> allCreates() {
    std::vector<const char*> out(std::begin(kStateCreates), std::end(kStateCreates));
    for (const auto* part :
         {&LatestEventTable::creates(), &LinkClosure::creates(), &UnconfirmedRows::creates()})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

constexpr std::string_view kTriggerPrefix = "CREATE TEMP TRIGGER ";

bool isTrigger(std::string_view statement) {
    return statement.substr(0, kTriggerPrefix.size()) == kTriggerPrefix;
}

std::string triggerNameOf(std::string_view statement) {
    const std::string_view rest = statement.substr(kTriggerPrefix.size());
    return std::string(rest.substr(0, rest.find(' ')));
}

// The index in memory waits this long for the reader building it beside the steps before a step lets a
// read in; a run of its own build on the program's connection is about as long.
constexpr std::chrono::milliseconds kIndexReaderWait{40};

}  // namespace

DerivedTables::DerivedTables(Database& db) : db_(&db), unconfirmed_(db), closure_(db), latest_(db) {}
DerivedTables::~DerivedTables() = default;

const DerivedTables::Fresh* DerivedTables::freshForms(int& count) {
    static const std::vector<Fresh> forms = [] {
        std::vector<Fresh> out{{"latest_event", "drow, device_id, event_id, event_type, occurred_at",
                                LatestEventTable::freshSelect()}};
        for (const LinkClosure::Fresh& form : LinkClosure::freshForms())
            out.push_back(Fresh{form.table, form.columns, form.select});
        out.push_back(Fresh{"unconfirmed", "orow, entity_ids", UnconfirmedRows::freshSelect()});
        return out;
    }();
    count = int(forms.size());
    return forms.data();
}

void DerivedTables::onUpdate(void* self, int operation, const char* database, const char* table,
                             long long rowid) {
    auto* tables = static_cast<DerivedTables*>(self);
    if (std::string_view(database) != "main") return;
    const std::string_view name(table);
    if (name == "devices") {
        tables->latest_.changed();
        tables->closure_.changed();
        tables->index_.deviceChanged(rowid);
        if (operation == SQLITE_UPDATE) return;
        tables->devicesAddedOrRemoved_ = true;
        if (operation == SQLITE_INSERT) tables->insertedDevices_.insert(rowid);
    } else if (name == "device_identifiers") {
        tables->index_.identifierChanged(rowid);
    } else if (name == "device_events") {
        tables->latest_.changed();
    } else if (name == "project_device_links" || name == "assembly_memberships" || name == "projects") {
        tables->closure_.changed();
    }
}

void DerivedTables::limitRuns(std::int64_t rows) {
    runLimit_ = rows;
    index_.limitRuns(rows);
    unconfirmed_.limitRuns(rows);
    closure_.limitRuns(rows);
    latest_.limitRuns(rows);
}

void DerivedTables::applyPending() {
    if (!devicesAddedOrRemoved_ && insertedDevices_.empty()) return;
    // Each step is worked out again from the rows as they stand, so doing it twice does no harm.
    if (devicesAddedOrRemoved_) closure_.markStale();
    latest_.followInserted(insertedDevices_);
    // Inside a transaction a rollback may take back what was just done; it is done again outside.
    if (derived::settled(*db_)) {
        devicesAddedOrRemoved_ = false;
        insertedDevices_.clear();
    }
}

const SearchIndex* DerivedTables::searchIndex() const {
    if (!index_.built() || index_.tainted() || index_.pending() || !derived::settled(*db_)) return nullptr;
    return &index_;
}

std::optional<std::vector<std::int64_t>> DerivedTables::identifierRowsOf(
    const std::vector<std::string>& deviceIds) const {
    const std::unordered_set<std::int64_t>* changed = index_.changedIdentifiers();
    if (!index_.codesBuilt() || index_.tainted() || !changed) return std::nullopt;
    std::vector<std::int64_t> rowids(changed->begin(), changed->end());
    for (const std::string& id : deviceIds) {
        if (const auto* rows = index_.identifierRows(id))
            rowids.insert(rowids.end(), rows->begin(), rows->end());
    }
    return rowids;
}

const RowSet& DerivedTables::rowsWhere(const std::string& where, const SqlParams& values) {
    const bool outside = derived::settled(*db_);
    const std::int64_t changes = derived::changesOf(*db_);
    if (outside && rowsKey_ && rowsKey_->changes == changes && rowsKey_->where == where &&
        rowsKey_->values == values)
        return rows_;
    rowsKey_.reset();
    rows_ = RowSet();
    db_->scan("SELECT rowid FROM main.devices WHERE " + where, values,
              [&](const Database::RawRow& row) { rows_.insert(row.integer(0)); });
    if (outside) rowsKey_ = RowsKey{where, values, changes};
    return rows_;
}

void DerivedTables::install() {
    for (const char* statement : allCreates()) db_->execute(statement);
    sqlite().update_hook(db_->rawHandle(), &DerivedTables::onUpdate, this);
    index_.clear();
    rowsKey_.reset();
    // Filled later on a worker: a large register would otherwise hold back the first frame of the home page.
    dataVersion_.reset();
    latest_.reset();
    closure_.reset();
    unconfirmed_.reset();
    dropIndexReader();
    searchReady_ = false;
}

void DerivedTables::buildSearchTables() {
    if (searchReady_ || !derived::settled(*db_)) return;
    beginRead();
    unconfirmed_.fill();
    index_.build(*db_);
    searchReady_ = true;
    textKey_.reset();
}

void DerivedTables::rebuildAll() {
    // Only what was built: a build inside a transaction could be rolled back behind the flag.
    if (unconfirmed_.built()) {
        unconfirmed_.fill();
    } else {
        // A fill in runs begun before the commit starts again.
        unconfirmed_.reset();
    }
    // Inside a transaction a rollback could take back what the index read: the next read outside builds it.
    // A build in runs begun before the commit starts again.
    if (index_.codesBuilt() && index_.built()) {
        if (derived::settled(*db_)) {
            index_.build(*db_);
        } else {
            index_.clear();
        }
    } else if (index_.started()) {
        index_.clear();
    }
    latest_.reset();
    closure_.reset();
    dropIndexReader();
    rowsKey_.reset();
    derived::runInSavepoint(*db_, {"DELETE FROM temp.text_match", "UPDATE temp.derived_state SET ready = 0"});
    latest_.forget();
    closure_.forget();
    textKey_.reset();
    const auto row = db_->selectFirst("PRAGMA data_version");
    dataVersion_ = row ? row->integer("data_version") : std::nullopt;
}

void DerivedTables::dropTriggers() {
    for (const char* statement : allCreates()) {
        if (isTrigger(statement)) db_->execute("DROP TRIGGER IF EXISTS temp." + triggerNameOf(statement));
    }
}

void DerivedTables::createTriggers() {
    for (const char* statement : allCreates()) {
        if (!isTrigger(statement)) continue;
        db_->execute("CREATE TEMP TRIGGER IF NOT EXISTS " +
                     std::string(std::string_view(statement).substr(kTriggerPrefix.size())));
    }
}

BulkLoad::BulkLoad(AppDatabase& db) : BulkLoad(db.derived()) {}

BulkLoad::BulkLoad(DerivedTables& tables) : tables_(tables), latestWasReady_(tables.latestEventReady()) {
    tables_.dropTriggers();
}

BulkLoad::~BulkLoad() {
    try {
        tables_.createTriggers();
        tables_.rebuildAll();
        // The screens built it once; one build over the loaded rows is far cheaper than a trigger per event.
        if (latestWasReady_) tables_.buildLatestEvent();
    } catch (...) {
        // A destructor must not throw; the next read puts the triggers back and rebuilds.
        tables_.triggersMissing_ = true;
        tables_.dataVersion_.reset();
    }
}

void DerivedTables::beginRead() {
    const bool outside = derived::settled(*db_);
    // What is put back inside a transaction a rollback takes away again; it is done once more outside.
    if (triggersMissing_ || (rebuildOutside_ && outside)) {
        createTriggers();
        triggersMissing_ = false;
        rebuildAll();
        rebuildOutside_ = !outside;
        return;
    }
    const auto row = db_->selectFirst("PRAGMA data_version");
    const auto version = row ? row->integer("data_version") : std::nullopt;
    // Another connection committed: none of its writes went through our triggers.
    if (version != dataVersion_) {
        const bool seen = dataVersion_.has_value();
        rebuildAll();
        rebuildOutside_ = !outside;
        if (seen && onStale_) onStale_();
        return;
    }
    applyPending();
    if (searchReady_ && !index_.codesBuilt() && outside) index_.build(*db_);
    // Inside a transaction what is read could still be rolled back; the reads then take the SQL forms.
    if (index_.pending() && outside) index_.refresh(*db_);
}

void DerivedTables::openFrame() {
    const std::int64_t changes = derived::changesOf(*db_);
    if (frameDepth_ == 0 || changes != frameChanges_) {
        beginRead();
        frameChanges_ = derived::changesOf(*db_);
    }
    ++frameDepth_;
}

bool DerivedTables::latestEventReady() {
    applyPending();
    return latest_.ready();
}

void DerivedTables::buildLatestEvent() {
    beginRead();
    if (latestEventReady()) return;
    latest_.build();
}

void DerivedTables::ensureClosure() {
    applyPending();
    closure_.ensure();
}

// The search's index built on a thread of its own over its own connection, as the events are read.
struct DerivedTables::IndexReader {
    IndexReader(const std::filesystem::path& file, std::int64_t runLimit) {
        index.limitRuns(runLimit);
        thread = std::thread([this, file] {
            bool failedHere = false;
            try {
                Database reader(file);
                latest::readOnlyBeside(reader);
                reader.stoppable([this] { return stop.load(); }, [&] { index.build(reader); });
            } catch (...) {
                failedHere = true;
            }
            {
                std::lock_guard lock(mutex);
                running = false;
                failed = failedHere;
            }
            finished.notify_all();
        });
    }
    ~IndexReader() {
        stop = true;
        thread.join();
    }
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // Waits for the build at most `wait`: nullopt while it goes on, else whether it succeeded.
    std::optional<bool> take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, wait, [this] { return !running; })) return std::nullopt;
        return !failed;
    }

    SearchIndex index;
    std::atomic<bool> stop{false};

  private:
    std::mutex mutex;
    std::condition_variable finished;
    bool running = true;
    bool failed = false;
    std::thread thread;
};

void DerivedTables::dropIndexReader() {
    // Joined later, outside any transaction of ours: a reader may be waiting for a lock our writer holds.
    if (!indexReader_) return;
    indexReader_->stop = true;
    retiredIndex_.push_back(std::move(indexReader_));
}

void DerivedTables::startIndexReader() {
    if (indexReaderOff_ || indexReader_ || index_.started() || index_.built()) return;
    // A register of one run is read faster than a thread starts.
    if (!derived::spanToReadBeside(*db_, "main.devices",
                                   runLimit_ > 0 ? std::min<std::int64_t>(runLimit_, 8000) : 8000))
        return;
    // Rows written from here on are read again once the index is taken.
    index_.awaitElsewhere();
    indexReader_ = std::make_unique<IndexReader>(db_->file(), runLimit_);
}

void DerivedTables::indexStep() {
    if (indexReader_) {
        const std::optional<bool> built = indexReader_->take(kIndexReaderWait);
        if (!built) return;
        if (*built) {
            index_.adopt(std::move(indexReader_->index));
            indexReader_.reset();
            return;
        }
        // The steps build it from where the index stands: begun, with the rows reported since.
        indexReader_.reset();
        indexReaderOff_ = true;
    }
    if (!index_.codesBuilt()) {
        index_.buildCodesStep(*db_);
        return;
    }
    index_.buildRowsStep(*db_);
}

void DerivedTables::awaitReadsBeside() {
    latest_.awaitReaders();
    while (indexReader_ && !indexReader_->take(std::chrono::seconds(1))) {
    }
}

bool DerivedTables::buildStep() {
    // A rollback would undo a build behind the flags; the caller tries again later.
    if (!derived::settled(*db_)) return true;
    latest_.joinRetired();
    retiredIndex_.clear();
    beginRead();
    // The index and the events are read beside the steps from the start, for what comes last.
    latest_.startReaders();
    startIndexReader();
    if (!unconfirmed_.built()) {
        lastStep_ = "unconfirmed";
        if (unconfirmed_.fillStep()) textKey_.reset();
        return true;
    }
    applyPending();
    if (!closure_.ready()) {
        lastStep_ = "closure";
        closure_.step();
        return true;
    }
    if (!index_.built()) {
        // While the index is still read beside the steps, the latest-event table's steps go first when they
        // have what they need, rather than waiting for the index.
        if (indexReader_ && !indexReader_->take(std::chrono::milliseconds(0)) && !latestEventReady() &&
            !latest_.stepWaits()) {
            lastStep_ = latest_.nextStepName();
            latest_.step();
            return true;
        }
        lastStep_ = "index";
        indexStep();
        return true;
    }
    // From here on a read builds a missing index at once.
    searchReady_ = true;
    lastStep_ = "";
    if (latestEventReady()) return false;
    lastStep_ = latest_.nextStepName();
    latest_.step();
    return true;
}

bool DerivedTables::fillTextMatch(const std::string& namePattern, const std::string& codePattern) {
    // Inside a transaction a rollback could restore an older fill behind the key's back.
    if (!derived::settled(*db_)) return false;
    if (textKey_ && textKey_->name == namePattern && textKey_->code == codePattern &&
        textKey_->changes == derived::changesOf(*db_)) {
        return true;
    }
    textKey_.reset();
    db_->executeStoppable("DELETE FROM temp.text_match");
    // Only for texts the index in memory cannot match (a LIKE wildcard in them): the rowid key drops
    // repeats, so no UNION needs a b-tree of its own.
    db_->executeStoppable(
        "INSERT OR IGNORE INTO temp.text_match SELECT rowid FROM main.devices WHERE display_name_normalized "
        "LIKE ?",
        params(namePattern));
    db_->executeStoppable(
        "INSERT OR IGNORE INTO temp.text_match SELECT d.rowid FROM main.devices d WHERE d.id IN (SELECT "
        "device_id FROM main.device_identifiers WHERE rowid IN (SELECT rowid FROM main.device_identifiers "
        "WHERE code_normalized LIKE ?))",
        params(codePattern));
    textKey_ = TextKey{namePattern, codePattern, derived::changesOf(*db_)};
    return true;
}

}  // namespace norvane
