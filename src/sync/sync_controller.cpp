/*
 * Connects the sync engine with the screens: syncing, signing in and out and downloading are
 * posted as jobs to two work queues, and each job hands its outcome back to this object's thread
 * through onUiThread(). Jobs do not touch state_, busy_ or signingOut_ themselves; they work on
 * copied values and build a fresh State to be applied there. engineFor() supplies them with the
 * engine of the current address. prepare() reads the first state and recovers an interrupted run,
 * start() applies it and starts the timer, and after dispose() outcomes are dropped.
 */
#include "sync/sync_controller.h"

#include <QMetaObject>

#include "common/text.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "sync/api_exception.h"
#include "sync/file_transfer.h"
#include "sync/server_url.h"
#include "sync/sync_engine.h"

namespace norvane {

namespace {

const char* const signInFirstText = "Чтобы скачать файл, войдите на сервер";

}  // namespace

// The engine of one server address with the client and the transfer it works through. Jobs hold it while they
// run, so an engine replaced for a new address stays alive until its last job ends.
struct SyncController::Engine {
    std::string address;
    // The order of these members matters: each is built from the ones above it, and destruction
    // runs in reverse, so the engine goes before the transfer and the client.
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<FileTransfer> files;
    std::unique_ptr<SyncEngine> engine;
};

SyncController::SyncController(AppDatabase& db, SecureTokenStore tokenStore, std::filesystem::path backupsDir,
                               FileStore& fileStore, std::string clientHeader, Options options,
                               QObject* parent)
    : SyncStatus(parent),
      db_(db),
      tokenStore_(std::move(tokenStore)),
      settings_(db),
      backupsDir_(std::move(backupsDir)),
      fileStore_(fileStore),
      clientHeader_(std::move(clientHeader)),
      options_(std::move(options)),
      cycles_(std::make_unique<WorkQueue>(WorkQueue::AtStop::drop)),
      downloads_(std::make_unique<WorkQueue>(WorkQueue::AtStop::drop)) {
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (state_.signedIn && !busy_) syncNow();
    });
}

SyncController::SyncController(AppDatabase& db, SecureTokenStore tokenStore, std::filesystem::path backupsDir,
                               FileStore& fileStore, std::string clientHeader, QObject* parent)
    : SyncController(db, std::move(tokenStore), std::move(backupsDir), fileStore, std::move(clientHeader),
                     Options{}, parent) {}

SyncController::~SyncController() { dispose(); }

void SyncController::dispose() {
    // Set before the queues stop, so outcomes already waiting for this thread are dropped together
    // with their done callbacks. The destructor comes here again after an explicit call, so every
    // step must bear repeating.
    disposed_ = true;
    timer_.stop();
    cycles_->stop();
    downloads_->stop();
}

void SyncController::notify() {
    if (!disposed_) Q_EMIT changed();
}

void SyncController::onUiThread(std::function<void()> then) {
    // Queued even when called on this object's own thread, so the function never runs inside its
    // caller. Qt discards the call if the object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, then = std::move(then)] {
            if (!disposed_) then();
        },
        Qt::QueuedConnection);
}

void SyncController::finish(const Done& done, std::exception_ptr failure) {
    if (done) done(std::move(failure));
}

SyncController::State SyncController::readState() const { return readState(settings_, tokenStore_); }

SyncController::State SyncController::readState(const SyncSettings& settings,
                                                const SecureTokenStore& tokenStore) {
    return readState(settings, signedInWith(tokenStore));
}

bool SyncController::signedInWith(const SecureTokenStore& tokenStore) {
    try {
        return tokenStore.read().has_value();
    } catch (const TokenStoreError&) {
        // Logged by the store. The register works without a sign-in; signing in says what the store lacks.
        return false;
    }
}

SyncController::State SyncController::readState(const SyncSettings& settings, bool signedIn) {
    State state;
    state.serverUrl = settings.boundServer();
    // The server this database is bound to takes precedence; the saved address is used only while
    // there is no binding.
    if (!state.serverUrl) state.serverUrl = settings.serverUrl();
    state.userName = settings.userName();
    state.login = settings.login();
    state.lastSyncAt = settings.lastSyncAt();
    state.lastResult = settings.lastResult();
    state.isBound = settings.isBound();
    state.signedIn = signedIn;
    return state;
}

void SyncController::apply(const State& state) { state_ = state; }

std::shared_ptr<SyncController::Engine> SyncController::engineFor(const std::string& address) {
    // Jobs of both queues come here. The lock covers the building as well, so two jobs asking for
    // the same new address get one engine.
    const std::lock_guard lock(engineMutex_);
    if (engine_ && engine_->address == address) return engine_;
    auto made = std::make_shared<Engine>();
    made->address = address;
    made->api =
        std::make_unique<ApiClient>(address, settings_.clientId(), clientHeader_, tokenStore_, options_.api);
    made->files = std::make_unique<FileTransfer>(db_, *made->api, fileStore_, options_.clock);
    made->engine = std::make_unique<SyncEngine>(*made->api, backupsDir_, db_, *made->files, options_.clock);
    engine_ = made;
    return made;
}

