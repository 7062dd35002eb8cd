#pragma once

// What the pending-work page reads and its one write: the pending state with the names of the drafts'
// devices and whether the data folder is bound to a server, and the deletion of a draft. Blocking; runs on
// the register's worker.

#include <map>
#include <string>
#include <vector>

#include "data/schema.h"
#include "domain/pending_queries.h"

namespace norvane {

class AppDatabase;
class FileStore;
class Register;

struct PendingView {
    PendingState state;
    // The display names of the devices the drafts name, for those devices that still exist.
    std::map<std::string, std::string> deviceNames;
    // Server changes that did not fit this database, each with its reason; they apply by themselves once
    // the reason is gone.
    std::vector<HeldChange> refused;
    bool bound = false;

    bool isEmpty() const { return state.isEmpty() && refused.empty(); }
};

class PendingWork {
  public:
    PendingWork(AppDatabase& db, FileStore& files) : db_(&db), files_(&files) {}
    // The pending work of the register's database and file store.
    PendingWork(const Register& reg, FileStore& files);

    PendingView load();
    // Deletes the draft and the photos staged for its entry; OperationRefused once the entry is in the
    // journal. A draft that names no device is left alone.
    void deleteDraft(const Draft& draft);

    // The id of the entry a draft is for: the payload's "event_id" when it is a UUID, else the draft's own
    // id; none when neither is. Only such an id may name a staging folder.
    static std::optional<std::string> entryIdOf(const Draft& draft);

  private:
    AppDatabase* db_;
    FileStore* files_;
};

}  // namespace norvane
