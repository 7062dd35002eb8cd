#include "data/derived_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.h"
#include "data/database.h"
#include "data/sql_rules.h"
#include "data/sqlite_library.h"

namespace norvane {

namespace {

// Inside a trigger the TEMP tables are named without "temp.": SQLite refuses qualified names there, and
// unqualified ones resolve to TEMP first, which is why no TEMP table shares a main table's name.
constexpr const char* kCreate[] = {
    "CREATE TEMP TABLE derived_state (name TEXT PRIMARY KEY, ready INTEGER NOT NULL)",
    "INSERT INTO temp.derived_state VALUES ('latest_event', 0), ('closure', 0)",
    // Columns without a declared type keep the copied values exactly as stored.
    "CREATE TEMP TABLE latest_event (drow INTEGER PRIMARY KEY, device_id, event_id, event_type, occurred_at)",
    "CREATE INDEX temp.ix_latest_event_device ON latest_event (device_id)",
    "CREATE INDEX temp.ix_latest_event_type ON latest_event (event_type, occurred_at)",
    "CREATE INDEX temp.ix_latest_event_at ON latest_event (occurred_at)",
    "CREATE TEMP TABLE link_closure (project_id, drow INTEGER)",
    "CREATE INDEX temp.ix_link_closure ON link_closure (project_id, drow)",
    "CREATE TEMP TABLE linked_all (drow INTEGER PRIMARY KEY)",
    // The closure gathered by top-level project (a project's own links and those of the rows under it),
    // each device once, in the order the tree picker counts them.
    "CREATE TEMP TABLE root_closure (root, drow INTEGER, PRIMARY KEY (root, drow)) WITHOUT ROWID",
    "CREATE TEMP TABLE ident_by_device (irow INTEGER PRIMARY KEY, device_id)",
    "CREATE INDEX temp.ix_ident_by_device ON ident_by_device (device_id)",
    "CREATE TEMP TABLE unconfirmed (orow INTEGER PRIMARY KEY, entity_ids)",
    "CREATE TEMP TABLE text_match (rid INTEGER PRIMARY KEY)",

// The latest event of one device, recomputed from its rows; X stands for the device id.
#define NORVANE_LATEST_OF(X)                                                                              \
    "DELETE FROM latest_event WHERE device_id = " X                                                       \
    "; INSERT INTO latest_event SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at FROM devices d "  \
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

    // Inserted and changed identifier rows come through the update hook, like inserted devices. A delete
    // trigger stays on both tables: without one SQLite empties a table by a DELETE without WHERE in one
    // step and reports no row to the hook.
    "CREATE TEMP TRIGGER ident_on_delete AFTER DELETE ON main.device_identifiers BEGIN "
    "DELETE FROM ident_by_device WHERE irow = OLD.rowid; END",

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
constexpr const char* kIdentSelect = "SELECT rowid, device_id FROM main.device_identifiers";
constexpr const char* kUnconfirmedSelect =
    "SELECT rowid, entity_ids FROM main.sync_outbox WHERE " NORVANE_SQL_UNCONFIRMED_OPERATION;

const DerivedTables::Fresh kFresh[] = {
    {"latest_event", "drow, device_id, event_id, event_type, occurred_at", kLatestSelect},
    {"link_closure", "project_id, drow", kClosureSelect},
    {"linked_all", "drow", "SELECT DISTINCT drow FROM temp.link_closure"},
    {"root_closure", "root, drow", kRootClosureSelect},
    {"ident_by_device", "irow, device_id", kIdentSelect},
    {"unconfirmed", "orow, entity_ids", kUnconfirmedSelect},
};

std::string insertFrom(const char* table, const char* select) {
    return std::string("INSERT INTO temp.") + table + " " + select;
}

}  // namespace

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
        tables->index_.deviceChanged(rowid);
        if (operation == SQLITE_UPDATE) return;
        tables->devicesAddedOrRemoved_ = true;
        if (operation == SQLITE_INSERT) tables->insertedDevices_.insert(rowid);
    } else if (name == "device_identifiers") {
        tables->index_.identifierChanged(rowid);
        if (tables->searchReady_) tables->changedIdentifiers_.insert(rowid);
    } else if (name == "device_events") {
        ++tables->mainChanges_;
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
    if (!devicesAddedOrRemoved_ && insertedDevices_.empty() && changedIdentifiers_.empty()) return;
    const bool outside = sqlite().get_autocommit(db_->rawHandle()) != 0;
    // Each step is worked out again from the rows as they stand, so doing it twice does no harm.
    if (devicesAddedOrRemoved_) db_->execute(kClosureStale);
    {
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
        if (!changedIdentifiers_.empty() && searchReady_) {
            const SqlParams rows{rowidArray(changedIdentifiers_)};
            db_->execute("DELETE FROM temp.ident_by_device WHERE irow IN (SELECT value FROM json_each(?))",
                         rows);
            db_->execute(std::string("INSERT INTO temp.ident_by_device ") + kIdentSelect +
                             " WHERE rowid IN (SELECT value FROM json_each(?))",
                         rows);
        }
    }
    // Inside a transaction a rollback may take back what was just done; it is done again outside.
    if (outside) {
        devicesAddedOrRemoved_ = false;
        insertedDevices_.clear();
        changedIdentifiers_.clear();
    }
}

const SearchIndex* DerivedTables::searchIndex() const {
    if (!index_.built() || index_.tainted() || index_.pending() ||
        sqlite().get_autocommit(db_->rawHandle()) == 0)
        return nullptr;
    return &index_;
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
    sqlite().update_hook(db_->rawHandle(), &DerivedTables::onUpdate, this);
    index_.clear();
    rowsKey_.reset();
    // Filled later on a worker: a large register would otherwise hold back the first frame of the home page.
    dataVersion_.reset();
    searchReady_ = false;
    pendingAt_.reset();
}

void DerivedTables::runBuild(const char* name, const char* const* statements, int count) {
    // A savepoint of its own: the build writes TEMP tables only and needs no lock on the file.
    db_->execute("SAVEPOINT derived_build");
    try {
        for (int i = 0; i < count; ++i) db_->execute(statements[i]);
        if (name) {
            db_->execute("UPDATE temp.derived_state SET ready = 1 WHERE name = ?", params(name));
        }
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

void DerivedTables::fillSearchTables() {
    const std::string ident = insertFrom("ident_by_device", kIdentSelect);
    const std::string unconfirmed = insertFrom("unconfirmed", kUnconfirmedSelect);
    const char* const statements[] = {
        "DELETE FROM temp.ident_by_device",
        ident.c_str(),
        "DELETE FROM temp.unconfirmed",
        unconfirmed.c_str(),
    };
    runBuild(nullptr, statements, int(std::size(statements)));
}

void DerivedTables::buildSearchTables() {
    if (searchReady_ || sqlite().get_autocommit(db_->rawHandle()) == 0) return;
    beginRead();
    fillSearchTables();
    index_.build(*db_);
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
             searchReady_ ? "SELECT entity_ids FROM temp.unconfirmed"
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
    if (searchReady_) fillSearchTables();
    // Inside a transaction a rollback could take back what the index read: the next read outside builds it.
    if (index_.codesBuilt()) {
        if (sqlite().get_autocommit(db_->rawHandle()) != 0) {
            index_.build(*db_);
        } else {
            index_.clear();
        }
    }
    rowsKey_.reset();
    const char* const statements[] = {"DELETE FROM temp.text_match",
                                      "UPDATE temp.derived_state SET ready = 0"};
    runBuild(nullptr, statements, int(std::size(statements)));
    latestSeenAt_.reset();
    closureSeenAt_.reset();
    textKey_.reset();
    pendingAt_.reset();
    buildStage_ = 0;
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
        rebuildAll();
        rebuildOutside_ = !outside;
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
    const char* const statements[] = {"DELETE FROM temp.latest_event", insert.c_str()};
    runBuild("latest_event", statements, int(std::size(statements)));
    latestSeenAt_.reset();
}

bool DerivedTables::buildStep() {
    // A rollback would undo a build behind the flags; the caller tries again later.
    if (sqlite().get_autocommit(db_->rawHandle()) == 0) return true;
    beginRead();
    // The index first: once the search tables are ready, a read builds a missing index at once.
    if (!index_.codesBuilt()) {
        index_.buildCodes(*db_);
        return true;
    }
    if (!index_.built()) {
        index_.buildRows(*db_);
        return true;
    }
    if (!searchReady_) {
        fillSearchTables();
        searchReady_ = true;
        textKey_.reset();
        pendingAt_.reset();
        changedIdentifiers_.clear();
        return true;
    }
    if (!latestEventReady()) {
        // Runs of device rows; the triggers follow the table only once it is ready, so a write between two
        // runs (counted by the update hook) starts the table again.
        constexpr std::int64_t kRun = 8000;
        if (buildStage_ == 0 || mainChanges_ != changesAtStep_) {
            db_->execute("DELETE FROM temp.latest_event");
            latestNext_ = std::numeric_limits<std::int64_t>::min();
            buildStage_ = 1;
        }
        const auto bound = db_->selectFirst(
            "SELECT rowid AS n FROM main.devices WHERE rowid >= ? ORDER BY rowid LIMIT 1 OFFSET ?",
            params(latestNext_, kRun));
        const std::string insert = insertFrom("latest_event", kLatestSelect);
        try {
            if (bound) {
                const std::int64_t to = bound->integer("n").value_or(0);
                const std::string run = insert + " WHERE d.rowid >= " + std::to_string(latestNext_) +
                                        " AND d.rowid < " + std::to_string(to);
                const char* const statements[] = {run.c_str()};
                runBuild(nullptr, statements, 1);
                latestNext_ = to;
                changesAtStep_ = mainChanges_;
                return true;
            }
            const std::string run = insert + " WHERE d.rowid >= " + std::to_string(latestNext_);
            const char* const statements[] = {run.c_str()};
            runBuild("latest_event", statements, 1);
        } catch (...) {
            buildStage_ = 0;
            throw;
        }
        buildStage_ = 0;
        latestSeenAt_.reset();
        return true;
    }
    ensureClosure();
    return false;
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
