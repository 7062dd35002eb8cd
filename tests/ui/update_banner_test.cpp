/*
 * Drives the update banner and the update tile as two views of one controller, finds their parts
 * by object name and compares visibility, enabled state and text as the controller changes state.
 * The source and the installer are under the test's control, so it decides what a check finds, how
 * long a download lasts and what is looked at during an install. A test queues an answer, starts
 * the check or clicks a button, and spins the event loop with qWaitFor where the result comes from
 * another thread.
 */
#include "ui/shell/update_banner.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "ui/kit/buttons.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "update/update_controller.h"

namespace norvane {
namespace {

// Answers checks from a queue; a download reports half its size and then waits until the test lets it end.
class HandUpdateSource : public UpdateSource {
  public:
    // Has to be called before the check starts: check() does not wait for an answer, it takes what
    // is queued at that moment.
    void answerCheck(std::optional<UpdateOffer> offer) {
        std::lock_guard lock(mutex_);
        checks_.push_back(std::move(offer));
    }
    // The flag stays set, so a later download of the same source would end at once. Calling this
    // before the download has begun to wait is fine too, as the wait tests the flag first.
    void finishDownload() {
        std::lock_guard lock(mutex_);
        downloadMayEnd_ = true;
        changed_.notify_all();
    }
    std::optional<UpdateOffer> check() override {
        std::lock_guard lock(mutex_);
        // An empty queue gives the same answer as a queued nullopt, so a check nobody prepared
        // looks like "no update" and not like an error.
        if (checks_.empty()) return std::nullopt;
        auto answer = checks_.front();
        checks_.pop_front();
        return answer;
    }
    std::filesystem::path download(const UpdateOffer& offer, const DownloadProgress& progress) override {
        // Reported before the mutex is taken, so the callback never runs under it. 50 of 100
        // becomes the controller progress of 0.5 that the download test waits for.
        progress(50, 100);
        std::unique_lock lock(mutex_);
        // Blocks the calling thread, so the controller has to download off the UI thread: the test
        // calls finishDownload() from there and would otherwise never reach it.
        changed_.wait(lock, [this] { return downloadMayEnd_; });
        return "/updates/" + offer.fileName;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<UpdateOffer>> checks_;
    bool downloadMayEnd_ = false;
};

// Called on the UI thread while the controller is installing, so the test can look at the views then.
class WatchingInstaller : public UpdateInstaller {
  public:
    InstallOutcome install(const std::filesystem::path&) override {
        // The hook is optional; with none set the install simply reports that it has started.
        if (whileInstalling) whileInstalling();
        return InstallOutcome::started;
    }
    std::function<void()> whileInstalling;
};

// Version and build are both above the fixture's own 0.22.0 and 37, so the controller has
// something newer to offer. Pass an empty text to get an offer without notes.
UpdateOffer offer(std::string notes = "Исправлен поиск") {
    UpdateOffer made;
    made.version = "0.23.0";
    made.build = 41;
    made.url = "https://updates.example/stage/norvane-0.23.0.zip";
    made.sha256 = std::string(64, 'a');
    made.notes = std::move(notes);
    made.fileName = "norvane-0.23.0.zip";
    return made;
}

// Members are built in declaration order and destroyed in reverse. The holder comes first, so it
// and the two views it owns go after the controller; the views must not need the controller in
// their destructors.
class UpdateViewsTest : public ::testing::Test {
  protected:
    // Runs once all members exist, so the views can take the finished controller. Adding them to
    // the layout makes them children of the holder, which deletes them.
    UpdateViewsTest() {
        holder.resize(800, 600);
        auto* layout = new QVBoxLayout(&holder);
        banner = new UpdateBanner(controller);
        tile = new UpdateStatusTile(controller);
        layout->addWidget(banner);
        layout->addWidget(tile);
        holder.show();
    }
    // Disposes of the controller while the source, the installer and the views are still alive;
    // the members are destroyed only after this body.
    ~UpdateViewsTest() override { controller.dispose(); }

