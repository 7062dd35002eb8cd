/*
 * Drives an UpdateController through checks and installations with a scripted source, a recording
 * installer and a clock that only the tests move, so intervals and failures need no network and no
 * real waiting. The source works on the controller's worker, so a test queues the answers first,
 * starts the action and then turns the Qt event loop until the finished signal arrives. The
 * fixture notes state and progress at each changed signal, and the tests compare those sequences
 * as well as the end state. Holding a check back blocks the worker, which lets a test act at a
 * known point between start and end.
 */
#include "update/update_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "common/errors.h"
#include "support/qt_app.h"
#include "support/warning_log.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Expected in two places: when install() is refused at once, and when a synchronisation is found
// only after the download.
const std::string waitText = "Дождитесь окончания синхронизации и повторите";

// Build 38 gives version "0.38". The archive name is the same for each build, so the fake's path
// is "/updates/a.tar.gz" whichever offer is downloaded; the digest and size are placeholders that
// the fake does not look at.
UpdateOffer offerOf(std::int64_t build) {
    return UpdateOffer{
        "0." + std::to_string(build), build, "https://u.example.org/stage/a.tar.gz", "00", 0, "", "a.tar.gz"};
}

// Answers as scripted; checks may be held back until the test lets them go. Runs on the controller's worker.
class FakeUpdateSource : public UpdateSource {
  public:
    using CheckAnswer = std::variant<std::optional<UpdateOffer>, std::exception_ptr>;
    // The reports, pairs of received and total bytes, are played in order before the failure is
    // thrown. A default answer therefore means a download that succeeds without reporting
    // progress.
    struct DownloadAnswer {
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        std::exception_ptr failure;
    };

