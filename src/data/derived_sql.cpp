/*
 * Gives the builds of the derived tables their shared tools over one connection: savepoints,
 * cached ready flags, and runs of rows by rowid. A flag's cached answer rests on the connection's
 * change count and on no transaction being open. A build asks for the next run after the last
 * rowid it handled, then reports the time taken, which sets the size of the run after that.
 */
#include "data/derived_sql.h"

#include <sqlite3.h>

#include <algorithm>

#include "data/sqlite_library.h"

namespace norvane::derived {

// SQLite leaves autocommit mode on SAVEPOINT as well as BEGIN, so this is false inside inSavepoint
// too.
bool settled(Database& db) { return sqlite().get_autocommit(db.rawHandle()) != 0; }

std::int64_t changesOf(Database& db) { return sqlite().total_changes64(db.rawHandle()); }

void runInSavepoint(Database& db, const std::vector<std::string>& statements) {
    inSavepoint(db, [&] {
        for (const std::string& statement : statements) db.execute(statement);
    });
}

std::string insertFrom(const char* table, const char* select) {
    return std::string("INSERT INTO temp.") + table + " " + select;
}

bool ReadyFlag::read(Database& db) {
    const bool outside = settled(db);
    const std::int64_t changes = changesOf(db);
    if (outside && seenAt_ && *seenAt_ == changes) return true;
    const auto row = db.selectFirst("SELECT ready FROM temp.derived_state WHERE name = ?", params(name_));
    // A missing row or a NULL counts as not ready.
    const bool ready = row && row->integer("ready") == 1;
    if (ready && outside) {
        seenAt_ = changes;
    } else {
        // Not ready is never remembered, nor is an answer read inside a transaction, so the next
        // call queries again.
        seenAt_.reset();
    }
    return ready;
}

void ReadyFlag::set(Database& db, bool ready) {
    db.execute("UPDATE temp.derived_state SET ready = ? WHERE name = ?", params(ready ? 1 : 0, name_));
    seenAt_.reset();
}

NextRun nextRunOf(Database& db, const char* table, std::int64_t after, std::int64_t limit) {
    // With rowids 3, 7, 9, 12, after 3 and limit 2 give last 9 and rows 2; past the end max is
    // NULL, so last is empty and rows 0.
    const auto row =
        db.selectFirst(std::string("SELECT max(rowid) AS n, count(*) AS c FROM (SELECT rowid FROM ") + table +
                           " WHERE rowid > ? ORDER BY rowid LIMIT ?)",
                       params(after, limit));
    if (!row) return {};
    return NextRun{row->integer("n"), row->integer("c").value_or(0)};
}

std::optional<std::pair<std::int64_t, std::uint64_t>> spanToReadBeside(Database& db, const char* table,
                                                                       std::int64_t run) {
    const std::filesystem::path& file = db.file();
    // An in-memory or unnamed database belongs to its own connection; a second one could not read
    // its rows.
    if (file.empty() || file == ":memory:") return std::nullopt;
    // Apart: a query with both reads the whole table, one with either takes one end of the b-tree.
    const auto first = db.selectFirst(std::string("SELECT min(rowid) AS n FROM ") + table);
    const auto end = db.selectFirst(std::string("SELECT max(rowid) AS n FROM ") + table);
    const auto lo = first ? first->integer("n") : std::nullopt;
    const auto hi = end ? end->integer("n") : std::nullopt;
    if (!lo || !hi) return std::nullopt;
    // A table that takes one run is read faster than a thread starts.
    const std::uint64_t width = std::uint64_t(*hi) - std::uint64_t(*lo);
    // Gaps count: rowids 1 and 9001 alone give a width of 9000.
    if (width < std::uint64_t(run)) return std::nullopt;
    return std::pair{*lo, width};
}

void RunSize::took(std::int64_t rows, std::chrono::steady_clock::duration took) {
    // A short run (the last of a table) says little about the rate.
    if (rows < rows_ / 2) return;
    // The floor of 1 ms keeps the division below from meeting zero.
    const double spent = std::max(std::chrono::duration<double, std::milli>(took).count(), 1.0);
    // 2000 rows in 80 ms give 1000; in 10 ms they give 8000, which the doubling limit cuts to 4000
    // if rows_ was 2000.
    const double fitting = double(rows) * double(aim.count()) / spent;
    // Shrinks at once; grows at most twofold a run.
    const auto next = std::int64_t(std::min(fitting, double(rows_) * 2));
    rows_ = std::clamp(next, least_, most_);
}

}  // namespace norvane::derived
