#pragma once

#include <QTimer>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/instant.h"
#include "common/work_queue.h"
#include "sync/api_client.h"
#include "sync/secure_token_store.h"
#include "sync/sync_report.h"
#include "sync/sync_settings.h"
#include "sync/sync_status.h"

namespace norvane {

class AppDatabase;
class FileStore;
class FileTransfer;
class SyncEngine;

// The application's one way into synchronisation: the observable state the screens read, a cycle every
// interval and on request, sign-in, sign-out and the download of a file's content. Lives on the UI thread:
// state changes and changed() happen there only, exactly twice per cycle (busy on; busy off with the state
// reloaded). Cycles, sign-in and sign-out run one at a time on the controller's worker, downloads on a
// second one, so that a file can come while a cycle runs.
class SyncController : public SyncStatus {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds defaultInterval{std::chrono::seconds(120)};

    struct Options {
        std::chrono::milliseconds interval = defaultInterval;
        Clock clock = systemClock();
        // For the API clients it builds (time-outs; tests trust their own authority).
        ApiClientOptions api;
    };

    // Reads and starts nothing.
    SyncController(AppDatabase& db, SecureTokenStore tokenStore, std::filesystem::path backupsDir,
                   FileStore& fileStore, std::string clientHeader, Options options,
                   QObject* parent = nullptr);
    SyncController(AppDatabase& db, SecureTokenStore tokenStore, std::filesystem::path backupsDir,
                   FileStore& fileStore, std::string clientHeader, QObject* parent = nullptr);
    // Disposes.
    ~SyncController() override;

    // The state as the settings and the token store hold it.
    struct State {
        bool signedIn = false;
        std::optional<std::string> serverUrl;
        std::optional<std::string> userName;
        std::optional<std::string> login;
        std::optional<Instant> lastSyncAt;
        std::optional<std::string> lastResult;
        bool isBound = false;
    };

    // Reads the state; with tokens stored and an address known, first returns the rows an ended process left
    // in `sending` to pending. Waits for the database and the token store, so start-up calls it on a worker.
    // A password store that is missing or fails reads as not signed in.
    static State prepare(AppDatabase& db, const SecureTokenStore& tokenStore, const Clock& clock);
    // The same with the answer of signedInWith() read beforehand, on another thread than the database's.
    static State prepare(AppDatabase& db, bool signedIn, const Clock& clock);
    // Whether the store holds tokens; a password store that is missing or fails reads as not signed in.
    static bool signedInWith(const SecureTokenStore& tokenStore);
    // Takes the state prepare() read, starts the timer and notifies.
    void start(const State& prepared);
    // prepare() and start() in one, on the calling thread.
    void start();

    bool signedIn() const override { return state_.signedIn; }
    bool busy() const override { return busy_; }
    std::optional<std::string> serverUrl() const override { return state_.serverUrl; }
    std::optional<std::string> userName() const override { return state_.userName; }
    std::optional<std::string> login() const override { return state_.login; }
    std::optional<Instant> lastSyncAt() const override { return state_.lastSyncAt; }
    std::optional<std::string> lastResult() const override { return state_.lastResult; }
    bool lastOk() const override { return lastOk_; }
    bool isBound() const override { return state_.isBound; }

    // Starts a cycle unless one runs, no address is known or nobody is signed in; returns whether it started.
    // cycleFinished() follows it.
    bool syncNow() override;
    // Checks the address, refuses another server than the bound one, refuses when no password store answers
    // (TokenStoreError; nothing stored), stores the address, signs in on the worker and starts a cycle. A
    // failure reloads nothing and notifies nobody.
    void signIn(const std::string& login, const std::string& password, const std::string& address,
                Done done = {}) override;
    // Ends the sign-in; never fails because of the server.
    void signOut(Done done = {}) override;
    // Brings the content of one file record into the file store; calls for one blob share one download.
    void downloadFile(const std::string& blobId, Done done = {});

    // Stops the timer, notifies nobody afterwards and waits for the running cycle and download, so that the
    // database may close after it.
    void dispose();

  Q_SIGNALS:
    // A cycle started by syncNow() has ended; nothing when building the engine or storing its result failed.
    void cycleFinished(const norvane::SyncReport& report);

  private:
    struct Engine;

    // Reads the database: on a worker, except at start, so that the UI thread never waits for a cycle's
    // transaction.
    State readState() const;
    static State readState(const SyncSettings& settings, const SecureTokenStore& tokenStore);
    static State readState(const SyncSettings& settings, bool signedIn);
    void apply(const State& state);
    void notify();
    std::shared_ptr<Engine> engineFor(const std::string& address);
    // Runs `then` on the UI thread unless the controller is disposed by then.
    void onUiThread(std::function<void()> then);
    void finish(const Done& done, std::exception_ptr failure);

    AppDatabase& db_;
    SecureTokenStore tokenStore_;
    SyncSettings settings_;
    std::filesystem::path backupsDir_;
    FileStore& fileStore_;
    std::string clientHeader_;
    Options options_;

    std::mutex engineMutex_;
    std::shared_ptr<Engine> engine_;

    QTimer timer_;
    std::atomic<bool> disposed_{false};
    State state_;
    bool busy_ = false;
    bool lastOk_ = true;
    // A sign-out is on its way: no cycle starts behind it.
    bool signingOut_ = false;

    std::unique_ptr<WorkQueue> cycles_;
    std::unique_ptr<WorkQueue> downloads_;
};

}  // namespace norvane
