/*
 * Keeps the synchronisation state as text rows of app_settings, one row per key. The typed
 * accessors go through get() and set(); only the client id has an insert of its own, because it
 * must not overwrite a stored one. Numbers and times are turned into text on writing and parsed on
 * each read. A setter of two keys runs two statements, so the pair is atomic only inside a
 * transaction of the caller.
 */
#include "sync/sync_settings.h"

#include <charconv>

#include "data/app_database.h"
#include "data/identifiers.h"

namespace norvane {

namespace {

// A decimal integer, optionally signed, and nothing else.
std::optional<std::int64_t> decimalOf(const std::string& text) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a leading minus but no plus, so the plus is stepped over: "+42" gives 42.
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    const auto [end, error] = std::from_chars(first, last, value);
    // Refuses trailing text such as "12a" and numbers that do not fit 64 bits. Without the check
    // of end, "12a" would pass as 12.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace

void SyncSettings::set(const std::string& key, const std::optional<std::string>& value) const {
    // No value means no row, so get() returns nothing afterwards; an empty string, by contrast, is
    // stored as a row.
    if (!value) {
        db_.execute("DELETE FROM app_settings WHERE key = ?", params(key));
        return;
    }
    // The conflict clause relies on key being unique in app_settings.
    db_.execute(
        "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        params(key, *value));
}

std::optional<std::string> SyncSettings::get(const std::string& key) const {
    const auto row = db_.selectFirst("SELECT value FROM app_settings WHERE key = ?", params(key));
    if (!row) return std::nullopt;
    return row->text("value");
}

// A row that is not a plain integer reads like an absent one, and isBound() is then false as well.
std::optional<std::int64_t> SyncSettings::cursor() const {
    const auto text = get(cursorKey);
    if (!text) return std::nullopt;
    return decimalOf(*text);
}

// Storing a cursor is what makes isBound() true, a cursor of 0 included.
void SyncSettings::setCursor(std::int64_t cursor) const { set(cursorKey, std::to_string(cursor)); }

// Without its cursor the database no longer counts as bound.
void SyncSettings::unbind() const {
    set(cursorKey, std::nullopt);
    set(boundAtKey, std::nullopt);
}

std::optional<std::string> SyncSettings::boundServer() const { return get(boundServerKey); }
std::optional<std::string> SyncSettings::serverUrl() const { return get(serverUrlKey); }
std::optional<std::string> SyncSettings::userName() const { return get(userNameKey); }
std::optional<std::string> SyncSettings::login() const { return get(loginKey); }
std::optional<std::string> SyncSettings::lastResult() const { return get(lastResultKey); }

std::optional<Instant> SyncSettings::lastSyncAt() const {
    const auto text = get(lastSyncAtKey);
    if (!text) return std::nullopt;
    return parseInstant(*text);
}

void SyncSettings::setLastSync(Instant at, const std::string& summary) const {
    set(lastSyncAtKey, formatInstant(at));
    set(lastResultKey, summary);
}

void SyncSettings::setBoundAt(Instant at) const { set(boundAtKey, formatInstant(at)); }
void SyncSettings::setBoundServer(const std::string& address) const { set(boundServerKey, address); }
void SyncSettings::setServerUrl(const std::string& address) const { set(serverUrlKey, address); }
void SyncSettings::setBindBackup(const std::string& path) const { set(bindBackupKey, path); }

void SyncSettings::setUser(const std::string& login, const std::string& displayName) const {
    set(loginKey, login);
    set(userNameKey, displayName);
}

std::string SyncSettings::clientId() const {
    if (auto stored = get(clientIdKey)) return *stored;
    // Insert only when still absent, so two first reads at once keep one id.
    db_.execute("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING",
                params(clientIdKey, newUuid()));
    // Read back instead of returning the new id: when another writer came first, the insert
    // changed nothing and the stored id is the valid one.
    return get(clientIdKey).value();
}

// An absent row compares unequal to "1", so the flag is false until it is set.
bool SyncSettings::filesBackfilled() const { return get(filesBackfilledKey) == "1"; }
bool SyncSettings::projectsBackfilled() const { return get(projectsBackfilledKey) == "1"; }
void SyncSettings::setFilesBackfilled() const { set(filesBackfilledKey, "1"); }
void SyncSettings::setProjectsBackfilled() const { set(projectsBackfilledKey, "1"); }

// Each alias is a row of its own: the blob id "a1" is looked up under "sync.blob_alias.a1".
std::optional<std::string> SyncSettings::blobAlias(const std::string& localBlobId) const {
    return get(std::string(blobAliasPrefix) + localBlobId);
}

void SyncSettings::setBlobAlias(const std::string& localBlobId, const std::string& serverBlobId) const {
    set(std::string(blobAliasPrefix) + localBlobId, serverBlobId);
}

}  // namespace norvane
