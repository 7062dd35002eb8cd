#include "ui/search/home_bar.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <fstream>

#include "data/app_database.h"
#include "data/file_store.h"
#include "data/integrity_guard.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"
#include "support/stand_in_sync.h"
#include "theme_check.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/search/search_screen.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_banner.h"
#include "ui/sync/pending_screen.h"
#include "ui/sync/status_screen.h"
#include "ui/sync/sync_screen.h"
#include "update/update_controller.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// The three flags are set first and announced once, so a listener does not see a half-changed
// state.
void setState(StandInSync& sync, bool signedIn, bool busy, bool lastOk) {
    sync.signedIn_ = signedIn;
    sync.busy_ = busy;
    sync.lastOk_ = lastOk;
    sync.notify();
}

// The attention entries are left default-made, because the banner text depends on how many there
// are and not on what they hold.
RecoveryReport report(std::int64_t completed, std::int64_t removed, std::size_t attention) {
    RecoveryReport made;
    made.completed = completed;
    made.removed = removed;
    made.attention.resize(attention);
    return made;
}

TEST(RecoveryBannerText, SaysWhatTheRepairFinishedAndWhatNeedsAttention) {
    struct Case {
        RecoveryReport report;
        QString text;
    };
    // The removed count has no part in the text: 5 removed beside 3 completed adds nothing, and 4
    // removed alone give an empty text, which means no banner.
    const std::vector<Case> cases = {
        {report(2, 0, 1),
         "Дописано незавершённых сохранений: 2. Требуют внимания: 1. Файл не найден или не совпал с хэшем."},
        {report(3, 5, 0), "Дописано незавершённых сохранений: 3."},
        {report(0, 0, 2), "Требуют внимания: 2. Файл не найден или не совпал с хэшем."},
        {report(0, 4, 0), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recoveryBannerText(c.report), c.text);
}

class HomeBarTest : public ::testing::Test {
  protected:
    // The pages refer to reg and sync, so they are destroyed while both still live.
    ~HomeBarTest() override { stack.reset(); }

    // May be called again in one test. The screen pointer belongs to the current stack and must
    // not be used between stack.reset() and the next open(). A null withSync stands for a program
    // without synchronisation.
    void open(SyncStatus* withSync) {
        stack = std::make_unique<PageStack>();
        screen = new SearchScreen(reg, withSync, stack.get());
        stack->setRoot(screen);
        stack->resize(1280, 800);
        stack->show();
        settle();
    }
    void settle() {
        // qWaitFor keeps the event loop running, which the loading needs to finish. A timeout
        // records a failure and returns from this helper, while the calling test goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isLoading(); }, 10000));
        test::settleWorker(reg);
    }
    // A banner that was not created and one that is hidden both count as not shown. isVisibleTo
    // asks about hiding below the stack, so the answer does not depend on the window being on the
    // screen.
    bool shown(const QString& key) {
        auto* widget = stack->findChild<QWidget*>(key);
        return widget && widget->isVisibleTo(stack.get());
    }
    // The app bar's buttons that can be seen, by key, left to right.
    QStringList barButtons() {
        // findChildren follows the object tree and not the layout, so the buttons are sorted by
        // their global x. The "open-" prefix then leaves out other tool buttons, such as
        // "recovery-close".
        QList<QToolButton*> buttons = screen->findChildren<QToolButton*>();
        std::sort(buttons.begin(), buttons.end(), [](QToolButton* a, QToolButton* b) {
            return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
        });
        QStringList keys;
        for (QToolButton* button : buttons) {
            if (button->objectName().startsWith("open-") && button->isVisibleTo(screen))
                keys << button->objectName();
        }
        return keys;
    }

    test::DatabaseFixture fixture;
    // Built from fixture's database, so it has to stay below fixture in the declarations.
    Register reg{fixture.db()};
    StandInSync sync;
    std::unique_ptr<PageStack> stack;
    SearchScreen* screen = nullptr;
};

TEST_F(HomeBarTest, TheSyncButtonShowsTheStateOfTheController) {
    // Without a controller the bar has no sync button at all, rather than a disabled one.
    open(nullptr);
    EXPECT_EQ(barButtons(), (QStringList{"open-pending", "open-new-device", "open-status"}));
    stack.reset();

    open(&sync);
    EXPECT_EQ(barButtons(), (QStringList{"open-pending", "open-sync", "open-new-device", "open-status"}));
    auto* button = dynamic_cast<SyncButton*>(screen->findChild<QWidget*>("open-sync"));
    struct Case {
        const char* name;
        bool signedIn, busy, lastOk;
        QString tip;
        bool dot, spinner;
    };
    // The dot needs a signed-in user, a failed last cycle and no cycle running. The first case
    // also has lastOk false but shows no dot, because the tip already asks the user to sign in.
    const std::vector<Case> cases = {
        {"signed out after a failed cycle", false, false, false, "Синхронизация: нужно войти", false, false},
        {"signed in, all well", true, false, true, "Синхронизация", false, false},
        {"signed in, last cycle failed", true, false, false, "Синхронизация", true, false},
        {"a cycle runs", true, true, true, "Синхронизация", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setState(sync, c.signedIn, c.busy, c.lastOk);
        EXPECT_EQ(button->toolTip(), c.tip);
        EXPECT_EQ(button->badgeShown(), c.dot);
        EXPECT_TRUE(button->badgeText().isEmpty());
        EXPECT_EQ(button->showsSpinner(), c.spinner);
        // The spinner takes the place of the icon, so the icon is null exactly when the spinner
        // shows.
        EXPECT_EQ(button->icon().isNull(), c.spinner);
        EXPECT_TRUE(button->isEnabled());
    }
}

TEST_F(HomeBarTest, TheSyncButtonOpensTheSyncPageAndClosingItSearchesAgain) {
    open(&sync);
    // Created after the first search has ended, so the list behind the sync page still counts 0
    // until the page closes and the search runs again.
    Operations(fixture.db()).createDevice("Насос", "НС-1", std::nullopt, std::nullopt, ManufacturedDate());
    screen->findChild<QToolButton*>("open-sync")->click();
    ASSERT_NE(dynamic_cast<SyncScreen*>(stack->top()), nullptr);
    EXPECT_EQ(screen->total(), 0);
    stack->back();
    settle();
    EXPECT_EQ(screen->total(), 1);
}

TEST_F(HomeBarTest, ThePendingBadgeCountsInFullAndTheButtonOpensThePendingPage) {
    open(&sync);
    auto* button = dynamic_cast<BadgeButton*>(screen->findChild<QWidget*>("open-pending"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->badgeShown());

    Operations operations(fixture.db());
    // 120 is above 99, where a badge could shorten its number to "99+"; this one has to show all
    // three digits. Each new device adds one pending change.
    for (int index = 0; index < 120; ++index) {
        operations.createDevice("Насос " + std::to_string(index), {}, std::nullopt, std::nullopt,
                                ManufacturedDate());
    }
    // Opening the pending page and coming back gives the home page the occasion to count again.
    button->click();
    ASSERT_NE(dynamic_cast<PendingScreen*>(stack->top()), nullptr);
    stack->back();
    settle();
    EXPECT_EQ(screen->pendingCount(), 120);
    EXPECT_EQ(button->badgeText(), "120");
}

TEST_F(HomeBarTest, TheRecoveryBannerHidesForGoodWhenDismissed) {
    open(&sync);
    int dismissed = 0;
    screen->setRecovery(report(2, 0, 1), [&dismissed] { ++dismissed; });
    ASSERT_TRUE(shown("recovery-banner"));
    auto* text = dynamic_cast<ClampLabel*>(screen->findChild<QWidget*>("recovery-text"));
    EXPECT_EQ(text->text(), recoveryBannerText(report(2, 0, 1)));
    // The colour is compared as a pointer to a Theme field and not as a value, so the check holds
    // in whichever theme is on.
    EXPECT_EQ(text->colour(), &Theme::onErrorContainer);
    screen->findChild<QToolButton*>("recovery-close")->click();
    // Lets queued interface work run before the banner is looked at.
    test::drainUi();
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(shown("recovery-banner"));

    // A report that only removed stray files shows nothing.
    screen->setRecovery(report(0, 3, 0), {});
    EXPECT_FALSE(shown("recovery-banner"));
}

TEST_F(HomeBarTest, OpenIssuesShowTheIntegrityBannerWhichOpensTheLocalDatabasePage) {
    // The unique index would refuse two devices with the same active code, so it is dropped before
    // the clash is written.
    fixture.db().execute("DROP INDEX uq_identifiers_active_code");
    fixture.db().execute(
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Насос', 'насос'), "
        "('d2', 'Мотор', 'мотор')");
    fixture.db().execute(
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
        "('i1', 'd1', 'н-1', 'Н-1'), ('i2', 'd2', 'Н-1', 'Н-1')");
    // The guard has to run before the page opens, so that the issue is on record when the banner
    // is decided. Two rows that share the code Н-1 make one issue, hence the 1 in the text.
    IntegrityGuard(fixture.db()).ensure();
    open(&sync);
    ASSERT_TRUE(shown("integrity-banner"));
    EXPECT_EQ(dynamic_cast<ClampLabel*>(screen->findChild<QWidget*>("integrity-text"))->text(),
              "Требуется разбор данных: нарушений — 1. Нажмите, чтобы посмотреть.");

    auto* banner = screen->findChild<TapRow*>("integrity-banner");
    QTest::mouseClick(banner, Qt::LeftButton, {}, banner->rect().center());
    auto* page = dynamic_cast<StatusScreen*>(stack->top());
    ASSERT_NE(page, nullptr);
    // Giving i2 another code ends the clash, but the banner goes after a recheck and a return to
    // the home page.
    fixture.db().execute("UPDATE device_identifiers SET code_normalized = 'Н-2' WHERE id = 'i2'");
    page->findChild<QPushButton*>("integrity-recheck")->click();
    // The recheck ends later than the click, and a message on the page is the sign that it is
    // done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->message().has_value(); }, 10000));
    stack->back();
    settle();
    EXPECT_FALSE(shown("integrity-banner"));
}

TEST_F(HomeBarTest, AnExportLoadedOnTheLocalDatabasePageShowsInTheListAtOnce) {
    open(&sync);
    const auto file = fixture.dir().path() / "export.json";
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before the page reads it.
    std::ofstream(file) << R"({"format":"norvane-export","format_version":1,"tables":{"devices":[
        {"id":"d1","display_name":"Насос"},{"id":"d2","display_name":"Щит"}]}})";
    screen->findChild<QToolButton*>("open-status")->click();
    auto* page = dynamic_cast<StatusScreen*>(stack->top());
    ASSERT_NE(page, nullptr);
    page->findChild<QLineEdit*>("export-path")->setText(QString::fromStdString(file.string()));
    page->findChild<QPushButton*>("export-load")->click();
    // The status page is still on top here: the list under it has to reload without waiting for a
    // return.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->total() == 2; }, 10000));
    EXPECT_EQ(page->message(), "Загружено записей: 2");
}

