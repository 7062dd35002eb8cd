#include "data/derived_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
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
    // Every normalised name some device carries (names repeat: a fifth as many values as devices), and the
    // codes of each run of 64 identifier rows joined into one text. Matching these first leaves the
    // devices and identifiers to be checked one by one only where a match can be.
    "CREATE TEMP TABLE name_values (name PRIMARY KEY)",
    "CREATE TEMP TABLE code_chunks (chunk INTEGER PRIMARY KEY, codes)",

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
// The chunk of identifier rows holding rowid X, joined again from its rows.
#define NORVANE_CHUNK_OF(X)                                                  \
    "DELETE FROM code_chunks WHERE chunk = (" X                              \
    ") >> 6; INSERT INTO code_chunks SELECT chunk, codes FROM "              \
    "(SELECT (" X                                                            \
    ") >> 6 AS chunk, (SELECT group_concat(code_normalized, char(10)) FROM " \
    "device_identifiers WHERE rowid BETWEEN ((" X ") >> 6) << 6 AND (((" X   \
    ") >> 6) << 6) + 63) AS codes) "                                         \
    "WHERE codes IS NOT NULL; "

    "CREATE TEMP TRIGGER latest_event_on_insert AFTER INSERT ON main.device_events" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("NEW.device_id") "END",
    "CREATE TEMP TRIGGER latest_event_on_update AFTER UPDATE ON main.device_events" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("OLD.device_id") NORVANE_LATEST_OF("NEW.device_id") "END",
    "CREATE TEMP TRIGGER latest_event_on_delete AFTER DELETE ON main.device_events" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("OLD.device_id") "END",
    // A device row created for an id that events already name gains them; foreign keys do not prevent
    // such rows, since an upgrade writes with them off.
    "CREATE TEMP TRIGGER latest_event_on_device_insert AFTER INSERT ON main.devices" NORVANE_LATEST_READY
        NORVANE_LATEST_OF("NEW.id") "END",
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
    "CREATE TEMP TRIGGER closure_on_device_insert AFTER INSERT ON main.devices BEGIN " NORVANE_CLOSURE_STALE
    "END",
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

    "CREATE TEMP TRIGGER ident_on_insert AFTER INSERT ON main.device_identifiers BEGIN "
    "INSERT OR REPLACE INTO ident_by_device VALUES (NEW.rowid, NEW.device_id); END",
    "CREATE TEMP TRIGGER ident_on_delete AFTER DELETE ON main.device_identifiers BEGIN "
    "DELETE FROM ident_by_device WHERE irow = OLD.rowid; END",
    "CREATE TEMP TRIGGER ident_on_update AFTER UPDATE OF device_id ON main.device_identifiers BEGIN "
    "DELETE FROM ident_by_device WHERE irow = OLD.rowid; "
    "INSERT OR REPLACE INTO ident_by_device VALUES (NEW.rowid, NEW.device_id); END",

// Names are only ever added: a value no device carries any more matches no device row. An upsert, not OR
// IGNORE: the writing statement's conflict handling replaces a trigger's OR clause but not its upsert; and
// a SELECT reading name_values itself would make SQLite copy its result aside for every row.
#define NORVANE_NAME_OF_NEW                                                                                \
    "INSERT INTO name_values SELECT NEW.display_name_normalized WHERE NEW.display_name_normalized IS NOT " \
    "NULL ON CONFLICT (name) DO NOTHING; "
    "CREATE TEMP TRIGGER names_on_device_insert AFTER INSERT ON main.devices BEGIN " NORVANE_NAME_OF_NEW
    "END",
    "CREATE TEMP TRIGGER names_on_device_name AFTER UPDATE OF display_name_normalized ON main.devices "
    "BEGIN " NORVANE_NAME_OF_NEW "END",
    // A new row is nearly always the last of its chunk: its code is appended instead of the chunk's 64 rows
    // joined again. A row inserted before others of its chunk drops the chunk, and so does the join; the
    // insert joins the chunk only when the update found no row (changes() counts the trigger's last
    // statement).
    "CREATE TEMP TRIGGER codes_on_insert AFTER INSERT ON main.device_identifiers BEGIN "
    "DELETE FROM code_chunks WHERE chunk = NEW.rowid >> 6 AND EXISTS (SELECT 1 FROM main.device_identifiers "
    "WHERE rowid > NEW.rowid AND rowid <= ((NEW.rowid >> 6) << 6) + 63); "
    "UPDATE code_chunks SET codes = codes || char(10) || NEW.code_normalized WHERE chunk = NEW.rowid >> 6; "
    "INSERT INTO code_chunks SELECT chunk, codes FROM (SELECT NEW.rowid >> 6 AS chunk, (SELECT "
    "group_concat(code_normalized, char(10)) FROM device_identifiers WHERE rowid BETWEEN (NEW.rowid >> 6) << "
    "6 "
    "AND ((NEW.rowid >> 6) << 6) + 63) AS codes WHERE changes() = 0) WHERE codes IS NOT NULL; END",
    "CREATE TEMP TRIGGER codes_on_delete AFTER DELETE ON main.device_identifiers BEGIN " NORVANE_CHUNK_OF(
        "OLD.rowid") "END",
    "CREATE TEMP TRIGGER codes_on_update AFTER UPDATE OF code_normalized ON main.device_identifiers "
    "BEGIN " NORVANE_CHUNK_OF("OLD.rowid") NORVANE_CHUNK_OF("NEW.rowid") "END",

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
#undef NORVANE_CHUNK_OF
#undef NORVANE_NAME_OF_NEW
};

