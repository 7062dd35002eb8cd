/*
 * Keeps a TEMP copy of the outbox rows that meet the unconfirmed condition, and a parsed set of
 * the entity ids in them. The statements of creates() must have run before a fill. Both fill() and
 * the last fillStep() set built_, which switches source() from the outbox to the copy; entityIds()
 * reads through source().
 */
#include "data/unconfirmed_rows.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "data/sql_rules.h"

namespace norvane {

namespace {

constexpr const char* kUnconfirmedSelect =
    "SELECT rowid, entity_ids FROM main.sync_outbox WHERE " NORVANE_SQL_UNCONFIRMED_OPERATION;

}  // namespace

// The update trigger deletes by the old rowid first, so a row that no longer meets the condition
// drops out of the copy.
const std::vector<const char*>& UnconfirmedRows::creates() {
    // Inside a trigger the TEMP table is named without "temp.", which SQLite refuses there.
    static const std::vector<const char*> statements = {
        "CREATE TEMP TABLE unconfirmed (orow INTEGER PRIMARY KEY, entity_ids)",
        "CREATE TEMP TRIGGER unconfirmed_on_insert AFTER INSERT ON main.sync_outbox BEGIN "
        "INSERT OR REPLACE INTO unconfirmed SELECT NEW.rowid, NEW.entity_ids WHERE "
        "NEW." NORVANE_SQL_UNCONFIRMED_OPERATION "; END",
        "CREATE TEMP TRIGGER unconfirmed_on_update AFTER UPDATE ON main.sync_outbox BEGIN "
        "DELETE FROM unconfirmed WHERE orow = OLD.rowid; "
        "INSERT OR REPLACE INTO unconfirmed SELECT NEW.rowid, NEW.entity_ids WHERE "
        "NEW." NORVANE_SQL_UNCONFIRMED_OPERATION "; END",
        "CREATE TEMP TRIGGER unconfirmed_on_delete AFTER DELETE ON main.sync_outbox BEGIN "
        "DELETE FROM unconfirmed WHERE orow = OLD.rowid; END",
    };
    return statements;
}

const char* UnconfirmedRows::freshSelect() { return kUnconfirmedSelect; }

void UnconfirmedRows::fill() {
    derived::runInSavepoint(
        *db_, {"DELETE FROM temp.unconfirmed", derived::insertFrom("unconfirmed", kUnconfirmedSelect)});
    filling_ = false;
    built_ = true;
    idsAt_.reset();
}

bool UnconfirmedRows::fillStep() {
    if (!filling_) {
        db_->execute("DELETE FROM temp.unconfirmed");
        const auto row = db_->selectFirst("SELECT min(rowid) AS lo, max(rowid) AS hi FROM main.sync_outbox");
        const auto lo = row ? row->integer("lo") : std::nullopt;
        const auto hi = row ? row->integer("hi") : std::nullopt;
        // While the copy is partial, source() must go on reading the outbox itself.
        built_ = false;
        filling_ = true;
        // The lower bound is exclusive: for rowids 5 to 9 it starts at 4, so row 5 is taken. An
        // empty outbox gives 0 and 0, and the loop is skipped.
        next_ = lo ? *lo - 1 : 0;
        last_ = hi ? *hi : 0;
    }
    // By rowid ranges: the outbox has no index its condition can use, and its rows are long.
    while (next_ < last_) {
        const derived::RunClock clock;
        const std::int64_t rows = run_.rows();
        // With next_ 40000, last_ 50000 and a run of 20000 rows, the range ends at 50000, not
        // 60000.
        const std::int64_t to = last_ - next_ > rows ? next_ + rows : last_;
        // A row the triggers added meanwhile is read again as it stands.
        db_->execute(std::string("INSERT OR REPLACE INTO temp.unconfirmed ") + kUnconfirmedSelect +
                         " AND rowid > ? AND rowid <= ?",
                     params(next_, to));
        next_ = to;
        run_.took(rows, clock.elapsed());
        if (next_ < last_) return false;
    }
    filling_ = false;
    built_ = true;
    idsAt_.reset();
    return true;
}

void UnconfirmedRows::reset() {
    built_ = false;
    filling_ = false;
    idsAt_.reset();
}

std::string UnconfirmedRows::source() const {
    return built_ ? "temp.unconfirmed"
                  : "(SELECT rowid AS orow, entity_ids FROM main.sync_outbox "
                    "WHERE " NORVANE_SQL_UNCONFIRMED_OPERATION ")";
}

const std::unordered_set<std::string>& UnconfirmedRows::entityIds() {
    const bool outside = derived::settled(*db_);
    const std::int64_t changes = derived::changesOf(*db_);
    if (outside && idsAt_ && *idsAt_ == changes) return ids_;
    // Dropped before the read, so a select that throws cannot leave an old count vouching for a
    // half-filled set.
    idsAt_.reset();
    ids_.clear();
    for (const auto& row : db_->select("SELECT entity_ids FROM " + source())) {
        const auto parsed = parseJson(row.text("entity_ids").value_or(""));
        if (!parsed || !parsed->is_array()) continue;
        for (const auto& element : *parsed) {
            if (element.is_string()) ids_.insert(element.get<std::string>());
        }
    }
    // Inside a transaction a rollback could take back rows without moving the count of changes.
    if (outside) idsAt_ = changes;
    // The reference is to the member set, which a later call may clear and refill; a caller that
    // keeps the ids needs a copy.
    return ids_;
}

}  // namespace norvane
