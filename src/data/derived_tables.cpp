#include "data/derived_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/json.h"
#include "data/database.h"
#include "data/sql_rules.h"
#include "data/sqlite_library.h"

namespace norvane {

namespace {

// The latest-event table's indexes by type and by time: dropped while a build in runs fills the table and
// made again at its end, since sorting the whole table once costs a fraction of keeping them through every
// insert. The table has no index by device id: its rows are found through the device rows by rowid, and
// keeping one cost as much as the inserts themselves.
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

// Inside a trigger the TEMP tables are named without "temp.": SQLite refuses qualified names there, and
// unqualified ones resolve to TEMP first, which is why no TEMP table shares a main table's name.
constexpr const char* kCreate[] = {
    "CREATE TEMP TABLE derived_state (name TEXT PRIMARY KEY, ready INTEGER NOT NULL)",
    "INSERT INTO temp.derived_state VALUES ('latest_event', 0), ('closure', 0)",
    // Columns without a declared type keep the copied values exactly as stored.
    "CREATE TEMP TABLE latest_event (drow INTEGER PRIMARY KEY, device_id, event_id, event_type, occurred_at)",
    "CREATE TEMP TABLE link_closure (project_id, drow INTEGER)",
    "CREATE INDEX temp.ix_link_closure ON link_closure (project_id, drow)",
    "CREATE TEMP TABLE linked_all (drow INTEGER PRIMARY KEY)",
    // The closure gathered by top-level project (a project's own links and those of the rows under it),
    // each device once, in the order the tree picker counts them.
    "CREATE TEMP TABLE root_closure (root, drow INTEGER, PRIMARY KEY (root, drow)) WITHOUT ROWID",
    "CREATE TEMP TABLE unconfirmed (orow INTEGER PRIMARY KEY, entity_ids)",
    "CREATE TEMP TABLE text_match (rid INTEGER PRIMARY KEY)",

// The latest event of one device, recomputed from its rows; X stands for the device id.
#define NORVANE_LATEST_OF(X)                                                                              \
    "DELETE FROM latest_event WHERE drow IN (SELECT rowid FROM devices WHERE id = " X                     \
    "); INSERT INTO latest_event SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at FROM devices d " \
    "JOIN device_events e ON e.rowid = (SELECT e2.rowid FROM device_events e2 WHERE e2.device_id = d.id " \
    "AND "                                                                                                \
    "e2.occurred_at IS NOT NULL AND e2.event_type <> 'correction' ORDER BY e2.occurred_at DESC, "         \
    "e2.recorded_at DESC, e2.id DESC LIMIT 1) WHERE d.id = " X "; "
#define NORVANE_LATEST_READY " WHEN (SELECT ready FROM derived_state WHERE name = 'latest_event') = 1 BEGIN "
#define NORVANE_CLOSURE_STALE "UPDATE derived_state SET ready = 0 WHERE name = 'closure' AND ready = 1; "

    "CREATE TEMP TRIGGER latest_event_on_insert AFTER INSERT ON main.device_events" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("NEW.device_id") "END",
    "CREATE TEMP TRIGGER latest_event_on_update AFTER UPDATE ON main.device_events" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("OLD.device_id") NORVANE_LATEST_OF("NEW.device_id") "END",
    "CREATE TEMP TRIGGER latest_event_on_delete AFTER DELETE ON main.device_events" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("OLD.device_id") "END",
    // A device row created for an id that events already name gains them (foreign keys do not prevent such
    // rows, since an upgrade writes with them off); the update hook reports the insert and the next read
    // does it, so that inserting devices runs no trigger.
    "CREATE TEMP TRIGGER latest_event_on_device_delete AFTER DELETE ON main.devices" NORVANE_LATEST_READY
    "DELETE FROM latest_event WHERE drow = OLD.rowid; END",
    "CREATE TEMP TRIGGER latest_event_on_device_id AFTER UPDATE OF id ON main.devices" NORVANE_LATEST_READY
    "DELETE FROM latest_event WHERE drow = OLD.rowid; " NORVANE_LATEST_OF("NEW.id") "END",

    "CREATE TEMP TRIGGER closure_on_link_insert AFTER INSERT ON main.project_device_links "
    "BEGIN " NORVANE_CLOSURE_STALE "END",
    "CREATE TEMP TRIGGER closure_on_link_update AFTER UPDATE ON main.project_device_links "
    "BEGIN " NORVANE_CLOSURE_STALE "END",
    "CREATE TEMP TRIGGER closure_on_link_delete AFTER DELETE ON main.project_device_links "
    "BEGIN " NORVANE_CLOSURE_STALE "END",
    "CREATE TEMP TRIGGER closure_on_membership_insert AFTER INSERT ON main.assembly_memberships "
    "BEGIN " NORVANE_CLOSURE_STALE "END",
    "CREATE TEMP TRIGGER closure_on_membership_update AFTER UPDATE ON main.assembly_memberships "
    "BEGIN " NORVANE_CLOSURE_STALE "END",
    "CREATE TEMP TRIGGER closure_on_membership_delete AFTER DELETE ON main.assembly_memberships "
    "BEGIN " NORVANE_CLOSURE_STALE "END",
    "CREATE TEMP TRIGGER closure_on_device_delete AFTER DELETE ON main.devices BEGIN " NORVANE_CLOSURE_STALE
    "END",
    "CREATE TEMP TRIGGER closure_on_device_id AFTER UPDATE OF id ON main.devices BEGIN " NORVANE_CLOSURE_STALE
    "END",
    "CREATE TEMP TRIGGER closure_on_project_insert AFTER INSERT ON main.projects BEGIN " NORVANE_CLOSURE_STALE
    "END",
    "CREATE TEMP TRIGGER closure_on_project_delete AFTER DELETE ON main.projects BEGIN " NORVANE_CLOSURE_STALE
    "END",
    "CREATE TEMP TRIGGER closure_on_project_parent AFTER UPDATE OF id, parent_id ON main.projects "
    "BEGIN " NORVANE_CLOSURE_STALE "END",

    "CREATE TEMP TRIGGER unconfirmed_on_insert AFTER INSERT ON main.sync_outbox BEGIN "
    "INSERT OR REPLACE INTO unconfirmed SELECT NEW.rowid, NEW.entity_ids WHERE "
    "NEW." NORVANE_SQL_UNCONFIRMED_OPERATION "; END",
    "CREATE TEMP TRIGGER unconfirmed_on_update AFTER UPDATE ON main.sync_outbox BEGIN "
    "DELETE FROM unconfirmed WHERE orow = OLD.rowid; "
    "INSERT OR REPLACE INTO unconfirmed SELECT NEW.rowid, NEW.entity_ids WHERE "
    "NEW." NORVANE_SQL_UNCONFIRMED_OPERATION "; END",
    "CREATE TEMP TRIGGER unconfirmed_on_delete AFTER DELETE ON main.sync_outbox BEGIN "
    "DELETE FROM unconfirmed WHERE orow = OLD.rowid; END",
#undef NORVANE_LATEST_OF
#undef NORVANE_LATEST_READY
#undef NORVANE_CLOSURE_STALE
};

constexpr const char* kLatestSelect =
    "SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at FROM main.devices d JOIN main.device_events e "
    "ON e.rowid = (SELECT e2.rowid FROM main.device_events e2 WHERE e2.device_id = d.id AND e2.occurred_at "
    "IS NOT "
    "NULL AND e2.event_type <> 'correction' ORDER BY e2.occurred_at DESC, e2.recorded_at DESC, e2.id DESC "
    "LIMIT 1)";
constexpr const char* kClosureStale =
    "UPDATE temp.derived_state SET ready = 0 WHERE name = 'closure' AND ready = 1";
constexpr const char* kClosureSelect =
    "WITH RECURSIVE down(project_id, id) AS (SELECT project_id, device_id FROM main.project_device_links "
    "WHERE linked_to IS NULL UNION SELECT down.project_id, m.child_device_id FROM down JOIN "
    "main.assembly_memberships m ON m.parent_device_id = down.id AND m.is_verified = 1 AND m.removed_at IS "
    "NULL AND m.is_removed = 0) SELECT DISTINCT down.project_id, d.rowid FROM down JOIN main.devices d ON "
    "d.id = down.id";
constexpr const char* kRootClosureSelect =
    "SELECT DISTINCT p.root, c.drow FROM temp.link_closure c JOIN (SELECT id AS pid, id AS root FROM "
    "main.projects WHERE parent_id IS NULL UNION ALL SELECT o.id, o.parent_id FROM main.projects o JOIN "
    "main.projects t ON t.id = o.parent_id AND t.parent_id IS NULL) p ON p.pid = c.project_id";
constexpr const char* kUnconfirmedSelect =
    "SELECT rowid, entity_ids FROM main.sync_outbox WHERE " NORVANE_SQL_UNCONFIRMED_OPERATION;

const DerivedTables::Fresh kFresh[] = {
    {"latest_event", "drow, device_id, event_id, event_type, occurred_at", kLatestSelect},
    {"link_closure", "project_id, drow", kClosureSelect},
    {"linked_all", "drow", "SELECT DISTINCT drow FROM temp.link_closure"},
    {"root_closure", "root, drow", kRootClosureSelect},
    {"unconfirmed", "orow, entity_ids", kUnconfirmedSelect},
};

std::string insertFrom(const char* table, const char* select) {
    return std::string("INSERT INTO temp.") + table + " " + select;
}

}  // namespace

DerivedTables::DerivedTables(Database& db) : db_(&db) {}
DerivedTables::~DerivedTables() = default;

const DerivedTables::Fresh* DerivedTables::freshForms(int& count) {
    count = int(std::size(kFresh));
    return kFresh;
}

void DerivedTables::onUpdate(void* self, int operation, const char* database, const char* table,
                             long long rowid) {
    auto* tables = static_cast<DerivedTables*>(self);
    if (std::string_view(database) != "main") return;
    const std::string_view name(table);
    if (name == "devices") {
        ++tables->mainChanges_;
        ++tables->linkChanges_;
        tables->index_.deviceChanged(rowid);
        if (operation == SQLITE_UPDATE) return;
        tables->devicesAddedOrRemoved_ = true;
        if (operation == SQLITE_INSERT) tables->insertedDevices_.insert(rowid);
    } else if (name == "device_identifiers") {
        tables->index_.identifierChanged(rowid);
    } else if (name == "device_events") {
        ++tables->mainChanges_;
    } else if (name == "project_device_links" || name == "assembly_memberships" || name == "projects") {
        ++tables->linkChanges_;
    }
}

static std::string rowidArray(const std::unordered_set<long long>& rowids) {
    std::string out = "[";
    for (const long long rowid : rowids) {
        if (out.size() > 1) out += ',';
        out += std::to_string(rowid);
    }
    return out + "]";
}

void DerivedTables::applyPending() {
    if (!devicesAddedOrRemoved_ && insertedDevices_.empty()) return;
    const bool outside = sqlite().get_autocommit(db_->rawHandle()) != 0;
    // Each step is worked out again from the rows as they stand, so doing it twice does no harm.
    if (devicesAddedOrRemoved_) db_->execute(kClosureStale);
    if (!insertedDevices_.empty() && readyCached(latestSeenAt_, "latest_event")) {
        const SqlParams rows{rowidArray(insertedDevices_)};
        // By id too: a row replaced under the same id (OR REPLACE) leaves its old rowid unreported.
        db_->execute(
            "DELETE FROM temp.latest_event WHERE drow IN (SELECT value FROM json_each(?1)) OR device_id "
            "IN (SELECT id FROM main.devices WHERE rowid IN (SELECT value FROM json_each(?1)))",
            rows);
        db_->execute(insertFrom("latest_event", kLatestSelect) +
                         std::string(" WHERE d.rowid IN (SELECT value FROM json_each(?))"),
                     rows);
    }
    // Inside a transaction a rollback may take back what was just done; it is done again outside.
    if (outside) {
        devicesAddedOrRemoved_ = false;
        insertedDevices_.clear();
    }
}

const SearchIndex* DerivedTables::searchIndex() const {
    if (!index_.built() || index_.tainted() || index_.pending() ||
        sqlite().get_autocommit(db_->rawHandle()) == 0)
        return nullptr;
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
    sqlite3* handle = db_->rawHandle();
    const bool outside = sqlite().get_autocommit(handle) != 0;
    const std::int64_t changes = sqlite().total_changes64(handle);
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
    for (const char* statement : kCreate) db_->execute(statement);
    for (const LatestIndex& index : kLatestIndexes) db_->execute(index.create);
    sqlite().update_hook(db_->rawHandle(), &DerivedTables::onUpdate, this);
    index_.clear();
    rowsKey_.reset();
    // Filled later on a worker: a large register would otherwise hold back the first frame of the home page.
    dataVersion_.reset();
    dropGather();
    searchReady_ = false;
    tablesReady_ = false;
    pendingAt_.reset();
}

template <class Body>
void DerivedTables::inSavepoint(Body&& body) {
    // A savepoint of its own: the build writes TEMP tables only and needs no lock on the file.
    db_->execute("SAVEPOINT derived_build");
    try {
        body();
        db_->execute("RELEASE derived_build");
    } catch (...) {
        try {
            db_->execute("ROLLBACK TO derived_build");
            db_->execute("RELEASE derived_build");
        } catch (...) {
        }
        throw;
    }
}

void DerivedTables::runBuild(const char* name, const char* const* statements, int count) {
    inSavepoint([&] {
        for (int i = 0; i < count; ++i) db_->execute(statements[i]);
        if (name) {
            db_->execute("UPDATE temp.derived_state SET ready = 1 WHERE name = ?", params(name));
        }
    });
}

void DerivedTables::fillSearchTables() {
    const std::string unconfirmed = insertFrom("unconfirmed", kUnconfirmedSelect);
    const char* const statements[] = {"DELETE FROM temp.unconfirmed", unconfirmed.c_str()};
    runBuild(nullptr, statements, int(std::size(statements)));
}

void DerivedTables::buildSearchTables() {
    if (searchReady_ || sqlite().get_autocommit(db_->rawHandle()) == 0) return;
    beginRead();
    dropGather();
    fillSearchTables();
    index_.build(*db_);
    tablesReady_ = true;
    searchReady_ = true;
    textKey_.reset();
    pendingAt_.reset();
}

const std::unordered_set<std::string>& DerivedTables::pendingEntityIds() {
    sqlite3* handle = db_->rawHandle();
    const bool outside = sqlite().get_autocommit(handle) != 0;
    const std::int64_t changes = sqlite().total_changes64(handle);
    if (outside && pendingAt_ && *pendingAt_ == changes) return pendingIds_;
    pendingAt_.reset();
    pendingIds_.clear();
    for (const auto& row : db_->select(
             tablesReady_ ? "SELECT entity_ids FROM temp.unconfirmed"
                          : "SELECT entity_ids FROM sync_outbox WHERE " NORVANE_SQL_UNCONFIRMED_OPERATION)) {
        const auto parsed = parseJson(row.text("entity_ids").value_or(""));
        if (!parsed || !parsed->is_array()) continue;
        for (const auto& element : *parsed) {
            if (element.is_string()) pendingIds_.insert(element.get<std::string>());
        }
    }
    // Inside a transaction a rollback could take back rows without moving the count of changes.
    if (outside) pendingAt_ = changes;
    return pendingIds_;
}

void DerivedTables::rebuildAll() {
    // Only what was built: a build inside a transaction could be rolled back behind the flag.
    if (tablesReady_) fillSearchTables();
    // Inside a transaction a rollback could take back what the index read: the next read outside builds it.
    // A build in runs begun before the commit starts again.
    if (index_.codesBuilt() && index_.built()) {
        if (sqlite().get_autocommit(db_->rawHandle()) != 0) {
            index_.build(*db_);
        } else {
            index_.clear();
        }
    } else if (index_.started()) {
        index_.clear();
    }
    resetSteps();
    rowsKey_.reset();
    const char* const statements[] = {"DELETE FROM temp.text_match",
                                      "UPDATE temp.derived_state SET ready = 0"};
    runBuild(nullptr, statements, int(std::size(statements)));
    latestSeenAt_.reset();
    closureSeenAt_.reset();
    textKey_.reset();
    pendingAt_.reset();
    const auto row = db_->selectFirst("PRAGMA data_version");
    dataVersion_ = row ? row->integer("data_version") : std::nullopt;
}

namespace {

constexpr std::string_view kTriggerPrefix = "CREATE TEMP TRIGGER ";

std::string triggerNameOf(std::string_view statement) {
    const std::string_view rest = statement.substr(kTriggerPrefix.size());
    return std::string(rest.substr(0, rest.find(' ')));
}

bool chosen(std::string_view statement, std::initializer_list<std::string_view> only) {
    if (statement.substr(0, kTriggerPrefix.size()) != kTriggerPrefix) return false;
    return only.size() == 0 || std::find(only.begin(), only.end(), triggerNameOf(statement)) != only.end();
}

}  // namespace

void DerivedTables::dropTriggers(std::initializer_list<std::string_view> only) {
    for (const char* statement : kCreate) {
        if (!chosen(statement, only)) continue;
        db_->execute("DROP TRIGGER IF EXISTS temp." + triggerNameOf(statement));
    }
}

void DerivedTables::createTriggers(std::initializer_list<std::string_view> only) {
    for (const char* statement : kCreate) {
        if (!chosen(statement, only)) continue;
        const std::string_view text(statement);
        db_->execute("CREATE TEMP TRIGGER IF NOT EXISTS " + std::string(text.substr(kTriggerPrefix.size())));
    }
}

DerivedTables::BulkLoad::BulkLoad(DerivedTables& tables)
    : tables_(tables), latestWasReady_(tables.latestEventReady()) {
    tables_.dropTriggers();
}

DerivedTables::BulkLoad::~BulkLoad() {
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
    const bool outside = sqlite().get_autocommit(db_->rawHandle()) != 0;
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
    if (searchReady_ && !index_.codesBuilt() && sqlite().get_autocommit(db_->rawHandle()) != 0)
        index_.build(*db_);
    // Inside a transaction what is read could still be rolled back; the reads then take the SQL forms.
    if (index_.pending() && sqlite().get_autocommit(db_->rawHandle()) != 0) index_.refresh(*db_);
}

bool DerivedTables::readyCached(std::optional<std::int64_t>& checkedAt, const char* name) {
    sqlite3* handle = db_->rawHandle();
    const bool outside = sqlite().get_autocommit(handle) != 0;
    const std::int64_t changes = sqlite().total_changes64(handle);
    if (outside && checkedAt && *checkedAt == changes) return true;
    const auto row = db_->selectFirst("SELECT ready FROM temp.derived_state WHERE name = ?", params(name));
    const bool ready = row && row->integer("ready") == 1;
    if (ready && outside) {
        checkedAt = changes;
    } else {
        checkedAt.reset();
    }
    return ready;
}

bool DerivedTables::latestEventReady() {
    applyPending();
    return readyCached(latestSeenAt_, "latest_event");
}

void DerivedTables::buildLatestEvent() {
    beginRead();
    if (latestEventReady()) return;
    const std::string insert = insertFrom("latest_event", kLatestSelect);
    const char* const statements[] = {"DELETE FROM temp.latest_event", insert.c_str(),
                                      kLatestIndexes[0].create, kLatestIndexes[1].create};
    static_assert(std::size(kLatestIndexes) == 2);
    runBuild("latest_event", statements, int(std::size(statements)));
    latestSeenAt_.reset();
    buildStage_ = 0;
    latest_.reset();
    dropGather();
}

namespace {

// A value as SQLite orders it: NULL, then numbers, then texts, then blobs; texts and blobs by their bytes
// (BINARY), an integer against a real by their exact values.
struct ValueView {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view bytes;
};

ValueView viewOf(const Database::RawRow& row, int column) {
    ValueView view;
    view.type = row.type(column);
    if (view.type == SQLITE_INTEGER) {
        view.integer = row.integer(column);
    } else if (view.type == SQLITE_FLOAT) {
        view.real = row.real(column);
    } else if (view.type != SQLITE_NULL) {
        view.bytes = row.text(column);
    }
    return view;
}

int rankOf(int type) {
    return type == SQLITE_NULL                              ? 0
           : type == SQLITE_INTEGER || type == SQLITE_FLOAT ? 1
           : type == SQLITE_TEXT                            ? 2
                                                            : 3;
}

int integerAgainstReal(std::int64_t i, double r) {
    if (r < -9223372036854775808.0) return 1;
    if (r >= 9223372036854775808.0) return -1;
    const auto whole = static_cast<std::int64_t>(r);
    if (i != whole) return i < whole ? -1 : 1;
    const auto widened = static_cast<double>(i);
    return widened < r ? -1 : widened > r ? 1 : 0;
}

int compareValues(const ValueView& a, const ValueView& b) {
    const int ra = rankOf(a.type);
    const int rb = rankOf(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER)
            return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        if (a.type == SQLITE_FLOAT && b.type == SQLITE_FLOAT)
            return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
        if (a.type == SQLITE_INTEGER) return integerAgainstReal(a.integer, b.real);
        return -integerAgainstReal(b.integer, a.real);
    }
    const std::size_t common = std::min(a.bytes.size(), b.bytes.size());
    const int bytes = common == 0 ? 0 : std::memcmp(a.bytes.data(), b.bytes.data(), common);
    if (bytes != 0) return bytes < 0 ? -1 : 1;
    return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

struct StoredValue {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;

