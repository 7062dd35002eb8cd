#pragma once

// What the synchronisation benchmarks share: a client signed in without a sign-in round trip, and a fresh
// database with the engine over it for each run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/instant.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "memory_store.h"
#include "raw_baseline.h"
#include "sync/api_client.h"
#include "sync/file_transfer.h"
#include "sync/secure_token_store.h"
#include "sync/sync_engine.h"

namespace norvane::bench {

// A client of the server at `url` that holds valid tokens, so it sends its requests straight away.
inline std::unique_ptr<ApiClient> signedInClient(const std::string& url) {
    const SecureTokenStore tokens("norvane.tokens.bench", std::make_shared<MemoryStore>());
    tokens.write(Tokens{"access", "refresh", systemNow() + std::chrono::hours(1),
                        systemNow() + std::chrono::hours(2)});
    return std::make_unique<ApiClient>(url, "bench", "linux/0.1.0+0/stage", tokens);
}

// An opened fresh database in the folder `name` and the engine over it.
class EngineRun {
  public:
    EngineRun(ApiClient& api, const char* name)
        : db_(opened(freshFile(name))),
          fileStore_(*db_, db_->file().parent_path()),
          files_(*db_, api, fileStore_),
          engine_(api, db_->file().parent_path() / "backups", *db_, files_) {}

    AppDatabase& db() { return *db_; }
    SyncEngine& engine() { return engine_; }

  private:
    static std::unique_ptr<AppDatabase> opened(const std::filesystem::path& file) {
        auto db = std::make_unique<AppDatabase>(file);
        db->open();
        return db;
    }

    std::unique_ptr<AppDatabase> db_;
    FileStore fileStore_;
    FileTransfer files_;
    SyncEngine engine_;
};

}  // namespace norvane::bench