constexpr const char* kLatestSelect =
    "SELECT d.rowid, d.id, e.id, e.event_type, e.occurred_at FROM main.devices d JOIN main.device_events e "
    "ON e.rowid = (SELECT e2.rowid FROM main.device_events e2 WHERE e2.device_id = d.id AND e2.occurred_at "
    "IS NOT "
    "NULL AND e2.event_type <> 'correction' ORDER BY e2.occurred_at DESC, e2.recorded_at DESC, e2.id DESC "
    "LIMIT 1)";
// The names of a run's rows, given as one JSON array.
constexpr const char* kNamesInsert =
    "INSERT INTO temp.name_values SELECT value FROM json_each(?) WHERE value IS NOT NULL ON CONFLICT (name) "
    "DO "
    "NOTHING";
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
constexpr const char* kNamesSelect =
    "SELECT DISTINCT display_name_normalized FROM main.devices WHERE display_name_normalized IS NOT NULL";
// Each chunk's codes joined in rowid order, as the trigger joins them.
constexpr const char* kChunksSelect =
    "SELECT chunk, codes FROM (SELECT c.chunk AS chunk, (SELECT group_concat(i.code_normalized, char(10)) "
    "FROM main.device_identifiers i WHERE i.rowid BETWEEN c.chunk << 6 AND (c.chunk << 6) + 63) AS codes "
    "FROM (SELECT DISTINCT rowid >> 6 AS chunk FROM main.device_identifiers) c) WHERE codes IS NOT NULL";

const DerivedTables::Fresh kFresh[] = {
    {"latest_event", "drow, device_id, event_id, event_type, occurred_at", kLatestSelect},
    {"link_closure", "project_id, drow", kClosureSelect},
    {"linked_all", "drow", "SELECT DISTINCT drow FROM temp.link_closure"},
    {"root_closure", "root, drow", kRootClosureSelect},
    {"ident_by_device", "irow, device_id", kIdentSelect},
    {"unconfirmed", "orow, entity_ids", kUnconfirmedSelect},
    {"name_values", "name", kNamesSelect, true},
    {"code_chunks", "chunk, codes", kChunksSelect},
};

// Characters of a UTF-8 text, the pattern's own "%" included.
std::size_t letterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::string insertFrom(const char* table, const char* select) {
    return std::string("INSERT INTO temp.") + table + " " + select;
}

}  // namespace

const DerivedTables::Fresh* DerivedTables::freshForms(int& count) {
    count = int(std::size(kFresh));
    return kFresh;
}

void DerivedTables::install() {
    for (const char* statement : kCreate) db_->execute(statement);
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
    const std::string names = insertFrom("name_values", kNamesSelect);
    const std::string chunks = insertFrom("code_chunks", kChunksSelect);
    const char* const statements[] = {
        "DELETE FROM temp.ident_by_device", ident.c_str(),
        "DELETE FROM temp.unconfirmed",     unconfirmed.c_str(),
        "DELETE FROM temp.name_values",     names.c_str(),
        "DELETE FROM temp.code_chunks",     chunks.c_str(),
    };
    runBuild(nullptr, statements, int(std::size(statements)));
}