    void assign(const ValueView& view) {
        type = view.type;
        integer = view.integer;
        real = view.real;
        bytes.assign(view.bytes);
    }
    ValueView view() const { return ValueView{type, integer, real, bytes}; }
    SqlValue sql() const {
        if (type == SQLITE_INTEGER) return integer;
        if (type == SQLITE_FLOAT) return real;
        if (type == SQLITE_TEXT) return bytes;
        return nullptr;
    }
};

// The key of a device id as `=` between two TEXT columns compares it: a text and a blob of the same bytes
// differ. False for a value no stored id can equal this way (NULL) or that the pass does not key (a number,
// which a TEXT column keeps only when it was declared otherwise).
bool keyOf(const Database::RawRow& row, int column, std::string& key, bool& odd) {
    const int type = row.type(column);
    if (type == SQLITE_NULL) return false;
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        odd = true;
        return false;
    }
    const std::string_view bytes = row.text(column);
    key.assign(1, type == SQLITE_TEXT ? 't' : 'b');
    key.append(bytes);
    return true;
}

// The next run of a table's rows after rowid `after`: its last rowid (none when no row is left) and its size.
struct NextRun {
    std::optional<std::int64_t> last;
    std::int64_t rows = 0;
};

NextRun nextRunOf(Database& db, const char* table, std::int64_t after, std::int64_t limit) {
    const auto row =
        db.selectFirst(std::string("SELECT max(rowid) AS n, count(*) AS c FROM (SELECT rowid FROM ") + table +
                           " WHERE rowid > ? ORDER BY rowid LIMIT ?)",
                       params(after, limit));
    if (!row) return {};
    return NextRun{row->integer("n"), row->integer("c").value_or(0)};
}

// Rows per run of each build in steps, each run a few tens of milliseconds on a large register.
constexpr std::int64_t kEventRun = 45000;
constexpr const char* kEventRunSelect =
    "SELECT rowid, device_id, occurred_at, recorded_at, id, event_type FROM main.device_events "
    "WHERE rowid > ? AND rowid <= ? AND occurred_at IS NOT NULL AND event_type <> 'correction' "
    "ORDER BY rowid LIMIT ?";
// Threads reading the events for the latest-event table, each over its own share of the rowids, and how long
// a step waits for them before it lets a search in.
constexpr int kGatherParts = 2;
constexpr std::chrono::milliseconds kGatherWait{40};
constexpr std::int64_t kDeviceRun = 8000;
constexpr std::int64_t kPlainDeviceRun = 8000;
constexpr std::int64_t kLinkRun = 1250;
constexpr std::size_t kInsertBatch = 100;

}  // namespace

