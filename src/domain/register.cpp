#include "domain/register.h"

#include "common/errors.h"
#include "common/log.h"
#include "data/app_database.h"
#include "data/draft_repository.h"
#include "data/file_store.h"
#include "data/integrity_guard.h"
#include "data/read_frame.h"
#include "platform/utf8_path.h"

namespace norvane {

AppDatabase& storageOf(const Register& reg) { return *reg.db_; }

Register::Register(AppDatabase& db, FileStore* files, Clock now)
    : db_(&db), files_(files), now_(std::move(now)) {}

Register::~Register() {
    // The builds still queued are not worth a longer exit; the writes queued are.
    *stopping_ = true;
    worker_.stop();
    // The call after another connection's commit queues on this worker.
    if (!warmed_) return;
    try {
        db_->connection().hold([&] { db_->derived().setOnStale({}); });
    } catch (...) {
        // A connection that failed to open runs nothing more.
    }
}

DeviceQueries Register::devices() const { return DeviceQueries(*db_, now_); }
ProjectQueries Register::projects() const { return ProjectQueries(*db_); }
RowInfoQueries Register::rowInfo() const { return RowInfoQueries(*db_); }
NodeTreeQueries Register::nodeTree() const { return NodeTreeQueries(*db_, now_); }
PendingQueries Register::pending() const { return PendingQueries(*db_); }
Operations Register::operations() const { return Operations(*db_, now_); }
AssemblyQueries Register::assembly() const { return AssemblyQueries(*db_); }
HistoryQueries Register::history() const { return HistoryQueries(*db_); }
AttachmentQueries Register::attachments() const { return AttachmentQueries(*db_); }
EntryDrafts Register::drafts() const { return EntryDrafts(*db_, now_); }

EntrySaver Register::entrySaver() const {
    if (!files_) throw FileStoreError("Хранилище файлов не открыто");
    return EntrySaver(*db_, *files_, now_);
}

std::vector<DeviceType> Register::deviceTypes() const {
    return db_->deviceTypes().select({}, {}, "name ASC");
}

std::vector<Location> Register::locations() const { return db_->locations().select({}, {}, "name ASC"); }

LocalBase Register::localBase() const { return LocalBase(*db_, now_); }

std::int64_t Register::openIssueCount() const { return IntegrityGuard(*db_).openIssueCount(); }

void Register::latest(const TypeAhead& line, TypeAhead::Ticket ticket, const std::function<void()>& body) {
    const auto superseded = [line, ticket] { return !line.isCurrent(ticket); };
    // Typing fast queues reads; only the newest one is worth starting.
    if (superseded()) throw ReadAbandoned();
    // One frame around the whole read: its queries see the derived tables in one state, begun once.
    db_->connection().stoppable(superseded, [&] { ReadFrame::run(*db_, [&](ReadFrame&) { body(); }); });
}

namespace {

// One step of the derived tables' builds per job, each queueing the next: a read queued meanwhile waits
// for one step at most. `building` is true from the first job queued until the last step has ended; it
// changes with the connection held, as the call after another connection's commit reads it.
void postBuildStep(WorkQueue& worker, AppDatabase* db, std::shared_ptr<std::atomic<bool>> stopping,
                   std::shared_ptr<std::atomic<bool>> building) {
    worker.post([&worker, db, stopping, building] {
        if (*stopping) return;
        bool more = false;
        try {
            more = db->connection().hold([&] {
                // After another connection's commit the tables are built again, in steps as at the start.
                db->derived().setOnStale([&worker, db, stopping, building] {
                    if (!building->exchange(true)) postBuildStep(worker, db, stopping, building);
                });
                const bool left = db->derived().buildStep();
                if (!left) building->store(false);
                return left;
            });
        } catch (...) {
            // Nothing to show: the read models keep answering through their plain forms, and a database
            // that fails here fails the next read too, which reports it.
            building->store(false);
        }
        if (more) postBuildStep(worker, db, stopping, building);
    });
}

}  // namespace

void Register::warm() {
    if (warmed_) return;
    warmed_ = true;
    postBuildStep(worker_, db_, stopping_, std::make_shared<std::atomic<bool>>(true));
}

OpenedRegister::OpenedRegister() = default;
OpenedRegister::~OpenedRegister() = default;

std::unique_ptr<OpenedRegister> openRegister(const std::filesystem::path& dataFolder) {
    auto opened = std::make_unique<OpenedRegister>();
    opened->db = std::make_unique<AppDatabase>(dataFolder / "norvane.sqlite");
    opened->fileStore = std::make_unique<FileStore>(*opened->db, dataFolder, systemClock());
    opened->recovery = opened->fileStore->recover();
    const std::filesystem::path backups = dataFolder / "backups";
    std::error_code error;
    std::filesystem::create_directories(backups, error);
    if (error || !std::filesystem::is_directory(backups)) {
        const std::string message = "Не удалось создать папку " + utf8OfPath(backups) + ": " +
                                    (error ? russianReason(error) : std::string("на её месте лежит файл"));
        // The system's own text is English: the log keeps it, the message does not.
        if (error) logFailure(message, error.message());
        throw NorvaneError(message);
    }
    try {
        EntrySaver(*opened->db, *opened->fileStore).clearLeftStaging();
    } catch (const std::exception& failure) {
        // Left-over copies cost only room; the next start or save tries again.
        logFailure("Не удалось удалить оставшиеся временные файлы записей", failure.what());
    }
    opened->reg = std::make_unique<Register>(*opened->db, opened->fileStore.get());
    return opened;
}

}  // namespace norvane