void DerivedTables::buildSearchTables() {
    if (searchReady_ || sqlite().get_autocommit(db_->rawHandle()) == 0) return;
    beginRead();
    fillSearchTables();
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

// The triggers a run of device upserts stands in for.
const std::initializer_list<std::string_view> kDeviceUpsertTriggers = {
    "latest_event_on_device_insert", "closure_on_device_insert", "names_on_device_insert",
    "names_on_device_name"};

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
    if (triggersMissing_) {
        createTriggers();
        triggersMissing_ = false;
        rebuildAll();
        return;
    }
    const auto row = db_->selectFirst("PRAGMA data_version");
    const auto version = row ? row->integer("data_version") : std::nullopt;
    // Another connection committed: none of its writes went through our triggers.
    if (version != dataVersion_) rebuildAll();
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

bool DerivedTables::latestEventReady() { return readyCached(latestSeenAt_, "latest_event"); }

void DerivedTables::buildLatestEvent() {
    beginRead();
    if (latestEventReady()) return;
    const std::string insert = insertFrom("latest_event", kLatestSelect);
    const char* const statements[] = {"DELETE FROM temp.latest_event", insert.c_str()};
    runBuild("latest_event", statements, int(std::size(statements)));
    latestSeenAt_.reset();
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
    // The rowid key drops repeats, so no UNION needs a b-tree of its own. Each distinct name is matched
    // once.
    if (searchReady_) {
        db_->executeStoppable(
            "INSERT OR IGNORE INTO temp.text_match SELECT d.rowid FROM main.devices d WHERE "
            "d.display_name_normalized IN (SELECT name FROM temp.name_values WHERE name LIKE ?)",
            params(namePattern));
    } else {
        db_->executeStoppable(
            "INSERT OR IGNORE INTO temp.text_match SELECT rowid FROM main.devices WHERE "
            "display_name_normalized LIKE ?",
            params(namePattern));
    }
    // Only the chunks whose joined codes match are looked into: a code matching the pattern makes its
    // chunk's text match it too. A text of one or two letters matches nearly every chunk, so it goes
    // through the codes alone.
    if (searchReady_ && letterCount(codePattern) >= 5) {
        db_->executeStoppable(
            "INSERT OR IGNORE INTO temp.text_match SELECT d.rowid FROM main.devices d WHERE d.id IN (SELECT "
            "i.device_id FROM temp.code_chunks c JOIN main.device_identifiers i ON i.rowid BETWEEN c.chunk "
            "<< 6 AND (c.chunk << 6) + 63 WHERE c.codes LIKE ?1 AND i.code_normalized LIKE ?1)",
            params(codePattern));
    } else {
        db_->executeStoppable(
            "INSERT OR IGNORE INTO temp.text_match SELECT d.rowid FROM main.devices d WHERE d.id IN (SELECT "
            "device_id FROM main.device_identifiers WHERE rowid IN (SELECT rowid FROM "
            "main.device_identifiers "
            "WHERE code_normalized LIKE ?))",
            params(codePattern));
    }
    textKey_ = TextKey{namePattern, codePattern, sqlite().total_changes64(handle)};
    return true;
}

DerivedTables::DeviceRun::DeviceRun(DerivedTables& tables) : tables_(tables) {
    // Outside a transaction the drops would stand on their own, and a failure could leave them for good.
    if (sqlite().get_autocommit(tables_.db_->rawHandle()) != 0) {
        throw DatabaseError("Прогон записей устройств начат вне транзакции");
    }
    tables_.dropTriggers(kDeviceUpsertTriggers);
}

DerivedTables::DeviceRun::~DeviceRun() {
    // SQLite ended the transaction on its own (a full disk, say): its rollback brought the triggers back.
    if (sqlite().get_autocommit(tables_.db_->rawHandle()) != 0) return;
    try {
        tables_.createTriggers(kDeviceUpsertTriggers);
    } catch (...) {
        // A destructor must not throw; the next read puts the triggers back and rebuilds.
        tables_.triggersMissing_ = true;
        tables_.dataVersion_.reset();
    }
}

void DerivedTables::DeviceRun::markInsert() { sqlite().set_last_insert_rowid(tables_.db_->rawHandle(), 0); }

// An upsert that updates leaves the last inserted rowid as it was; one that inserts sets it.
bool DerivedTables::DeviceRun::insertSeen() {
    return sqlite().last_insert_rowid(tables_.db_->rawHandle()) != 0;
}

void DerivedTables::DeviceRun::finish() {
    if (!names_.empty()) tables_.db_->execute(kNamesInsert, SqlParams{idList(names_)});
    names_.clear();
    if (inserted_.empty()) return;
    tables_.db_->execute(kClosureStale);
    if (tables_.latestEventReady()) {
        // A device row made for an id that events already name gains its latest event.
        const SqlParams ids{idList(inserted_)};
        tables_.db_->execute("DELETE FROM temp.latest_event WHERE device_id" + std::string(inIdList), ids);
        tables_.db_->execute(
            insertFrom("latest_event", kLatestSelect) + " WHERE d.id" + std::string(inIdList), ids);
    }
    inserted_.clear();
}

}  // namespace norvane
