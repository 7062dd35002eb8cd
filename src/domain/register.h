#pragma once

// The screens' one door to the register. Every read and write a screen starts runs on the register's
// database worker, one after another; a type-ahead read stops half-way once a newer keystroke has made its
// answer useless; the derived tables that keep the read models fast are built once, after the first answer.
// The screens see the records and the domain's operations and read models through here, never the storage
// floor itself.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/instant.h"
#include "common/work_queue.h"
#include "domain/assembly_queries.h"
#include "domain/attachment_queries.h"
#include "domain/device_queries.h"
#include "domain/entry_drafts.h"
#include "domain/entry_saver.h"
#include "domain/history_queries.h"
#include "domain/local_base.h"
#include "domain/node_tree_queries.h"
#include "domain/operations.h"
#include "domain/pending_queries.h"
#include "domain/project_queries.h"
#include "domain/row_info_queries.h"
#include "domain/stored_files.h"
#include "records/reports.h"

namespace norvane {

class AppDatabase;
class FileStore;

// A line of type-ahead reads, one per field: each keystroke begins a new read, and every older read of the
// same line is superseded. Copies share the line, so a job on the worker can ask after its screen has gone.
class TypeAhead {
  public:
    using Ticket = std::uint64_t;

    // On the UI thread: the ticket of a new read; every older ticket stops being current.
    Ticket begin() { return ++*latest_; }
    // On any thread.
    bool isCurrent(Ticket ticket) const { return latest_->load() == ticket; }

  private:
    std::shared_ptr<std::atomic<Ticket>> latest_ = std::make_shared<std::atomic<Ticket>>(0);
};

class Register {
  public:
    // files may be null where no screen attaches files (tests of the lists).
    explicit Register(AppDatabase& db, FileStore* files = nullptr, Clock now = systemClock());
    // Runs what is queued (a queued write is a person's record), then ends the worker.
    ~Register();
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    // The database worker. Everything below blocks and so runs in a job of this queue, never on the UI
    // thread.
    WorkQueue& worker() { return worker_; }

    DeviceQueries devices() const;
    ProjectQueries projects() const;
    RowInfoQueries rowInfo() const;
    NodeTreeQueries nodeTree() const;
    PendingQueries pending() const;
    Operations operations() const;
    LocalBase localBase() const;
    AssemblyQueries assembly() const;
    HistoryQueries history() const;
    AttachmentQueries attachments() const;
    EntryDrafts drafts() const;
    // Fails with FileStoreError where the register has no file store.
    EntrySaver entrySaver() const;
    // Both reference tables, by name ascending.
    std::vector<DeviceType> deviceTypes() const;
    std::vector<Location> locations() const;
    // Uniqueness issues the integrity rules found and nobody has resolved yet.
    std::int64_t openIssueCount() const;
    FileStore* files() const { return files_; }
    // The screens' view of the file store; none where the register has no file store.
    std::optional<StoredFiles> storedFiles() const {
        return files_ ? std::optional<StoredFiles>(StoredFiles(*files_)) : std::nullopt;
    }

    // Runs body so that its reads stop with ReadAbandoned as soon as `line` has begun a read newer than
    // ticket, before each statement and inside a running one; also when that has happened already.
    void latest(const TypeAhead& line, TypeAhead::Ticket ticket, const std::function<void()>& body);

    // Queues the builds of the derived tables, once for the life of the register: the screens call it after
    // their first answer, so that the first search waits for no build. Until then the read models answer
    // the same through their plain forms.
    void warm();

  private:
    friend AppDatabase& storageOf(const Register& reg);

    AppDatabase* db_;
    FileStore* files_;
    Clock now_;
    bool warmed_ = false;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    // Last: stops, running what was queued, before the members its jobs use go.
    WorkQueue worker_{WorkQueue::AtStop::finish};
};

// The register of one data folder as start-up opens it.
struct OpenedRegister {
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<FileStore> fileStore;
    // What the start-up repair of interrupted file saves did.
    RecoveryReport recovery;
    // Last: its worker stops before the database and the file store go.
    std::unique_ptr<Register> reg;

    OpenedRegister();
    ~OpenedRegister();
};

// Opens (creates or upgrades) the database of an existing data folder through the file store's recovery,
// which is its first statement, and makes the backups folder. Blocking: a start-up step on a worker.
std::unique_ptr<OpenedRegister> openRegister(const std::filesystem::path& dataFolder);

}  // namespace norvane