// Offers one build at every check.
class OfferingSource : public UpdateSource {
  public:
    std::optional<UpdateOffer> check() override {
        UpdateOffer made;
        made.version = "0.23.0";
        // Build 41 is above the 37 the tests give as the running one, which makes this an offer of
        // something newer.
        made.build = 41;
        made.url = "https://updates.example/stage/a.zip";
        made.sha256 = std::string(64, 'a');
        made.fileName = "a.zip";
        return made;
    }
    std::filesystem::path download(const UpdateOffer&, const DownloadProgress&) override { return {}; }
};

// Satisfies the controller without touching the machine; the tests here stop at the offer and do
// not install it.
class NoInstaller : public UpdateInstaller {
  public:
    InstallOutcome install(const std::filesystem::path&) override { return InstallOutcome::started; }
};

// The banner comes with the first offer, which a check finds after the page is up, above the recovery banner
// shown before it; a dismissal hides it and the next offer brings it back.
TEST_F(HomeBarTest, TheUpdateBannerComesWithAnOfferFoundAfterThePageIsUp) {
    UpdateController update([] { return false; }, AppInfo{"0.22.0", 37, "linux", "stage"},
                            std::make_shared<NoInstaller>(), std::make_shared<OfferingSource>());
    open(&sync);
    screen->setUpdate(&update);
    screen->setRecovery(report(1, 0, 0), {});
    EXPECT_FALSE(shown("update-banner"));
    ASSERT_TRUE(update.check(true));
    // check() returns before the source has answered, so the offer is awaited through the state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return update.state() == UpdateState::available; }, 10000));
    test::drainUi();
    ASSERT_TRUE(shown("update-banner"));
    EXPECT_EQ(screen->findChild<QLabel*>("update-title")->text(), "Доступна " + qs(update.offer()->title()));
    // y() is relative to the parent, so the comparison counts on both banners having the same one.
    EXPECT_LT(screen->findChild<QWidget*>("update-banner")->y(),
              screen->findChild<QWidget*>("recovery-banner")->y());

    screen->findChild<QPushButton*>("update-later")->click();
    test::drainUi();
    EXPECT_FALSE(shown("update-banner"));
    ASSERT_TRUE(update.check(true));
    // The state can still be available from the first offer, so the wait also asks for dismissed()
    // to be cleared; otherwise it could end before the second answer.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return update.state() == UpdateState::available && !update.dismissed(); }, 10000));
    test::drainUi();
    EXPECT_TRUE(shown("update-banner"));
    // The second offer has to reuse the banner and not add another.
    EXPECT_EQ(screen->findChildren<QWidget*>("update-banner").size(), 1);
    // The controller is a local and would die before the fixture's stack, so the pages that hold
    // its address are destroyed first.
    stack.reset();
    update.dispose();
}