struct DerivedTables::LatestPass {
    struct Pick {
        std::string key;
        std::int64_t event = 0;
        StoredValue occurredAt;
        StoredValue recordedAt;
        StoredValue id;
        StoredValue type;
    };
    // An open table of positions in picks: a million look-ups in a node-based map were mostly cache misses.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t pick = 0;  // its position + 1; 0: empty
    };
    std::vector<Pick> picks;
    std::vector<Slot> slots = std::vector<Slot>(1 << 12);
    std::string key;

    // The pick of the device id in `key`, added when asked for and missing; null when missing otherwise.
    Pick* find(bool add) {
        const std::size_t full = std::hash<std::string_view>{}(key);
        const auto tag = std::uint32_t(full >> 32);
        std::size_t mask = slots.size() - 1;
        for (std::size_t at = full & mask;; at = (at + 1) & mask) {
            Slot& slot = slots[at];
            if (slot.pick == 0) {
                if (!add) return nullptr;
                if ((picks.size() + 1) * 2 > slots.size()) {
                    grow();
                    return find(true);
                }
                picks.push_back(Pick{key, 0, {}, {}, {}, {}});
                slot = Slot{tag, std::uint32_t(picks.size())};
                return &picks.back();
            }
            if (slot.hash == tag && picks[slot.pick - 1].key == key) return &picks[slot.pick - 1];
        }
    }
    void reserve(std::size_t count) {
        picks.reserve(count);
        std::size_t size = slots.size();
        while (size < count * 2) size *= 2;
        if (size > slots.size()) slots.assign(size, Slot{});
    }
    // Keeps the event of `row` when it is its device's first so far in the table's order; `odd` when its
    // device id is of a kind the pass does not key.
    void take(const Database::RawRow& row, bool& odd) {
        if (!keyOf(row, 1, key, odd)) return;
        const ValueView at = viewOf(row, 2);
        const ValueView recorded = viewOf(row, 3);
        const ValueView id = viewOf(row, 4);
        const std::size_t before = picks.size();
        Pick& pick = *find(true);
        if (picks.size() == before && !later(at, recorded, id, pick)) return;
        pick.event = row.integer(0);
        pick.occurredAt.assign(at);
        pick.recordedAt.assign(recorded);
        pick.id.assign(id);
        pick.type.assign(viewOf(row, 5));
    }
    // Takes the picks of a pass over later rowids: one of them wins only when it comes first in the table's
    // order, as it would in a single pass, where a tie keeps the earlier row.
    void mergeFrom(LatestPass& other) {
        for (Pick& theirs : other.picks) {
            key = theirs.key;
            const std::size_t before = picks.size();
            Pick& pick = *find(true);
            if (picks.size() == before &&
                !later(theirs.occurredAt.view(), theirs.recordedAt.view(), theirs.id.view(), pick))
                continue;
            pick = std::move(theirs);
        }
        other.picks.clear();
    }
    static bool later(const ValueView& at, const ValueView& recorded, const ValueView& id, const Pick& pick) {
        int order = compareValues(at, pick.occurredAt.view());
        if (order == 0) order = compareValues(recorded, pick.recordedAt.view());
        if (order == 0) order = compareValues(id, pick.id.view());
        return order > 0;
    }
    void grow() {
        std::vector<Slot> larger(slots.size() * 2);
        const std::size_t mask = larger.size() - 1;
        for (std::size_t k = 0; k < picks.size(); ++k) {
            const std::size_t full = std::hash<std::string_view>{}(picks[k].key);
            std::size_t at = full & mask;
            while (larger[at].pick != 0) at = (at + 1) & mask;
            larger[at] = Slot{std::uint32_t(full >> 32), std::uint32_t(k + 1)};
        }
        slots = std::move(larger);
    }
};

