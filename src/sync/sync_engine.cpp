#include "sync/sync_engine.h"

#include "data/app_database.h"
#include "data/outbox_vocabulary.h"
#include "sync/file_transfer.h"

namespace norvane {

SyncEngine::SyncEngine(ApiClient& api, std::filesystem::path backupsFolder, AppDatabase& db,
                       FileTransfer& files, Clock clock)
    : db_(db),
      api_(api),
      settings_(db),
      backupsFolder_(std::move(backupsFolder)),
      files_(files),
      clock_(std::move(clock)) {}

void SyncEngine::recoverInterrupted() {
    db_.execute("UPDATE sync_outbox SET status = ?, updated_at = ? WHERE status = ?",
                {std::string(codeOf(OutboxStatus::pending)), toUnixSeconds(clock_()),
                 std::string(codeOf(OutboxStatus::sending))});
}

}  // namespace norvane