    // Answers are used up in the order they were queued, one per check. A check that finds the
    // queue empty reports nothing newer, so a test that doesn't care about the answer need not
    // queue one.
    void answerCheck(CheckAnswer answer) {
        std::lock_guard lock(mutex_);
        checks_.push_back(std::move(answer));
    }
    void answerDownload(DownloadAnswer answer) {
        std::lock_guard lock(mutex_);
        downloads_.push_back(std::move(answer));
    }
    // Call this before the check starts: one that has already passed its wait is no longer held.
    void holdChecks() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void releaseChecks() {
        {
            // The flag changes under the mutex, so a check that has just seen held_ true and is
            // about to sleep can't miss the notification.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    // Counts calls, failed ones included, because the number rises before the answer is played.
    int downloadCount() const {
        std::lock_guard lock(mutex_);
        return downloadCount_;
    }

    std::optional<UpdateOffer> check() override {
        std::unique_lock lock(mutex_);
        // The wait gives the mutex up while it sleeps, so the test can still queue answers or call
        // releaseChecks() during a held check.
        released_.wait(lock, [this] { return !held_; });
        if (checks_.empty()) return std::nullopt;
        // Copied, not referenced: pop_front() destroys the queued element before the answer is
        // used.
        const CheckAnswer answer = checks_.front();
        checks_.pop_front();
        if (const auto* failure = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*failure);
        return std::get<std::optional<UpdateOffer>>(answer);
    }

    std::filesystem::path download(const UpdateOffer& offer, const DownloadProgress& progress) override {
        DownloadAnswer answer;
        {
            std::lock_guard lock(mutex_);
            ++downloadCount_;
            if (!downloads_.empty()) {
                answer = downloads_.front();
                downloads_.pop_front();
            }
        }
        // Played after the lock is gone, since progress runs the caller's code and the test may
        // query the source meanwhile.
        for (const auto& [received, total] : answer.reports) progress(received, total);
        if (answer.failure) std::rethrow_exception(answer.failure);
        return "/updates/" + offer.fileName;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::deque<CheckAnswer> checks_;
    std::deque<DownloadAnswer> downloads_;
    int downloadCount_ = 0;
};

// Has no lock, so a test sets outcome and failure before an installation starts and reads archives
// after it has finished.
class RecordingInstaller : public UpdateInstaller {
  public:
    InstallOutcome install(const std::filesystem::path& archive) override {
        // Noted before a failure is thrown, so an attempt that fails is recorded too.
        archives.push_back(archive);
        if (failure) std::rethrow_exception(failure);
        return outcome;
    }
    std::vector<std::filesystem::path> archives;
    InstallOutcome outcome = InstallOutcome::started;
    std::exception_ptr failure;
};

// The controller's two callbacks read syncing and now from the fixture at each call, so a test
// changes either by plain assignment. The controller is made in the constructor's body, when
// source and installer already exist.
class UpdateControllerTest : public ::testing::Test {
  protected:
    UpdateControllerTest() {
        // Comes first because Qt delivers events only with an application object in place.
        test::ensureQtApplication();
        controller = std::make_unique<UpdateController>([this] { return syncing; },
                                                        AppInfo{"0.22.0", 37, "linux", "stage"}, installer,
                                                        source, [this] { return now; });
        // One signal adds one entry to each list, so equal positions describe the same moment as
        // long as both were cleared together.
        QObject::connect(controller.get(), &UpdateController::changed, [this] {
            progressSeen.push_back(controller->progress());
            statesSeen.push_back(controller->state());
        });
    }

    // Runs one check to its end; false when it was ignored.
    bool runCheck(bool manual) {
        bool finished = false;
        // Connected before check() is called, so that the signal can't be missed.
        auto connection =
            QObject::connect(controller.get(), &UpdateController::checkFinished, [&] { finished = true; });
        const bool started = controller->check(manual);
        if (started) {
            EXPECT_TRUE(test::processEventsUntil([&] { return finished; }));
        }
        // The lambda refers to the local variable finished; left connected, the next check would
        // write to a variable that no longer exists.
        QObject::disconnect(connection);
        return started;
    }

    // True means the installation was started and came to its end, not that it succeeded: a failed
    // download ends in installFinished as well. A refused one returns false without waiting.
    bool runInstall() {
        bool finished = false;
        auto connection =
            QObject::connect(controller.get(), &UpdateController::installFinished, [&] { finished = true; });
        const bool started = controller->install();
        if (started) {
            EXPECT_TRUE(test::processEventsUntil([&] { return finished; }));
        }
        QObject::disconnect(connection);
        return started;
    }

    // Uses a manual check because that one is not bound to the interval. A failing ASSERT leaves
    // only this function, and the calling test goes on.
    void haveOffer(std::int64_t build = 38) {
        source->answerCheck(std::optional<UpdateOffer>(offerOf(build)));
        ASSERT_TRUE(runCheck(true));
        ASSERT_EQ(controller->state(), UpdateState::available);
    }

    // Stands still unless a test advances it; 1800 s is the step after which an automatic check is
    // due again.
    Clock::time_point now = Clock::time_point(100000s);
    bool syncing = false;
    std::shared_ptr<FakeUpdateSource> source = std::make_shared<FakeUpdateSource>();
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    std::unique_ptr<UpdateController> controller;
    std::vector<std::optional<double>> progressSeen;
    std::vector<UpdateState> statesSeen;
};

// Runs all rows on one controller, so each row first brings it to a known start. The table shows
// that a failed check keeps an earlier offer, that an answer of nothing newer drops it, and that
// automatic checks end without a text.
TEST_F(UpdateControllerTest, ChecksEndInTheStateTheirAnswerCalls) {
    const auto failed = std::make_exception_ptr(UpdateCheckFailed("Сервер обновлений ответил 500"));
    // Not an UpdateCheckFailed: the manual row expects the fixed text instead of this one.
    const auto unexpected = std::make_exception_ptr(std::runtime_error("size is not a number"));
    struct Case {
        const char* name;
        bool earlierOffer;
        bool manual;
        FakeUpdateSource::CheckAnswer answer;
        UpdateState state;
        std::optional<std::string> text;
        std::optional<std::int64_t> offerBuild;
    };
    const Case cases[] = {
        {"manual, nothing newer", true, true, std::nullopt, UpdateState::upToDate,
         "Установлена последняя версия (0.22.0)", std::nullopt},
        {"automatic, nothing newer", true, false, std::nullopt, UpdateState::idle, std::nullopt,
         std::nullopt},
        {"offer", false, false, offerOf(39), UpdateState::available, std::nullopt, 39},
        {"manual failure", true, true, failed, UpdateState::failed, "Сервер обновлений ответил 500", 38},
        {"automatic failure after an offer", true, false, failed, UpdateState::available, std::nullopt, 38},
        {"automatic failure without an offer", false, false, failed, UpdateState::idle, std::nullopt,
         std::nullopt},
        {"manual unexpected failure", false, true, unexpected, UpdateState::failed,
         "Не удалось проверить обновления: " + std::string(unexpectedFailureText), std::nullopt},
        {"automatic unexpected failure", true, false, unexpected, UpdateState::available, std::nullopt, 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.earlierOffer) {
            haveOffer(38);
        } else {
            // Finding nothing removes the offer left by the row before.
            source->answerCheck(std::nullopt);
            runCheck(true);
        }
        // The preparing check counts as the last one, so without this step the automatic rows
        // would be ignored.
        now += 1800s;
        source->answerCheck(c.answer);
        // Drops the entries of the preparation, so that front() is the first state of the check
        // under test.
        statesSeen.clear();
        ASSERT_TRUE(runCheck(c.manual));
        EXPECT_EQ(statesSeen.front(), UpdateState::checking);
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->text(), c.text);
        EXPECT_EQ(controller->offer() ? std::optional(controller->offer()->build) : std::nullopt,
                  c.offerBuild);
    }
}

TEST_F(UpdateControllerTest, AutomaticChecksAreAtLeastTheIntervalApartAndManualOnesAnyTime) {
    EXPECT_TRUE(runCheck(false));
    // The refused attempt must not count as a check: the next one comes 1 s later, 1800 s after
    // the first, and is accepted. The limit itself is thus already enough.
    now += 1799s;
    EXPECT_FALSE(runCheck(false));
    now += 1s;
    EXPECT_TRUE(runCheck(false));
    EXPECT_TRUE(runCheck(true));
    // The manual check counts as the last one.
    now += 1000s;
    EXPECT_FALSE(runCheck(false));

    // Held so that the first check is certainly still running when the second is asked for.
    source->holdChecks();
    EXPECT_TRUE(controller->check(true));
    EXPECT_FALSE(controller->check(true));  // one check at a time
    source->releaseChecks();
    EXPECT_TRUE(test::processEventsUntil([&] { return controller->state() != UpdateState::checking; }));
}

TEST_F(UpdateControllerTest, InstallDownloadsWithProgressAndStartsTheInstaller) {
    haveOffer();
    source->answerDownload({{{250, 1000}, {1000, 1000}}, nullptr});
    progressSeen.clear();
    statesSeen.clear();
    ASSERT_TRUE(runInstall());
    // The first downloading is the start, the next two are the reports, then come the installer
    // and the return to the offer. The progress beside them is 0.0, 250/1000 = 0.25 and 1000/1000
    // = 1.0, and this last value stays through the two remaining signals.
    EXPECT_THAT(statesSeen, ::testing::ElementsAre(UpdateState::downloading, UpdateState::downloading,
                                                   UpdateState::downloading, UpdateState::installing,
                                                   UpdateState::available));
    EXPECT_THAT(progressSeen, ::testing::ElementsAre(0.0, 0.25, 1.0, 1.0, 1.0));
    EXPECT_EQ(controller->text(), "Установка запущена");
    EXPECT_EQ(installer->archives, std::vector<std::filesystem::path>{"/updates/a.tar.gz"});

    installer->outcome = InstallOutcome::needsPermission;
    source->answerDownload({{{10, 0}}, nullptr});
    progressSeen.clear();
    ASSERT_TRUE(runInstall());
    // Position 0 is the start of the download; position 1 is the report of 10 bytes with a total
    // of 0.
    EXPECT_EQ(progressSeen.at(1), std::nullopt);  // no total: no fraction
    EXPECT_EQ(controller->text(),
              "Разрешите установку из этого приложения в настройках и нажмите «Обновить» ещё раз");
}

TEST_F(UpdateControllerTest, FailuresOfAnInstallationReturnToTheOfferWithTheirText) {
    haveOffer();
    const std::string unverified =
        "Файл не прошёл проверку (размер или контрольная сумма): загрузка отменена";
    source->answerDownload({{}, std::make_exception_ptr(UpdateDownloadFailed(unverified))});
    ASSERT_TRUE(runInstall());
    EXPECT_EQ(controller->state(), UpdateState::available);
    EXPECT_EQ(controller->text(), unverified);

    // A failure that is none of ours shows the fixed text; its own text goes to the log.
    const std::string unexpected = "Не удалось установить обновление: " + std::string(unexpectedFailureText);
    // Created before the failures, since it has to be there when they are logged.
    test::WarningLog log;
    source->answerDownload({{}, std::make_exception_ptr(std::runtime_error("disk quota exceeded"))});
    ASSERT_TRUE(runInstall());  // pressing again starts a new download
    EXPECT_EQ(controller->text(), unexpected);

    // No download answer is queued for this round, so the download succeeds and the failure comes
    // from the installer.
    installer->failure = std::make_exception_ptr(std::runtime_error("/bin/sh: not found"));
    ASSERT_TRUE(runInstall());
    EXPECT_EQ(controller->text(), unexpected);
    EXPECT_THAT(log.text(), ::testing::AllOf(::testing::HasSubstr("disk quota exceeded"),
                                             ::testing::HasSubstr("/bin/sh: not found")));
    EXPECT_EQ(source->downloadCount(), 3);
    // The offer survives all three failures, which is what lets the user try again.
    EXPECT_TRUE(controller->offer());
}

TEST_F(UpdateControllerTest, NoInstallationWhileASynchronisationRuns) {
    EXPECT_FALSE(controller->install());  // no offer
    haveOffer();
    syncing = true;
    EXPECT_FALSE(controller->install());
    EXPECT_EQ(controller->state(), UpdateState::available);
    EXPECT_EQ(controller->text(), waitText);
    EXPECT_EQ(source->downloadCount(), 0);

    // One that begins during the download stops the installer, not the download.
    syncing = false;
    bool finished = false;
    QObject::connect(controller.get(), &UpdateController::installFinished, [&] { finished = true; });
    // No answer is queued, so this check will find nothing newer, yet the installation accepted
    // meanwhile still performs its download.
    source->holdChecks();
    ASSERT_TRUE(controller->check(true));  // keeps the worker busy until released
    ASSERT_TRUE(controller->install());
    // install() has already accepted while syncing was false, and the worker is still in the held
    // check. The later look at syncing, before the installer, is therefore the one that finds it
    // true.
    syncing = true;
    source->releaseChecks();
    ASSERT_TRUE(test::processEventsUntil([&] { return finished; }));
    EXPECT_EQ(source->downloadCount(), 1);
    EXPECT_TRUE(installer->archives.empty());
    EXPECT_EQ(controller->text(), waitText);
}

TEST_F(UpdateControllerTest, ACheckEndingDuringAnInstallationLeavesItsState) {
    haveOffer(38);
    now += 1800s;
    source->holdChecks();
    // A newer build than the one being installed; the end of the test shows that it does not
    // replace offer 38.
    source->answerCheck(std::optional<UpdateOffer>(offerOf(40)));
    ASSERT_TRUE(controller->check(false));
    ASSERT_TRUE(controller->install());  // the banner still offers build 38 while checking
    EXPECT_EQ(controller->state(), UpdateState::downloading);
    EXPECT_FALSE(controller->install());  // no second download of the same archive
    EXPECT_FALSE(controller->check(true));
    bool checked = false;
    bool installed = false;
    QObject::connect(controller.get(), &UpdateController::checkFinished, [&] { checked = true; });
    QObject::connect(controller.get(), &UpdateController::installFinished, [&] { installed = true; });
    // Cleared after the download state was entered. The scripted download reports no progress, so
    // any further entry would come from the check that ends in between.
    statesSeen.clear();
    source->releaseChecks();
    ASSERT_TRUE(test::processEventsUntil([&] { return checked && installed; }));
    EXPECT_THAT(statesSeen, ::testing::ElementsAre(UpdateState::installing, UpdateState::available));
    EXPECT_EQ(controller->text(), "Установка запущена");
    EXPECT_EQ(source->downloadCount(), 1);
    EXPECT_EQ(controller->offer()->build, 38);
}

TEST_F(UpdateControllerTest, ADismissedOfferShowsAgainWhenACheckFindsIt) {
    haveOffer();
    controller->dismiss();
    EXPECT_TRUE(controller->dismissed());
    EXPECT_TRUE(controller->offer());
    now += 1800s;
    source->answerCheck(std::optional<UpdateOffer>(offerOf(38)));
    // An automatic check that finds the same build 38 is enough to lift the dismissal; no newer
    // build is needed.
    ASSERT_TRUE(runCheck(false));
    EXPECT_FALSE(controller->dismissed());
}

TEST_F(UpdateControllerTest, ADisposedControllerNotifiesNoMore) {
    haveOffer();
    int notifications = 0;
    QObject::connect(controller.get(), &UpdateController::changed, [&] { ++notifications; });
    controller->dispose();
    EXPECT_FALSE(controller->check(true));
    EXPECT_FALSE(controller->install());
    controller->dismiss();
    // Lets queued signals through, so that a late notification would be counted before the
    // comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(notifications, 0);
}

}  // namespace
}  // namespace norvane
