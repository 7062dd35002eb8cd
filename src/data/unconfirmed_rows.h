#pragma once

// The outbox rows not yet confirmed (temp.unconfirmed), kept current by TEMP triggers on sync_outbox, and
// the entity ids they name, parsed once per change of the connection. Until the table is built the reads
// take the outbox itself, with the same rows.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/database.h"
#include "data/derived_sql.h"

namespace norvane {

class UnconfirmedRows {
  public:
    explicit UnconfirmedRows(Database& db) : db_(&db) {}

    // The table and its triggers, run at the opening.
    static const std::vector<const char*>& creates();
    // The table's statement from scratch, for checks against the kept table.
    static const char* freshSelect();

    // Fills the table at once.
    void fill();
    // One run of the fill, by rowid; true once the table is complete. The triggers keep every row written
    // meanwhile, in runs done or to come, so a write between two runs needs no new start.
    bool fillStep();
    // Forgets the table: the next fill starts from nothing.
    void reset();
    bool built() const { return built_; }
    void limitRuns(std::int64_t rows) { run_.cap(rows); }

    // The ids named by unconfirmed outbox rows (every status but confirmed); a row whose entity_ids is not a
    // JSON array is skipped, and so is an element that is not a text.
    const std::unordered_set<std::string>& entityIds();
    // The rows as a table expression for a count: the built table, or the outbox itself.
    std::string source() const;

  private:
    Database* db_;
    bool built_ = false;
    // The fill in runs: begun, its last rowid filled and the last rowid it must reach.
    bool filling_ = false;
    std::int64_t next_ = 0;
    std::int64_t last_ = 0;
    derived::RunSize run_{20000, 1000, 80000};
    // sqlite3_total_changes64 when ids_ was read, outside a transaction.
    std::optional<std::int64_t> idsAt_;
    std::unordered_set<std::string> ids_;
};

}  // namespace norvane
