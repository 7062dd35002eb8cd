#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "records/outbox_vocabulary.h"
#include "sync/api_client.h"
#include "sync/sync_report.h"
#include "sync/sync_settings.h"

namespace norvane {

class AppDatabase;
class FileTransfer;

// The reason of a server change held while local operations on its record are unsettled; every other reason
// says why the change did not fit this database.
inline constexpr std::string_view heldForUnsettledReason = "по сущности есть неотправленные операции";
struct FileBlob;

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
    static void recoverInterrupted(AppDatabase& db, const Clock& clock);
    void push(SyncReport& report);

    void bind(SyncReport& report);
    void pull(SyncReport& report);
    // The one-time re-pull from the start of the kinds given, unless the settings key `mark` reads "1"; it
    // sets the mark when done and moves neither the cursor nor `received`.
    void backfillKinds(SyncReport& report, const std::string& mark,
                       const std::vector<std::string_view>& kinds);
    // How many held changes were applied.
    int applyHeld();
    // The entity ids of every outbox row that is not confirmed.
    std::set<std::string> unsettledEntityIds();
    LoginResult login(const std::string& login, const std::string& password);
    void logout();

    ApiClient& api() { return api_; }
    SyncSettings& settings() { return settings_; }
    // How long a group of pulled pages stays open for pages that have already arrived. A test that paces
    // the pages itself lifts it, so that a slow machine does not close the group early.
    void setPullGroupTime(std::chrono::milliseconds bound) { pullGroupTime_ = bound; }

  private:
    // Push side.
    struct QueuedOperation;
    struct PushQueue;

    // Refuses a database bound to another server; remembers the server of a bound database.
    void checkServer();
    // Uploads the contents pending attachments need; returns the outbox row ids that must wait.
    std::set<std::string> uploadFiles(SyncReport& report);
    void readQueue(PushQueue& queue);
    // The next operations to send, in order, at most pushBatchSize of them, with their payloads decoded;
    // rows whose payload is no object go to `unsendable`.
    std::vector<const QueuedOperation*> nextBatch(PushQueue& queue, const std::set<std::string>& skip,
                                                  std::vector<Json>& payloads,
                                                  std::vector<const QueuedOperation*>& unsendable);
    // Marks the batch sending and counts its attempts in one committed transaction; false when a row of it
    // changed since the queue was read, and nothing was written.
    bool markSending(const std::vector<const QueuedOperation*>& batch,
                     const std::vector<const QueuedOperation*>& unsendable);
    void setBatchStatus(const std::vector<const QueuedOperation*>& batch, OutboxStatus status,
                        const std::optional<std::string>& lastError);
    // Records one result inside the batch's transaction; returns the row's new status.
    OutboxStatus record(const QueuedOperation& row, const Json& result, SyncReport& report);
    // The file record of the id, or of the id it was adopted under.
    std::optional<FileBlob> blobOf(const std::string& blobId);
    // Moves a local file record to the server's id; returns why it did not, when it refused.
    std::optional<std::string> adoptBlob(const std::string& localId, const std::string& serverId);
    std::optional<std::string> adoptServerBlob(const QueuedOperation& row, const Json& result);
    std::optional<std::string> dropDuplicateLink(const QueuedOperation& row, const Json& result);
    void forgetUpload(const QueuedOperation& row);
    void rememberServerVersion(const QueuedOperation& row, const Json& result);
    // Counts the operations this push left waiting without sending or counting them.
    void countWaiting(const std::set<std::string>& counted, SyncReport& report);

    // Pull side.
    // Asks for the pages after `cursor`, a few ahead, until the last; applyPage(page, unsettled ids) applies
    // one page and returns how many of its changes it held. Pages that have already arrived share a commit;
    // when one fails, the pages before it are committed and counted without it, and its failure passes on.
    template <class ApplyPage>
    void pullPages(std::int64_t cursor, SyncReport& report, bool countReceived, ApplyPage&& applyPage);
    // One change of a pull page: ignored, applied or held; false when held. A change of the wrong shape
    // fails with ValueTypeError naming its kind and id only.
    bool applyChange(const Json& change, const std::set<std::string>& unsettled);
    // One server row or deletion, in a savepoint of its own; false when it was held instead.
    bool applyRow(std::string_view table, const Json& row, const std::set<std::string>& unsettled,
                  std::int64_t cursor);
    bool applyDelete(std::string_view table, const std::string& id, const std::set<std::string>& unsettled,
                     std::int64_t cursor);
    void hold(std::string_view table, const std::string& id, const Json& row, std::int64_t cursor,
              const std::string& reason);
    // A device row (with a text id) older than the server version this client last had confirmed is
    // merged: the columns this client's own confirmed operations wrote after the row's version stay, every
    // other column comes from the row. True when the row was older and has been merged.
    bool mergeOlderDevice(const Json& row);
    // Why a membership row cannot stand here: a current membership of this database holds its slot, or its
    // device stands elsewhere; nothing when nothing blocks it.
    std::optional<std::string> placementBlocking(const Json& row);
    // The device columns that this client's confirmed operations on the device wrote at a server version
    // after `version`, or at a version they do not tell; "*" stands for every column.
    std::set<std::string> ownColumnsAfter(const std::string& deviceId, std::int64_t version);
    // A copy of the database in the backups folder; returns its path.
    std::filesystem::path backup();
    // Removes what a binding that was stopped midway left: its snapshot files beside the database and the
    // backups it made that no binding names.
    void removeBindingLeftovers();

    // False only while held_changes is known to be empty: an applied row then has no held row to delete.
    bool heldRowsMayExist_ = true;
    // While a snapshot is applied: its rows are taken whole.
    bool binding_ = false;

    AppDatabase& db_;
    ApiClient& api_;
    SyncSettings settings_;
    std::filesystem::path backupsFolder_;
    FileTransfer& files_;
    Clock clock_;
    // So that the screens' writes on the same connection wait for at most about a quarter of a second.
    std::chrono::milliseconds pullGroupTime_{250};
    std::atomic<bool> running_{false};
};

}  // namespace norvane