// A connection of a thread reading beside the steps: it writes nothing, and reads through the memory map as
// ours does (without it, the readers' page reads slowed the steps on our connection two to three times).
static void readOnlyBeside(Database& reader) {
    reader.execute("PRAGMA query_only = 1");
    reader.execute("PRAGMA mmap_size = 1073741824");
}

// The events read for the latest-event table on threads of their own, each over a share of the rowids and
// its own connection to the file, while the steps build the other tables on ours. Each run is a read of its
// own, so a writer waits for one run at most; the step that takes the picks drops them when a write on our
// connection came after the reading began, and another connection's commit rebuilds everything anyway.
struct DerivedTables::LatestGather {
    enum class Result { reading, done, odd, failed };

    LatestGather(const std::filesystem::path& file, std::int64_t changesNow,
                 const std::vector<std::int64_t>& edges, std::size_t devices, std::int64_t run)
        : changes(changesNow), parts(edges.size() - 1) {
        running = int(parts.size());
        threads.reserve(parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k)
            threads.emplace_back([this, file, k, after = edges[k], last = edges[k + 1], devices, run] {
                read(file, k, after, last, devices, run);
            });
    }
    ~LatestGather() {
        stop = true;
        for (std::thread& thread : threads) thread.join();
    }
    LatestGather(const LatestGather&) = delete;
    LatestGather& operator=(const LatestGather&) = delete;