    // Runs one whole check and returns when checkFinished has arrived. No other check may be
    // running, since check() must return true. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void checkFinding(std::optional<UpdateOffer> found, bool manual = true) {
        source->answerCheck(std::move(found));
        bool finished = false;
        // Connected before the check starts, so that even a check that ends quickly is noticed.
        auto connection =
            QObject::connect(&controller, &UpdateController::checkFinished, [&finished] { finished = true; });
        ASSERT_TRUE(controller.check(manual));
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
        QObject::disconnect(connection);
    }
    template <class T = QWidget>
    T* find(const QString& key) {
        // A missing widget and a widget of another type both end as null, and the failure names
        // the key.
        auto* found = dynamic_cast<T*>(holder.findChild<QWidget*>(key));
        EXPECT_NE(found, nullptr) << key.toStdString();
        return found;
    }
    // isVisibleTo asks whether the widget would be seen if the holder were, so the result does not
    // depend on the window system. A key that does not exist also counts as not shown, so a
    // mistyped key passes an EXPECT_FALSE.
    bool shown(const QString& key) {
        auto* widget = holder.findChild<QWidget*>(key);
        return widget && widget->isVisibleTo(&holder);
    }
    QString text(const QString& key) { return find<QLabel>(key)->text(); }

    QWidget holder;
    std::shared_ptr<HandUpdateSource> source = std::make_shared<HandUpdateSource>();
    std::shared_ptr<WatchingInstaller> installer = std::make_shared<WatchingInstaller>();
    // The controller reads this through its callback, so a test can change it at any time and the
    // next query sees the new value.
    bool syncing = false;
    // Must stay below installer and source: it is initialised from both, and above them it would
    // get pointers not yet constructed.
    UpdateController controller{[this] { return syncing; }, AppInfo{"0.22.0", 37, "linux", "stage"},
                                installer, source};
    UpdateBanner* banner;
    UpdateStatusTile* tile;
};

TEST_F(UpdateViewsTest, WithoutAnOfferOnlyTheTileShowsTheVersionAndTheCheck) {
    EXPECT_FALSE(banner->isVisibleTo(&holder));
    EXPECT_EQ(text("app-version-full"), QString::fromStdString(controller.info().full()));
    EXPECT_FALSE(shown("update-available-text"));
    EXPECT_FALSE(shown("update-install-here"));
    EXPECT_TRUE(find<QPushButton>("update-check")->isEnabled());

    checkFinding(std::nullopt);
    EXPECT_EQ(controller.state(), UpdateState::upToDate);
    EXPECT_FALSE(banner->isVisibleTo(&holder));
    // The version in this text is the running one from AppInfo, as there is no offer to name.
    EXPECT_EQ(text("update-status-text"), "Установлена последняя версия (0.22.0)");
}

TEST_F(UpdateViewsTest, AnOfferGoesThroughDownloadAndInstallWithTheButtonsOfEachState) {
    checkFinding(offer());
    ASSERT_EQ(controller.state(), UpdateState::available);
    EXPECT_TRUE(banner->isVisibleTo(&holder));
    EXPECT_EQ(text("update-title"), "Доступна версия 0.23.0 (сборка 41)");
    EXPECT_FALSE(shown("update-progress"));
    EXPECT_EQ(text("update-available-text"), "Доступна версия 0.23.0 (сборка 41)");
    EXPECT_FALSE(shown("update-status-text"));
    EXPECT_TRUE(find<QPushButton>("update-install-here")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("update-later")->isEnabled());

    bool sawInstalling = false;
    // The hook captures locals by reference. It is called from inside the qWaitFor that follows
    // finishDownload(), while they still exist.
    installer->whileInstalling = [&] {
        sawInstalling = true;
        EXPECT_EQ(controller.state(), UpdateState::installing);
        EXPECT_TRUE(shown("update-progress"));
        // While installing, the strip's value is negative, outside the 0 to 1 range that a
        // download's share moves in.
        EXPECT_LT(find<ProgressStrip>("update-progress")->value(), 0.0);
        EXPECT_FALSE(find<QPushButton>("update-later")->isEnabled());
        EXPECT_EQ(find<QPushButton>("update-install")->text(), "Идёт…");
        // Unlike the bare state table: the tile's button is off while installing, as the banner's is.
        EXPECT_FALSE(find<QPushButton>("update-install-here")->isEnabled());
    };
    find<QPushButton>("update-install")->click();
    // Comparing with == is exact here, because 50/100 is 0.5 without rounding. The download then
    // stays blocked, so the checks below see a steady state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.progress() == 0.5; }, 10000));
    EXPECT_EQ(controller.state(), UpdateState::downloading);
    EXPECT_TRUE(shown("update-progress"));
    EXPECT_DOUBLE_EQ(find<ProgressStrip>("update-progress")->value(), 0.5);
    EXPECT_FALSE(find<QPushButton>("update-later")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("update-install")->isEnabled());
    EXPECT_EQ(find<QPushButton>("update-install")->text(), "Идёт…");
    EXPECT_TRUE(find<QPushButton>("update-notes")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("update-install-here")->isEnabled());

    source->finishDownload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.state() == UpdateState::available; }, 10000));
    // Without this the expectations inside the hook could be skipped unnoticed, had the installer
    // never been called.
    EXPECT_TRUE(sawInstalling);
    EXPECT_EQ(find<ClampLabel>("update-message")->text(), "Установка запущена");
    EXPECT_TRUE(shown("update-message"));
    EXPECT_FALSE(shown("update-progress"));
    EXPECT_TRUE(find<QPushButton>("update-install")->isEnabled());
    EXPECT_EQ(find<QPushButton>("update-install")->text(), "Обновить");
}

