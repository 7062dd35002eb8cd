/*
 * Carries an update from the check through the download to the installation, and reports each step
 * as a state with an optional text. Public calls change the state on the UI thread and post the
 * slow work to the worker; the worker sends its result back as a queued call, so the state members
 * are touched on the UI thread only. The atomic disposed_ flag is what both threads share: once it
 * is set, waiting jobs are skipped, a download is broken off at its next progress report and late
 * results are dropped.
 */
#include "update/update_controller.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>

#include "common/errors.h"

namespace norvane {

namespace {

const char* const waitForSyncText = "Дождитесь окончания синхронизации и повторите";
const char* const installFailedText = "Не удалось установить обновление: ";

// Thrown from the progress callback of a download the disposed controller no longer wants.
struct Abandoned {};

}  // namespace

// Carries a check's outcome from the worker to finishCheck(). The kind found means only that the
// check succeeded: offer is empty when there is no newer build. message is filled for the two
// failures.
struct UpdateController::CheckResult {
    enum class Kind { found, failed, unexpected } kind = Kind::found;
    std::optional<UpdateOffer> offer;
    std::string message;
};

UpdateController::UpdateController(std::function<bool()> isSyncing, AppInfo info,
                                   std::shared_ptr<UpdateInstaller> installer,
                                   std::shared_ptr<UpdateSource> service, MonotonicClock clock,
                                   QObject* parent)
    : QObject(parent),
      isSyncing_(std::move(isSyncing)),
      info_(std::move(info)),
      installer_(std::move(installer)),
      service_(std::move(service)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

// The flag is set before the stop so that queued jobs are skipped and a running download can break
// off, instead of being waited for to its end.
UpdateController::~UpdateController() {
    dispose();
    worker_.stop();
}

void UpdateController::dispose() { disposed_ = true; }

void UpdateController::post(std::function<void()> job) {
    // Jobs queued before a dispose still come to the worker, which then skips them.
    worker_.post([this, job = std::move(job)] {
        // Tested when the job runs, not when it is queued, because the controller may be disposed
        // in between.
        if (!disposed_) job();
    });
}

void UpdateController::notify() {
    if (!disposed_) Q_EMIT changed();
}

// Replaces the text each time, so a call without one clears the previous message. Both members are
// set before the notification, so a listener sees them together.
void UpdateController::set(UpdateState state, std::optional<std::string> text) {
    state_ = state;
    text_ = std::move(text);
    notify();
}

bool UpdateController::check(bool manual) {
    if (disposed_ || state_ == UpdateState::checking || state_ == UpdateState::downloading ||
        state_ == UpdateState::installing) {
        return false;
    }
    const auto now = clock_();
    // After a start at 0 s, an automatic check at 1799 s is refused and one at 1800 s starts.
    // Manual checks skip this test but also record their time, which puts off the next automatic
    // one.
    if (!manual && lastCheckAt_ && now - *lastCheckAt_ < interval) return false;
    lastCheckAt_ = now;
    set(UpdateState::checking);
    post([this, manual, service = service_] {
        CheckResult result;
        try {
            result.offer = service->check();
        } catch (const UpdateCheckFailed& failure) {
            result.kind = CheckResult::Kind::failed;
            result.message = failure.message();
        } catch (...) {
            result.kind = CheckResult::Kind::unexpected;
            result.message = userTextOf(std::current_exception(), "Проверка обновлений");
        }
        QMetaObject::invokeMethod(
            this, [this, manual, result] { finishCheck(manual, result); }, Qt::QueuedConnection);
    });
    return true;
}

void UpdateController::finishCheck(bool manual, const CheckResult& result) {
    if (disposed_) return;
    // An installation started meanwhile (from an earlier offer) keeps its state and its offer.
    if (state_ == UpdateState::checking) {
        switch (result.kind) {
            case CheckResult::Kind::found:
                // A successful check without an offer clears an earlier one, whereas a failed
                // check leaves it in place.
                offer_ = result.offer;
                if (!offer_) {
                    if (manual) {
                        set(UpdateState::upToDate, "Установлена последняя версия (" + info_.version + ")");
                    } else {
                        set(UpdateState::idle);
                    }
                } else {
                    dismissed_ = false;
                    set(UpdateState::available);
                }
                break;
            case CheckResult::Kind::failed:
            case CheckResult::Kind::unexpected:
                // Only a check the user asked for shows its failure; an automatic one quietly
                // returns to the earlier offer or to idle.
                if (manual) {
                    set(UpdateState::failed, result.kind == CheckResult::Kind::failed
                                                 ? result.message
                                                 : "Не удалось проверить обновления: " + result.message);
                } else {
                    set(offer_ ? UpdateState::available : UpdateState::idle);
                }
                break;
        }
    }
    // Sent even when the result was ignored because the state had moved on, so a listener waiting
    // for the check is released.
    Q_EMIT checkFinished();
}

bool UpdateController::install() {
    if (disposed_ || !offer_ || state_ == UpdateState::downloading || state_ == UpdateState::installing)
        return false;
    if (isSyncing_ && isSyncing_()) {
        set(UpdateState::available, waitForSyncText);
        return false;
    }
    progress_ = 0.0;
    set(UpdateState::downloading);
    // The offer is copied on the UI thread, so the worker does not read offer_ while a later check
    // may replace it.
    post([this, offer = *offer_, service = service_] {
        std::function<void()> finish;
        try {
            const auto archive = service->download(offer, [this](std::int64_t received, std::int64_t total) {
                // This runs on the worker, and the exception is the way to stop the download from
                // inside its callback. The handler below then returns without posting anything.
                if (disposed_) throw Abandoned{};
                QMetaObject::invokeMethod(
                    this, [this, received, total] { onProgress(received, total); }, Qt::QueuedConnection);
            });
            finish = [this, archive] { finishDownload(archive); };
        } catch (const Abandoned&) {
            return;
        } catch (const UpdateDownloadFailed& failure) {
            finish = [this, text = failure.message()] { endInstall(text); };
        } catch (...) {
            finish = [this, text = installFailedText +
                                   userTextOf(std::current_exception(), "Загрузка обновления")] {
                endInstall(text);
            };
        }
        QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
    });
    return true;
}

void UpdateController::onProgress(std::int64_t received, std::int64_t total) {
    if (disposed_ || state_ != UpdateState::downloading) return;
    // A total of 0 or less means an unknown size and would also make the division meaningless.
    // Otherwise 300 of 1200 bytes gives 0.25, and the clamp holds 1300 of 1200 at 1.0.
    if (total < 1) {
        progress_.reset();
    } else {
        progress_ = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
    }
    notify();
}

void UpdateController::finishDownload(const std::filesystem::path& archive) {
    if (disposed_) return;
    set(UpdateState::installing);
    // A synchronisation may have begun during the download; the installer ends the process, so ask again.
    // Asked and started here on the UI thread, so nothing can begin one in between.
    if (isSyncing_ && isSyncing_()) {
        endInstall(waitForSyncText);
        return;
    }
    try {
        // With an installer that ends the process, this call does not come back. If it does,
        // either outcome returns the state to available.
        const InstallOutcome outcome = installer_->install(archive);
        endInstall(outcome == InstallOutcome::started
                       ? "Установка запущена"
                       : "Разрешите установку из этого приложения в настройках и нажмите «Обновить» ещё раз");
    } catch (...) {
        endInstall(installFailedText + userTextOf(std::current_exception(), "Установка обновления"));
    }
}

// The common end of a download or installation, successful or not. The offer is kept, so install()
// can be called again without a new check.
void UpdateController::endInstall(const std::string& text) {
    if (disposed_) return;
    set(UpdateState::available, text);
    Q_EMIT installFinished();
}

// Sets only the flag; the state and the offer stay, so install() still works on a dismissed offer.
void UpdateController::dismiss() {
    dismissed_ = true;
    notify();
}

}  // namespace norvane