    // Waits for the readings at most `wait`.
    Result take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, wait, [this] { return merged; })) return Result::reading;
        return failed ? Result::failed : odd ? Result::odd : Result::done;
    }
    void mergeInto(LatestPass& pass) { pass = std::move(parts[0]); }

    // mainChanges_ when the reading began.
    const std::int64_t changes;
    std::atomic<bool> stop{false};

  private:
    void read(const std::filesystem::path& file, std::size_t part, std::int64_t after, std::int64_t last,
              std::size_t devices, std::int64_t run) {
        bool failedHere = false;
        bool oddHere = false;
        try {
            Database reader(file);
            readOnlyBeside(reader);
            LatestPass& pass = parts[part];
            pass.reserve(devices);
            for (std::int64_t next = after; !stop;) {
                std::int64_t read = 0;
                reader.stoppable([this] { return stop.load(); },
                                 [&] {
                                     reader.scan(kEventRunSelect, params(next, last, run),
                                                 [&](const Database::RawRow& row) {
                                                     ++read;
                                                     next = row.integer(0);
                                                     pass.take(row, oddHere);
                                                 });
                                 });
                if (oddHere || read < run) break;
            }
        } catch (const ReadAbandoned&) {
        } catch (...) {
            failedHere = true;
        }
        bool lastToEnd = false;
        {
            std::lock_guard lock(mutex);
            --running;
            failed = failed || failedHere;
            odd = odd || oddHere;
            lastToEnd = running == 0;
        }
        if (!lastToEnd) return;
        // The last reading to end merges them all, so that the step taking them has only to move them.
        try {
            if (!failed && !odd && !stop) {
                for (std::size_t k = 1; k < parts.size(); ++k) parts[0].mergeFrom(parts[k]);
            }
        } catch (...) {
            failedHere = true;
        }
        {
            std::lock_guard lock(mutex);
            failed = failed || failedHere;
            merged = true;
        }
        finished.notify_all();
    }

    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    bool merged = false;
    bool failed = false;
    bool odd = false;
    std::vector<LatestPass> parts;
    std::vector<std::thread> threads;
};

