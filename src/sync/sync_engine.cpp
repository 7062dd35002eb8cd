/*
 * Runs one synchronisation cycle and turns what stops it into the report's error text. Interrupted
 * sends are requeued and the server address is checked before anything is sent; an unbound
 * database is bound before the push, and pulling follows only a push that left no error. The
 * outcome is then stored in the settings.
 */
#include "sync/sync_engine.h"

#include "data/app_database.h"
#include "data/outbox.h"
#include "sync/file_transfer.h"
#include "sync/server_url.h"

namespace norvane {

namespace {

// Clears the running mark however the cycle ends.
class RunningMark {
  public:
    explicit RunningMark(std::atomic<bool>& running) : running_(running) {}
    ~RunningMark() { running_ = false; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

  private:
    std::atomic<bool>& running_;
};

}  // namespace

SyncEngine::SyncEngine(ApiClient& api, std::filesystem::path backupsFolder, AppDatabase& db,
                       FileTransfer& files, Clock clock)
    : db_(db),
      api_(api),
      settings_(db),
      backupsFolder_(std::move(backupsFolder)),
      files_(files),
      clock_(std::move(clock)) {}

SyncReport SyncEngine::syncOnce() {
    SyncReport report;
    bool idle = false;
    // Tests and sets the flag in one step, so of two simultaneous calls one runs; the other
    // returns without overwriting the stored last result.
    if (!running_.compare_exchange_strong(idle, true)) {
        report.error = "Синхронизация уже идёт";
        return report;
    }
    {
        const RunningMark mark(running_);
        try {
            recoverInterrupted();
            checkServer();
            // Recovery and the address check need no login, so their effects remain when the cycle
            // stops here.
            if (!api_.hasLogin()) throw AuthRequired("Нужно войти заново");
            if (!settings_.isBound()) bind(report);
            push(report);
            if (!report.error) {
                pull(report);
                // After a bind in this cycle both marks are already set, and these calls return at
                // once.
                backfillKinds(report, SyncSettings::filesBackfilledKey, {"file_blobs", "attachment_links"});
                backfillKinds(report, SyncSettings::projectsBackfilledKey,
                              {"projects", "project_device_links"});
            }
            // Also reached when the push reported an error, since it works on the local database
            // alone.
            applyHeld();
        } catch (const SyncRefused& failure) {
            report.error = failure.message();
        } catch (const NetworkFailure& failure) {
            report.error = failure.message();
        } catch (const AuthRequired& failure) {
            report.error = "Нужно войти заново: " + failure.message();
        } catch (const ApiException& failure) {
            report.error = "Сервер отказал: " + failure.message();
        } catch (...) {
            report.error =
                "Синхронизация остановлена: " + userTextOf(std::current_exception(), "Синхронизация");
        }
    }
    // Outside the try: a failure to store the result reaches the caller.
    settings_.setLastSync(clock_(), report.summary());
    return report;
}

void SyncEngine::recoverInterrupted() { recoverInterrupted(db_, clock_); }

void SyncEngine::recoverInterrupted(AppDatabase& db, const Clock& clock) {
    moveOutboxRows(db, OutboxStatus::sending, {.to = OutboxStatus::pending, .keepLastError = true}, clock());
}

void SyncEngine::checkServer() {
    const std::string& address = api_.baseAddress();
    checkServerUrl(address);
    const auto bound = settings_.boundServer();
    if (!bound) {
        // Bound, but with no server recorded: the current address is adopted. An unbound database
        // gets its address from bind().
        if (settings_.isBound()) settings_.setBoundServer(address);
        return;
    }
    // Compared as exact text, so another spelling counts as another server.
    if (*bound != address) {
        throw SyncRefused(
            "База этого устройства привязана к серверу " + *bound + " и не может синхронизироваться с " +
            address +
            ": очередь и данные принадлежат первому серверу. Для другого сервера нужна отдельная "
            "установка.");
    }
}

}  // namespace norvane
