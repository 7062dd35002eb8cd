#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/work_queue.h"
#include "update/app_info.h"
#include "update/installer.h"
#include "update/update_service.h"

namespace norvane {

enum class UpdateState { idle, checking, available, upToDate, failed, downloading, installing };

// The observable update state of the running application. Lives on the UI thread: every call and every
// notification (changed()) happens there, while the service's checks and downloads run one at a time on the
// controller's own worker.
class UpdateController : public QObject {
    Q_OBJECT

  public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
    // The least time between the starts of two automatic checks.
    static constexpr std::chrono::seconds interval{1800};

    // isSyncing tells whether a synchronisation runs; it is asked on the UI thread. The clock defaults to
    // std::chrono::steady_clock.
    UpdateController(std::function<bool()> isSyncing, AppInfo info,
                     std::shared_ptr<UpdateInstaller> installer, std::shared_ptr<UpdateSource> service,
                     MonotonicClock clock = {}, QObject* parent = nullptr);
    // Disposes and waits for the worker; a running download is abandoned at its next chunk.
    ~UpdateController() override;

    // Starts a check unless one is excluded (a check, download or installation runs, or an automatic check
    // comes within the interval of the last one). Returns whether it started; checkFinished() follows.
    bool check(bool manual = false);
    // Starts downloading and installing the current offer. Returns whether a download started;
    // installFinished() follows it.
    bool install();
    // Puts the current offer aside until a later check finds one again.
    void dismiss();
    // No notification after this; the controller is not used any more.
    void dispose();

    UpdateState state() const { return state_; }
    const std::optional<UpdateOffer>& offer() const { return offer_; }
    // Between 0 and 1; nothing while the download's total is unknown.
    std::optional<double> progress() const { return progress_; }
    const std::optional<std::string>& text() const { return text_; }
    bool dismissed() const { return dismissed_; }
    const AppInfo& info() const { return info_; }

  Q_SIGNALS:
    void changed();
    void checkFinished();
    void installFinished();

  private:
    struct CheckResult;

    void set(UpdateState state, std::optional<std::string> text = std::nullopt);
    void notify();
    void finishCheck(bool manual, const CheckResult& result);
    void onProgress(std::int64_t received, std::int64_t total);
    void finishDownload(const std::filesystem::path& archive);
    void endInstall(const std::string& text);
    void post(std::function<void()> job);

    std::function<bool()> isSyncing_;
    AppInfo info_;
    std::shared_ptr<UpdateInstaller> installer_;
    std::shared_ptr<UpdateSource> service_;
    MonotonicClock clock_;

    UpdateState state_ = UpdateState::idle;
    std::optional<UpdateOffer> offer_;
    std::optional<double> progress_;
    std::optional<std::string> text_;
    bool dismissed_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastCheckAt_;

    std::atomic<bool> disposed_{false};
    // Last: it stops, running what was queued, before the members its jobs use go.
    WorkQueue worker_{WorkQueue::AtStop::finish};
};

}  // namespace norvane
