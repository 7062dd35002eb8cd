#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/instant.h"

namespace norvane {

class AppDatabase;

// Typed access to the "sync." keys of the settings table. Nothing is cached: every read asks the table, every
// write goes straight through (inside the caller's transaction when one is open).
class SyncSettings {
  public:
    explicit SyncSettings(AppDatabase& db) : db_(db) {}

    // The keys, named here only.
    static constexpr const char* cursorKey = "sync.cursor";
    static constexpr const char* boundAtKey = "sync.bound_at";
    static constexpr const char* boundServerKey = "sync.bound_server";
    static constexpr const char* bindBackupKey = "sync.bind_backup";
    static constexpr const char* lastSyncAtKey = "sync.last_sync_at";
    static constexpr const char* lastResultKey = "sync.last_result";
    static constexpr const char* loginKey = "sync.login";
    static constexpr const char* userNameKey = "sync.user_name";
    static constexpr const char* serverUrlKey = "sync.server_url";
    static constexpr const char* clientIdKey = "sync.client_id";
    static constexpr const char* filesBackfilledKey = "sync.files_backfilled";
    static constexpr const char* projectsBackfilledKey = "sync.projects_backfilled";
    // Followed by a local blob id.
    static constexpr const char* blobAliasPrefix = "sync.blob_alias.";

    std::optional<std::int64_t> cursor() const;
    bool isBound() const { return cursor().has_value(); }
    void setCursor(std::int64_t cursor) const;
    // Removes the cursor and the binding time; the bound server stays.
    void unbind() const;

    std::optional<std::string> boundServer() const;
    std::optional<std::string> serverUrl() const;
    std::optional<std::string> userName() const;
    // The login of the last sign-in; kept when the server ends the sign-in.
    std::optional<std::string> login() const;
    std::optional<std::string> lastResult() const;
    std::optional<Instant> lastSyncAt() const;

    void setLastSync(Instant at, const std::string& summary) const;
    void setBoundAt(Instant at) const;
    void setBoundServer(const std::string& address) const;
    void setServerUrl(const std::string& address) const;
    void setBindBackup(const std::string& path) const;
    void setUser(const std::string& login, const std::string& displayName) const;

    // Made and stored on the first read; never changes afterwards.
    std::string clientId() const;

    bool filesBackfilled() const;
    bool projectsBackfilled() const;
    void setFilesBackfilled() const;
    void setProjectsBackfilled() const;

    std::optional<std::string> blobAlias(const std::string& localBlobId) const;
    void setBlobAlias(const std::string& localBlobId, const std::string& serverBlobId) const;

    // One key: nothing deletes its row, a value inserts or updates it.
    void set(const std::string& key, const std::optional<std::string>& value) const;
    std::optional<std::string> get(const std::string& key) const;

  private:
    AppDatabase& db_;
};

}  // namespace norvane