std::optional<std::pair<std::int64_t, std::uint64_t>> DerivedTables::spanToReadBeside(const char* table,
                                                                                      std::int64_t run) {
    const std::filesystem::path& file = db_->file();
    if (gatherOff_ || file.empty() || file == ":memory:") return std::nullopt;
    // Apart: a query with both reads the whole table, one with either takes one end of the b-tree.
    const auto first = db_->selectFirst(std::string("SELECT min(rowid) AS n FROM ") + table);
    const auto end = db_->selectFirst(std::string("SELECT max(rowid) AS n FROM ") + table);
    const auto lo = first ? first->integer("n") : std::nullopt;
    const auto hi = end ? end->integer("n") : std::nullopt;
    if (!lo || !hi) return std::nullopt;
    // A table that takes one run is read faster than a thread starts.
    const std::uint64_t width = std::uint64_t(*hi) - std::uint64_t(*lo);
    if (width < std::uint64_t(runOf(run))) return std::nullopt;
    return std::pair{*lo, width};
}

void DerivedTables::startGather() {
    const auto span = spanToReadBeside("main.device_events", kEventRun);
    if (!span) return;
    const std::uint64_t share = span->second / kGatherParts;
    std::vector<std::int64_t> edges{std::numeric_limits<std::int64_t>::min()};
    for (int k = 1; k < kGatherParts; ++k)
        edges.push_back(std::int64_t(std::uint64_t(span->first) + share * std::uint64_t(k)));
    edges.push_back(std::numeric_limits<std::int64_t>::max());
    const auto devices = db_->selectFirst("SELECT count(*) AS n FROM main.devices");
    gather_ = std::make_unique<LatestGather>(db_->file(), mainChanges_, edges,
                                             std::size_t(devices ? devices->integer("n").value_or(0) : 0),
                                             runOf(kEventRun));
}