TEST_F(UpdateViewsTest, AnInstallDuringASynchronisationAsksToWaitOnTheBannerOnly) {
    checkFinding(offer());
    // Set after the check, so that only the install meets a running synchronisation. The message
    // is read straight after the click, without an event loop, so the refusal has to come within
    // the click itself.
    syncing = true;
    find<QPushButton>("update-install")->click();
    EXPECT_EQ(find<ClampLabel>("update-message")->text(), "Дождитесь окончания синхронизации и повторите");
    EXPECT_TRUE(shown("update-message"));
    EXPECT_FALSE(shown("update-status-text"));
    EXPECT_TRUE(shown("update-available-text"));
}

TEST_F(UpdateViewsTest, LaterHidesTheBannerButTheTileStillOffersTheUpdate) {
    checkFinding(offer());
    find<QPushButton>("update-later")->click();
    EXPECT_FALSE(banner->isVisibleTo(&holder));
    EXPECT_TRUE(shown("update-install-here"));
    EXPECT_TRUE(find<QPushButton>("update-install-here")->isEnabled());
    // A later check that finds the offer again shows the banner again.
    checkFinding(offer());
    EXPECT_TRUE(banner->isVisibleTo(&holder));
}

TEST_F(UpdateViewsTest, TheNotesDialogShowsTheNotesOrSaysThereAreNone) {
    struct Case {
        std::string notes;
        QString shown;
    };
    // Both rounds use the same controller and views, so the second also shows that a new check
    // replaces the notes of the offer before.
    for (const Case& c : {Case{"Исправлен поиск", "Исправлен поиск"}, Case{"", "Описание не приложено."}}) {
        checkFinding(offer(c.notes));
        find<QPushButton>("update-notes")->click();
        auto* dialog = holder.window()->findChild<QWidget*>("message-dialog");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(holder.window()->findChild<QLabel*>("message-title")->text(), "Что нового в 0.23.0");
        EXPECT_EQ(holder.window()->findChild<QLabel*>("message-text")->text(), c.shown);
        auto* close = holder.window()->findChild<QPushButton*>("message-ok");
        EXPECT_EQ(close->text(), "Закрыть");
        // Becomes null when the dialog is deleted. The next round looks for the same object names
        // and could find the old dialog if it were still there.
        QPointer<QWidget> open(dialog);
        close->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }, 5000));
    }
}

TEST_F(UpdateViewsTest, TheTileChecksByHandAndIsBusyWhileTheCheckRuns) {
    source->answerCheck(std::nullopt);
    find<QPushButton>("update-check")->click();
    auto* check = find<BusyButton>("update-check");
    // No events are processed since the click, so the busy look must be set by the click itself
    // and not by the check's result.
    EXPECT_EQ(controller.state(), UpdateState::checking);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(check->text(), "Проверка…");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.state() == UpdateState::upToDate; }, 10000));
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(check->text(), "Проверить обновления");
}

}  // namespace
}  // namespace norvane