TEST_F(HomeBarTest, EveryViewOfThesePagesTakesTheNewThemeOnASwitch) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    // The same clash of codes as in the integrity test, so that the integrity banner is among the
    // views checked.
    fixture.db().execute("DROP INDEX uq_identifiers_active_code");
    fixture.db().execute(
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Насос', 'насос'), "
        "('d2', 'Мотор', 'мотор')");
    fixture.db().execute(
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
        "('i1', 'd1', 'н-1', 'Н-1'), ('i2', 'd2', 'Н-1', 'Н-1')");
    IntegrityGuard(fixture.db()).ensure();
    UpdateController update([] { return false; }, AppInfo{"0.22.0", 37, "linux", "stage"},
                            std::make_shared<NoInstaller>(), std::make_shared<OfferingSource>());
    ASSERT_TRUE(update.check(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return update.state() == UpdateState::available; }, 10000));

    struct Shown {
        const char* what;
        std::function<void()> open;
    };
    // Each function pushes its page over a freshly opened home page; the first pushes nothing and
    // leaves the home page on top.
    const std::vector<Shown> pages = {
        {"the home page with its banners", [] {}},
        {"the synchronisation page signed in",
         [&] {
             setState(sync, true, false, false);
             stack->push(new SyncScreen(reg, sync, &update, stack.get()));
         }},
        {"the synchronisation page signed out",
         [&] {
             setState(sync, false, false, true);
             stack->push(new SyncScreen(reg, sync, &update, stack.get()));
         }},
        {"the local database page", [&] { stack->push(new StatusScreen(reg, {})); }},
    };
    for (const Shown& shown : pages) {
        SCOPED_TRACE(shown.what);
        // Forced before the pages are built, so each round starts from light whatever the last
        // round trip left.
        controller->force(ThemeMode::light);
        open(&sync);
        screen->setUpdate(&update);
        screen->setRecovery(report(1, 0, 1), {});
        shown.open();
        settle();
        // The check starts from the window, so it takes in the home page under a pushed page as
        // well. An empty string means that no trace of the old theme was found.
        const std::string traces = test::themeRoundTripTraces(stack->window(), *controller);
        EXPECT_TRUE(traces.empty()) << traces;
        stack.reset();
    }
    // The controller is shared by the whole process, so later tests get the light theme back.
    controller->force(ThemeMode::light);
    update.dispose();
}

}  // namespace
}  // namespace norvane
