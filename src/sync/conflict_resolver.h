#pragma once

// Lists the operations the server answered as conflicts and carries out the user's decision on each. A
// decision never queues a new operation: it rewrites the conflicting one in place under a new operation id
// (so the next push sends it again, keeping its place in the queue) or removes it, and changes the local
// records to show what was decided. Each decision is one transaction that loads its case again first, so a
// case decided or removed meanwhile (also by a synchronisation cycle, whose writes share the one connection)
// fails with ConflictNotOpen and nothing is written. Blocking; runs on a worker thread.

#include <map>
#include <string>
#include <vector>

#include "common/instant.h"
#include "sync/conflict_case.h"

namespace norvane {

class AppDatabase;
class Register;

class ConflictResolver {
  public:
    explicit ConflictResolver(AppDatabase& db, Clock now = systemClock());
    // Resolves the cases of the register's database.
    explicit ConflictResolver(const Register& reg, Clock now = systemClock());

    // Every open case, in queue order (created_at, then rowid). Writes nothing.
    std::vector<ConflictCase> open();

    // Decides every field of the case one way.
    void keepMine(const std::string& rowId);
    void acceptServer(const std::string& rowId);
    // Decides a device edit, an entry status or a correction; every field of the case needs a choice.
    void resolve(const std::string& rowId, const std::map<std::string, ConflictChoice>& choices);
    // Sends the operation again unchanged.
    void retry(const std::string& rowId);
    // Undoes a project operation locally and drops it.
    void withdraw(const std::string& rowId);

  private:
    void chooseAll(const std::string& rowId, ConflictChoice choice);

    AppDatabase& db_;
    Clock now_;
};

}  // namespace norvane