SyncController::State SyncController::prepare(AppDatabase& db, const SecureTokenStore& tokenStore,
                                              const Clock& clock) {
    return prepare(db, signedInWith(tokenStore), clock);
}

// Works on its arguments alone and applies nothing; the caller passes the result to start().
// Recovery is skipped without both a sign-in and a server address.
SyncController::State SyncController::prepare(AppDatabase& db, bool signedIn, const Clock& clock) {
    const SyncSettings settings(db);
    State state = readState(settings, signedIn);
    if (state.signedIn && state.serverUrl) SyncEngine::recoverInterrupted(db, clock);
    return state;
}

void SyncController::start(const State& prepared) {
    apply(prepared);
    timer_.start();
    notify();
}

void SyncController::start() { start(prepare(db_, tokenStore_, options_.clock)); }

bool SyncController::syncNow() {
    // busy_ allows one cycle at a time, and signingOut_ keeps a new cycle from being posted behind
    // a sign-out.
    if (disposed_ || busy_ || signingOut_ || !state_.serverUrl || !state_.signedIn) return false;
    busy_ = true;
    notify();
    cycles_->post([this, address = *state_.serverUrl] {
        std::optional<SyncReport> report;
        try {
            report = engineFor(address)->engine->syncOnce();
        } catch (...) {
            // Building the engine or storing the result failed: it reaches no screen; the next cycle tries
            // again.
        }
        // readState() runs in the job, while the capture is made, so the queued call only has to
        // copy a finished State.
        onUiThread([this, report, state = readState()] {
            // Without a report lastOk_ keeps its value and cycleFinished is not sent, but busy_ is
            // cleared either way, or no later cycle could start.
            if (report) lastOk_ = !report->error.has_value();
            busy_ = false;
            apply(state);
            notify();
            if (report) Q_EMIT cycleFinished(*report);
        });
    });
    return true;
}

void SyncController::signIn(const std::string& login, const std::string& password, const std::string& address,
                            Done done) {
    cycles_->post([this, address, login = trimText(login), password, done] {
        std::exception_ptr failure;
        try {
            // The checks come before setServerUrl(), so a malformed address, a server other than
            // the bound one or an absent password store leaves the saved address unchanged and the
            // password unsent.
            const std::string cleaned = checkServerUrl(address);
            const std::optional<std::string> bound = settings_.boundServer();
            if (bound && *bound != cleaned) {
                throw ApiException(
                    0, "server_mismatch",
                    "База этого устройства привязана к серверу " + *bound +
                        ". Её данные и очередь нельзя отправить на другой сервер; для него нужна "
                        "отдельная установка приложения.",
                    Json::object());
            }
            tokenStore_.requireStore();
            settings_.setServerUrl(cleaned);
            engineFor(cleaned)->engine->login(login, password);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            onUiThread([this, done, failure] { finish(done, failure); });
            return;
        }
        onUiThread([this, done, state = readState()] {
            // The order counts: done sees the new state, and syncNow() would refuse to run before
            // apply() has set signedIn.
            apply(state);
            notify();
            finish(done, nullptr);
            syncNow();
        });
    });
}

void SyncController::signOut(Done done) {
    // Set before the job is posted and cleared only with its outcome, so neither the timer nor a
    // caller starts a cycle in between.
    signingOut_ = true;
    cycles_->post([this, address = state_.serverUrl, done] {
        std::exception_ptr failure;
        try {
            if (address) engineFor(*address)->engine->logout();
        } catch (...) {
            // Signing out never depends on the server; the store is cleared below whatever happened.
        }
        try {
            tokenStore_.clear();
        } catch (...) {
            failure = std::current_exception();
        }
        // The state is read after clear(), so if clearing failed and tokens are still stored, it
        // can still say signed in while done gets the failure.
        onUiThread([this, done, failure, state = readState()] {
            signingOut_ = false;
            apply(state);
            notify();
            finish(done, failure);
        });
    });
}

void SyncController::downloadFile(const std::string& blobId, Done done) {
    if (!state_.serverUrl || !state_.signedIn) {
        // The refusal is queued too, so done is called only after downloadFile() has returned, as
        // with a real download.
        onUiThread(
            [this, done] { finish(done, std::make_exception_ptr(FileTransferError(signInFirstText))); });
        return;
    }
    downloads_->post([this, address = *state_.serverUrl, blobId, done] {
        std::exception_ptr failure;
        try {
            engineFor(address)->files->download(blobId);
        } catch (...) {
            failure = std::current_exception();
        }
        onUiThread([this, done, failure] {
            notify();
            finish(done, failure);
        });
    });
}

}  // namespace norvane
