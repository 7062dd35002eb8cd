#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/instant.h"
#include "sync/api_client.h"
#include "sync/sync_report.h"
#include "sync/sync_settings.h"

namespace norvane {

class AppDatabase;
class FileTransfer;

// Runs one synchronisation cycle at a time against the server of its API client: recovers interrupted
// sends, checks the server, binds an unbound database, uploads attachment contents, pushes the outbox,
// pulls the other clients' changes and re-applies held ones. Blocking; runs on a worker thread.
class SyncEngine {
  public:
    static constexpr int pushBatchSize = 100;
    static constexpr int pullPageSize = 500;

    SyncEngine(ApiClient& api, std::filesystem::path backupsFolder, AppDatabase& db, FileTransfer& files,
               Clock clock = systemClock());

    // One cycle. Never throws for a failure of the cycle itself: it becomes the report's error, and the
    // summary is stored as the last result.
    SyncReport syncOnce();
    // Every outbox row left in `sending` goes back to `pending`.
    void recoverInterrupted();
    void push(SyncReport& report);

    void bind(SyncReport& report);
    void pull(SyncReport& report);
    // How many held changes were applied.
    int applyHeld();
    // The entity ids of every outbox row that is not confirmed.
    std::set<std::string> unsettledEntityIds();
    LoginResult login(const std::string& login, const std::string& password);
    void logout();

    ApiClient& api() { return api_; }
    SyncSettings& settings() { return settings_; }

  private:
    // Push side.

    // Pull side.

    AppDatabase& db_;
    ApiClient& api_;
    SyncSettings settings_;
    std::filesystem::path backupsFolder_;
    FileTransfer& files_;
    Clock clock_;
    std::atomic<bool> running_{false};
};

}  // namespace norvane