// The search's index built on a thread of its own over its own connection, as the events are read.
struct DerivedTables::IndexGather {
    IndexGather(const std::filesystem::path& file, std::int64_t runLimit) {
        index.limitRuns(runLimit);
        thread = std::thread([this, file] {
            bool failedHere = false;
            try {
                Database reader(file);
                readOnlyBeside(reader);
                reader.stoppable([this] { return stop.load(); }, [&] { index.build(reader); });
            } catch (const ReadAbandoned&) {
                failedHere = true;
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
    ~IndexGather() {
        stop = true;
        thread.join();
    }
    IndexGather(const IndexGather&) = delete;
    IndexGather& operator=(const IndexGather&) = delete;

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

void DerivedTables::startIndexGather() {
    if (!spanToReadBeside("main.devices", kDeviceRun)) return;
    // Rows written from here on are read again once the index is taken.
    index_.awaitElsewhere();
    indexGather_ = std::make_unique<IndexGather>(
        db_->file(), runLimit_ == std::numeric_limits<std::int64_t>::max() ? 0 : runLimit_);
}

void DerivedTables::indexStep() {
    if (indexGather_) {
        const std::optional<bool> built = indexGather_->take(kGatherWait);
        if (!built) return;
        if (*built) {
            index_.adopt(std::move(indexGather_->index));
            indexGather_.reset();
            return;
        }
        // The steps build it from where the index stands: begun, with the rows reported since.
        indexGather_.reset();
        gatherOff_ = true;
    }
    if (!index_.codesBuilt()) {
        index_.buildCodesStep(*db_);
        return;
    }
    index_.buildRowsStep(*db_);
}

void DerivedTables::awaitReadsBeside() {
    while (gather_ && gather_->take(std::chrono::seconds(1)) == LatestGather::Result::reading) {
    }
    while (indexGather_ && !indexGather_->take(std::chrono::seconds(1))) {
    }
}

void DerivedTables::dropGather() {
    // Joined later, outside any transaction of ours: a reader may be waiting for a lock our writer holds.
    if (gather_) {
        gather_->stop = true;
        retired_.push_back(std::move(gather_));
    }
    if (indexGather_) {
        indexGather_->stop = true;
        retiredIndex_.push_back(std::move(indexGather_));
    }
}

void DerivedTables::resetSteps() {
    buildStage_ = 0;
    closureStage_ = 0;
    latest_.reset();
    dropGather();
}

bool DerivedTables::latestStep() {
    // The triggers follow the table only once it is ready, so a write between two runs (counted by the
    // update hook) starts it again.
    if (buildStage_ != 0 && mainChanges_ != changesAtStep_) buildStage_ = 0;
    if (buildStage_ == 0) {
        db_->execute("DELETE FROM temp.latest_event");
        // Nothing reads the table or runs its triggers before it is ready.
        for (const LatestIndex& index : kLatestIndexes)
            db_->execute(std::string("DROP INDEX IF EXISTS temp.") + index.name);
        latest_ = std::make_unique<LatestPass>();
        // Room for every device at once: growing moved every pick made so far, again and again.
        if (!gather_) {
            const auto devices = db_->selectFirst("SELECT count(*) AS n FROM main.devices");
            latest_->reserve(std::size_t(devices ? devices->integer("n").value_or(0) : 0));
        }
        latestNext_ = std::numeric_limits<std::int64_t>::min();
        buildStage_ = 1;
    }
    bool odd = false;
    const auto finish = [&](bool complete) {
        changesAtStep_ = mainChanges_;
        if (!complete) return false;
        buildStage_ = 0;
        latest_.reset();
        latestSeenAt_.reset();
        return true;
    };
    try {
        if (buildStage_ == 1) {
            // One pass over the events in rowid order keeps each device's first event in the table's order
            // (occurred_at DESC, recorded_at DESC, id DESC): reading them by device scattered the reads over
            // the whole table.
            LatestPass& pass = *latest_;
            if (gather_) {
                const auto taken = gather_->take(kGatherWait);
                if (taken == LatestGather::Result::reading) return finish(false);
                if (taken == LatestGather::Result::done && gather_->changes == mainChanges_) {
                    gather_->mergeInto(pass);
                    gather_.reset();
                    buildStage_ = 2;
                    latestNext_ = std::numeric_limits<std::int64_t>::min();
                    return finish(false);
                }
                // A write since the reading began leaves it behind; a failed reading leaves the pass to the
                // steps, as does an id the pass cannot key (read again below, then found odd).
                const bool again = taken == LatestGather::Result::done;
                gather_.reset();
                if (again) {
                    startGather();
                    return finish(false);
                }
                if (taken == LatestGather::Result::failed) gatherOff_ = true;
            }
            std::int64_t read = 0;
            db_->scan(kEventRunSelect,
                      params(latestNext_, std::numeric_limits<std::int64_t>::max(), runOf(kEventRun)),
                      [&](const Database::RawRow& row) {
                          ++read;
                          latestNext_ = row.integer(0);
                          pass.take(row, odd);
                      });
            if (odd) {
                buildStage_ = 3;
                db_->execute("DELETE FROM temp.latest_event");
                latestNext_ = std::numeric_limits<std::int64_t>::min();
                return finish(false);
            }
            if (read == runOf(kEventRun)) return finish(false);
            buildStage_ = 2;
            latestNext_ = std::numeric_limits<std::int64_t>::min();
            // A short last run leaves time for the devices in the same step (a small register's whole build).
            if (read >= runOf(kEventRun) / 2) return finish(false);
        }
        if (buildStage_ == 2) {
            LatestPass& pass = *latest_;
            std::int64_t read = 0;
            SqlParams batch;
            std::vector<std::int64_t> copied;
            db_->scan("SELECT rowid, id FROM main.devices WHERE rowid > ? ORDER BY rowid LIMIT ?",
                      params(latestNext_, runOf(kDeviceRun)), [&](const Database::RawRow& row) {
                          ++read;
                          latestNext_ = row.integer(0);
                          if (!keyOf(row, 1, pass.key, odd)) return;
                          const LatestPass::Pick* found = pass.find(false);
                          if (!found) return;
                          const LatestPass::Pick& pick = *found;
                          // A blob is copied by SQL, which keeps it a blob.
                          if (pass.key[0] != 't' || pick.id.type == SQLITE_BLOB ||
                              pick.type.type == SQLITE_BLOB || pick.occurredAt.type == SQLITE_BLOB) {
                              copied.push_back(row.integer(0));
                              copied.push_back(pick.event);
                              return;
                          }
                          batch.push_back(row.integer(0));
                          batch.push_back(pass.key.substr(1));
                          batch.push_back(pick.id.sql());
                          batch.push_back(pick.type.sql());
                          batch.push_back(pick.occurredAt.sql());
                      });
            if (odd) {
                buildStage_ = 3;
                db_->execute("DELETE FROM temp.latest_event");
                latestNext_ = std::numeric_limits<std::int64_t>::min();
                return finish(false);
            }
            const bool complete = read < runOf(kDeviceRun);
            inSavepoint([&] {
                std::string full;
                const std::size_t rows = batch.size() / 5;
                for (std::size_t first = 0; first < rows; first += kInsertBatch) {
                    const std::size_t count = std::min(kInsertBatch, rows - first);
                    std::string text = "INSERT INTO temp.latest_event VALUES (?, ?, ?, ?, ?)";
                    for (std::size_t k = 1; k < count; ++k) text += ", (?, ?, ?, ?, ?)";
                    const SqlParams values(batch.begin() + std::ptrdiff_t(first * 5),
                                           batch.begin() + std::ptrdiff_t((first + count) * 5));
                    db_->execute(text, values);
                }
                for (std::size_t k = 0; k < copied.size(); k += 2) {
                    db_->execute(
                        "INSERT INTO temp.latest_event SELECT d.rowid, d.id, e.id, e.event_type, "
                        "e.occurred_at "
                        "FROM main.devices d, main.device_events e WHERE d.rowid = ? AND e.rowid = ?",
                        params(copied[k], copied[k + 1]));
                }
            });
            if (complete) {
                buildStage_ = 4;
                latestIndexes_ = 0;
            }
            return finish(false);
        }
        if (buildStage_ == 4) {
            // One index per step; the table is ready with the last.
            db_->execute(kLatestIndexes[latestIndexes_++].create);
            if (latestIndexes_ < std::size(kLatestIndexes)) return finish(false);
            db_->execute("UPDATE temp.derived_state SET ready = 1 WHERE name = 'latest_event'");
            return finish(true);
        }
        // A device or event id the pass cannot key: runs of device rows through the table's own statement.
        const auto bound = db_->selectFirst(
            "SELECT rowid AS n FROM main.devices WHERE rowid >= ? ORDER BY rowid LIMIT 1 OFFSET ?",
            params(latestNext_, runOf(kPlainDeviceRun)));
        const std::string insert = insertFrom("latest_event", kLatestSelect);
        if (bound) {
            const std::int64_t to = bound->integer("n").value_or(0);
            const std::string run = insert + " WHERE d.rowid >= " + std::to_string(latestNext_) +
                                    " AND d.rowid < " + std::to_string(to);
            const char* const statements[] = {run.c_str()};
            runBuild(nullptr, statements, 1);
            latestNext_ = to;
            return finish(false);
        }
        const std::string run = insert + " WHERE d.rowid >= " + std::to_string(latestNext_);
        const char* const statements[] = {run.c_str()};
        runBuild(nullptr, statements, 1);
        buildStage_ = 4;
        latestIndexes_ = 0;
        return finish(false);
    } catch (...) {
        buildStage_ = 0;
        latest_.reset();
        throw;
    }
}

bool DerivedTables::closureStep() {
    // The triggers only mark a ready closure stale; a write between two runs starts the build again.
    if (closureStage_ != 0 && linkChanges_ != changesAtClosure_) closureStage_ = 0;
    if (closureStage_ == 0) {
        const char* const statements[] = {"DELETE FROM temp.link_closure", "DELETE FROM temp.linked_all",
                                          "DELETE FROM temp.root_closure"};
        runBuild(nullptr, statements, int(std::size(statements)));
        closureNext_ = std::numeric_limits<std::int64_t>::min();
        closureStage_ = 1;
    }
    try {
        const NextRun run = nextRunOf(*db_, "main.project_device_links", closureNext_, runOf(kLinkRun));
        if (const auto to = run.last) {
            // The links of a run of rows; a pair another run has already added is left out, so that the
            // table holds each pair once, as its one statement gives it.
            inSavepoint([&] {
                db_->execute(
                    "WITH RECURSIVE down(project_id, id) AS (SELECT project_id, device_id FROM "
                    "main.project_device_links WHERE linked_to IS NULL AND rowid > ?1 AND rowid <= ?2 UNION "
                    "SELECT down.project_id, m.child_device_id FROM down JOIN main.assembly_memberships m ON "
                    "m.parent_device_id = down.id AND m.is_verified = 1 AND m.removed_at IS NULL AND "
                    "m.is_removed = 0) INSERT INTO temp.link_closure SELECT DISTINCT down.project_id, "
                    "d.rowid "
                    "FROM down JOIN main.devices d ON d.id = down.id WHERE NOT EXISTS (SELECT 1 FROM "
                    "temp.link_closure c WHERE c.project_id IS down.project_id AND c.drow = d.rowid)",
                    params(closureNext_, *to));
            });
            closureNext_ = *to;
            changesAtClosure_ = linkChanges_;
            // A short last run leaves time for the tables drawn from the closure in the same step.
            if (run.rows >= runOf(kLinkRun) / 2) return false;
        }
        const std::string roots = insertFrom("root_closure", kRootClosureSelect);
        const char* const statements[] = {
            "INSERT INTO temp.linked_all SELECT DISTINCT drow FROM temp.link_closure",
            roots.c_str(),
        };
        runBuild("closure", statements, int(std::size(statements)));
    } catch (...) {
        closureStage_ = 0;
        throw;
    }
    closureStage_ = 0;
    closureSeenAt_.reset();
    return true;
}

bool DerivedTables::buildStep() {
    // A rollback would undo a build behind the flags; the caller tries again later.
    if (sqlite().get_autocommit(db_->rawHandle()) == 0) return true;
    retired_.clear();
    retiredIndex_.clear();
    beginRead();
    // The index and the events are read beside the steps from the start, for what comes last.
    if (!gather_ && buildStage_ == 0 && !latestEventReady()) startGather();
    if (!indexGather_ && !index_.started() && !index_.built()) startIndexGather();
    if (!tablesReady_) {
        fillSearchTables();
        tablesReady_ = true;
        textKey_.reset();
        pendingAt_.reset();
        return true;
    }
    applyPending();
    if (!readyCached(closureSeenAt_, "closure")) {
        closureStep();
        return true;
    }
    if (!index_.built()) {
        indexStep();
        return true;
    }
    // From here on a read builds a missing index at once.
    searchReady_ = true;
    if (latestEventReady()) return false;
    latestStep();
    return true;
}

void DerivedTables::buildClosure() {
    const std::string insert = insertFrom("link_closure", kClosureSelect);
    const std::string roots = insertFrom("root_closure", kRootClosureSelect);
    const char* const statements[] = {
        "DELETE FROM temp.link_closure",
        "DELETE FROM temp.linked_all",
        "DELETE FROM temp.root_closure",
        insert.c_str(),
        "INSERT INTO temp.linked_all SELECT DISTINCT drow FROM temp.link_closure",
        roots.c_str(),
    };
    runBuild("closure", statements, int(std::size(statements)));
    closureStage_ = 0;
}

void DerivedTables::ensureClosure() {
    applyPending();
    if (readyCached(closureSeenAt_, "closure")) return;
    buildClosure();
    readyCached(closureSeenAt_, "closure");
}

bool DerivedTables::fillTextMatch(const std::string& namePattern, const std::string& codePattern) {
    sqlite3* handle = db_->rawHandle();
    // Inside a transaction a rollback could restore an older fill behind the key's back.
    if (sqlite().get_autocommit(handle) == 0) return false;
    if (textKey_ && textKey_->name == namePattern && textKey_->code == codePattern &&
        textKey_->changes == sqlite().total_changes64(handle)) {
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
    textKey_ = TextKey{namePattern, codePattern, sqlite().total_changes64(handle)};
    return true;
}

DerivedTables::DeviceRun::DeviceRun(DerivedTables& tables) {
    if (sqlite().get_autocommit(tables.db_->rawHandle()) != 0) {
        throw DatabaseError("Прогон записей устройств начат вне транзакции");
    }
}

}  // namespace norvane
