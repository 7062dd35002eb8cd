#pragma once

// What the derived tables share: their builds' savepoint, the ready flags in temp.derived_state, runs of
// rows by rowid and the size of a run. Only the derived tables' own files use it.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/database.h"

namespace norvane::derived {

// No transaction is open: what is written or read now stays, since no rollback can take it back.
bool settled(Database& db);
// sqlite3_total_changes64 of the connection: every row changed through it, triggers included.
std::int64_t changesOf(Database& db);

// Runs body in a savepoint of its own: the builds write TEMP tables only and need no lock on the file.
template <class Body>
void inSavepoint(Database& db, Body&& body) {
    db.execute("SAVEPOINT derived_build");
    try {
        body();
        db.execute("RELEASE derived_build");
    } catch (...) {
        try {
            db.execute("ROLLBACK TO derived_build");
            db.execute("RELEASE derived_build");
        } catch (...) {
        }
        throw;
    }
}

// Each statement in one savepoint.
void runInSavepoint(Database& db, const std::vector<std::string>& statements);

std::string insertFrom(const char* table, const char* select);

// The ready flag of one table in temp.derived_state, read once and then trusted while nothing changes on
// the connection outside a transaction (nothing can have cleared it then).
class ReadyFlag {
  public:
    explicit ReadyFlag(const char* name) : name_(name) {}
    bool read(Database& db);
    void set(Database& db, bool ready);
    void forget() { seenAt_.reset(); }
    const char* name() const { return name_; }

  private:
    const char* name_;
    std::optional<std::int64_t> seenAt_;
};

// The next run of a table's rows after rowid `after`: its last rowid (none when no row is left) and its size.
struct NextRun {
    std::optional<std::int64_t> last;
    std::int64_t rows = 0;
};
NextRun nextRunOf(Database& db, const char* table, std::int64_t after, std::int64_t limit);

// The first rowid of a table and the width of its rowids, when the table can be read beside the steps (the
// register is a file) and spans more than `run` rows.
std::optional<std::pair<std::int64_t, std::uint64_t>> spanToReadBeside(Database& db, const char* table,
                                                                       std::int64_t run);

// The number of rows of the next run of one build, fitted to the time the runs take: a run that took longer
// than the aim shrinks the next one, a quicker one lets it grow, so that a step stays within the aim on
// a slow or busy machine too. A check may cap it (limitRuns), to take a small register through many runs.
class RunSize {
  public:
    // Starts at `start` rows, never below `least` nor above `most`.
    RunSize(std::int64_t start, std::int64_t least, std::int64_t most)
        : rows_(start), least_(least), most_(most) {}
    std::int64_t rows() const { return std::min(rows_, cap_); }
    // A run of `rows` rows took `took`.
    void took(std::int64_t rows, std::chrono::steady_clock::duration took);
    void cap(std::int64_t rows) { cap_ = rows; }

    static constexpr std::chrono::milliseconds aim{40};

  private:
    std::int64_t rows_;
    std::int64_t least_;
    std::int64_t most_;
    std::int64_t cap_ = std::numeric_limits<std::int64_t>::max();
};

// A timer of one run, for RunSize.
class RunClock {
  public:
    RunClock() : start_(std::chrono::steady_clock::now()) {}
    std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - start_; }

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace norvane::derived
