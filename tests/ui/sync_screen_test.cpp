#include "ui/sync/sync_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <chrono>

#include "data/app_database.h"
#include "data/file_store.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "platform/protected_store.h"
#include "support/database_fixture.h"
#include "support/fake_sync_server.h"
#include "support/stand_in_sync.h"
#include "sync/sync_controller.h"
#include "sync/sync_settings.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/text.h"
#include "ui/shell/update_banner.h"
#include "ui/sync/conflicts_screen.h"
#include "ui/sync/pending_screen.h"
#include "worker_settle.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// Finds widgets of the shown page by key.
struct PageProbe {
    // Not owned. A probe is valid only as long as its page, so it has to be taken again after the
    // page is reopened.
    QWidget* page;
    template <class T = QWidget>
    T* find(const QString& key) const {
        auto* found = dynamic_cast<T*>(page->findChild<QWidget*>(key));
        EXPECT_NE(found, nullptr) << key.toStdString();
        return found;
    }
    QString text(const QString& key) const {
        auto* label = find<QLabel>(key);
        // A missing label has already been recorded as a failure by find(); the empty string lets
        // the test go on to its next check.
        return label ? label->text() : QString();
    }
    // Asks whether the widget would be visible if the page were, so a covered page does not
    // matter. An absent widget counts as not shown and is no failure, because a page may leave a
    // part out.
    bool shown(const QString& key) const {
        auto* widget = page->findChild<QWidget*>(key);
        return widget && widget->isVisibleTo(page);
    }
};

class SyncScreenTest : public ::testing::Test {
  protected:
    ~SyncScreenTest() override { stack.reset(); }

    // May be called again within a test: assigning the new stack destroys the former one, and
    // screen then points to the new page. The page also receives the stack, onto which its buttons
    // push further pages.
    void open(UpdateController* update = nullptr) {
        stack = std::make_unique<PageStack>();
        stack->setRoot(new QWidget);
        screen = new SyncScreen(reg, sync, update, stack.get());
        stack->push(screen);
        stack->resize(900, 900);
        stack->show();
        settle();
    }
    // Waits for the count read the page started last.
    void settle() { test::settleWorker(reg); }
    // Ids join the status and an index, so queue("pending", 2) makes pending0 and pending1. A
    // second call with the same status would repeat them, so the table is emptied first where a
    // status could come up again.
    void queue(const std::string& status, int times) {
        for (int index = 0; index < times; ++index) {
            const std::string id = status + std::to_string(index);
            SyncOutboxCompanion row =
                SyncOutboxCompanion::insert(id, "op-" + id, "create_device", "{}", systemNow());
            // The companion is built without a status, so it is set by hand before the row is
            // stored.
            row.status = status;
            fixture.db().syncOutbox().insert(row);
        }
    }
    PageProbe probe() const { return PageProbe{screen}; }

    test::DatabaseFixture fixture;
    // Initialized from the fixture, so it has to be declared after it. The path stays valid for
    // derived fixtures, which put their backups and files under it.
    const std::filesystem::path dir = fixture.dir().path();
    Register reg{fixture.db()};
    StandInSync sync;
    std::unique_ptr<PageStack> stack;
    SyncScreen* screen = nullptr;
};

TEST_F(SyncScreenTest, TheQueueSummaryCountsByStatusAndMarksWhatNeedsAPerson) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> rows;
        QString waiting, conflicts, rejected;
        bool conflictsInError, rejectedInError;
    };
    // Waiting adds up three statuses: 2 pending, 1 sending and 1 failed_retryable give 4. The 3
    // confirmed rows are counted nowhere. In the second case failed_permanent is what counts as
    // rejected.
    const std::vector<Case> cases = {
        {"waiting only",
         {{"pending", 2}, {"sending", 1}, {"failed_retryable", 1}, {"confirmed", 3}},
         "4",
         "0",
         "0",
         false,
         false},
        {"a conflict and a rejection", {{"conflict", 1}, {"failed_permanent", 2}}, "0", "1", "2", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.db().execute("DELETE FROM sync_outbox");
        for (const auto& [status, times] : c.rows) queue(status, times);
        open();
        const PageProbe page = probe();
        EXPECT_EQ(page.text("sync-count-waiting"), c.waiting);
        EXPECT_EQ(page.text("sync-count-conflicts"), c.conflicts);
        EXPECT_EQ(page.text("sync-count-rejected"), c.rejected);
        // Both sides are truth values, so the check also fails when a count of 0 is marked as an
        // error.
        EXPECT_EQ(page.find<QLabel>("sync-count-conflicts")->property("role").toString() == "error",
                  c.conflictsInError);
        EXPECT_EQ(page.find<QLabel>("sync-count-rejected")->property("role").toString() == "error",
                  c.rejectedInError);
        // The box that leads to the conflicts is tied to conflicts alone; rejected rows do not
        // bring it up.
        EXPECT_EQ(page.shown("sync-conflicts-box"), c.conflictsInError);
    }
}

TEST_F(SyncScreenTest, TheQueueButtonsOpenTheirPagesAndTheCountsReloadWhenTheyClose) {
    queue("conflict", 1);
    open();
    probe().find<QPushButton>("sync-open-conflicts")->click();
    ASSERT_NE(dynamic_cast<ConflictsScreen*>(stack->top()), nullptr);
    // The rows vanish behind the page's back while another page covers it, so the 0 expected below
    // can come only from a new read made on return.
    fixture.db().execute("DELETE FROM sync_outbox");
    stack->back();
    settle();
    EXPECT_EQ(probe().text("sync-count-conflicts"), "0");
    EXPECT_FALSE(probe().shown("sync-conflicts-box"));

    queue("pending", 2);
    probe().find<QPushButton>("sync-open-queue")->click();
    ASSERT_NE(dynamic_cast<PendingScreen*>(stack->top()), nullptr);
    stack->back();
    settle();
    EXPECT_EQ(probe().text("sync-count-waiting"), "2");
}

TEST_F(SyncScreenTest, ABoundDatabaseShowsItsServerReadOnly) {
    // Set before open(), so this tests the first filling of the form; the change further down
    // tests the update through notify().
    sync.serverUrl_ = "https://sync.example";
    sync.bound_ = true;
    open();
    auto* address = probe().find<QLineEdit>("sync-url");
    EXPECT_EQ(address->text(), "https://sync.example");
    EXPECT_TRUE(address->isReadOnly());
    EXPECT_EQ(probe().text("sync-url-note"), "База привязана к этому серверу и работает только с ним");

    // The same field becomes editable again without reopening the page, and the note returns to
    // the rule about addresses.
    sync.bound_ = false;
    sync.notify();
    EXPECT_FALSE(address->isReadOnly());
    EXPECT_EQ(probe().text("sync-url-note"), "Нужен https:// (http — только для этого же устройства)");
}

TEST_F(SyncScreenTest, ARunningCycleDisablesBothButtonsAndAFailedOneShowsInTheErrorColour) {
    sync.signedIn_ = true;
    sync.serverUrl_ = "https://sync.example";
    open();
    const PageProbe page = probe();
    EXPECT_TRUE(page.shown("sync-status"));
    EXPECT_FALSE(page.shown("sync-form"));
    // With no user name known, a dash stands in its place instead of an empty end of the line.
    EXPECT_EQ(page.text("sync-user"), "Вошли как: —");
    EXPECT_EQ(page.text("sync-last"), "Синхронизации ещё не было");
    EXPECT_EQ(page.text("sync-binding"), "База ещё не привязана: это произойдёт при первой синхронизации");
    EXPECT_FALSE(page.shown("sync-result"));

    page.find<QPushButton>("sync-now")->click();
    EXPECT_EQ(sync.syncCalls, 1);

    sync.busy_ = true;
    sync.notify();
    // Signing out is blocked together with syncing, so the session cannot be ended by hand in the
    // middle of a cycle.
    EXPECT_FALSE(page.find<QPushButton>("sync-now")->isEnabled());
    EXPECT_EQ(page.find<QPushButton>("sync-now")->text(), "Синхронизация…");
    EXPECT_FALSE(page.find<QPushButton>("sync-signout")->isEnabled());
    EXPECT_TRUE(page.shown("sync-spinner"));
    // The spinner stands inside the button, left of its text, where the icon was.
    auto* button = page.find<QPushButton>("sync-now");
    QWidget* spinner = page.find<QWidget>("sync-spinner");
    EXPECT_EQ(spinner->parentWidget(), button);
    EXPECT_TRUE(button->rect().contains(spinner->geometry())) << spinner->geometry().x();
    EXPECT_EQ(spinner->size(), QSize(16, 16));
    EXPECT_LT(spinner->geometry().center().x(), button->width() / 2);

    sync.busy_ = false;
    sync.lastOk_ = false;
    sync.lastResult_ = "Синхронизация остановлена: сервер не отвечает";
    // 14 March 2021 23:30 UTC is 15 March 02:30 in Moscow, where the tests run.
    sync.lastSyncAt_ = fromUnixSeconds(1615764600);
    sync.notify();
    EXPECT_TRUE(page.find<QPushButton>("sync-now")->isEnabled());
    EXPECT_EQ(page.find<QPushButton>("sync-now")->text(), "Синхронизировать");
    EXPECT_TRUE(page.find<QPushButton>("sync-signout")->isEnabled());
    auto* result = page.find<ClampLabel>("sync-result");
    EXPECT_EQ(result->text(), "Синхронизация остановлена: сервер не отвечает");
    // The label reports which entry of the theme it uses and not a fixed colour value, so the
    // comparison does not depend on the theme's actual colours.
    EXPECT_EQ(result->colour(), &Theme::error);
    EXPECT_EQ(page.text("sync-last"), "Последняя синхронизация: 15.03.2021 02:30");
}

TEST_F(SyncScreenTest, WhileASignInRunsTheFormIsBusyAndAnUnexpectedFailureStillEndsIt) {
    open();
    const PageProbe page = probe();
    page.find<QLineEdit>("sync-login")->setText("ivanov");
    page.find<QLineEdit>("sync-password")->setText("secret");
    // Return in the password field has to start the sign-in just as the button does.
    QTest::keyClick(page.find<QLineEdit>("sync-password"), Qt::Key_Return);
    ASSERT_TRUE(sync.pendingSignIn);
    auto* button = page.find<BusyButton>("sync-signin");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), "Вход…");
    EXPECT_FALSE(page.find<QLineEdit>("sync-password")->isEnabled());

    // A foreign failure goes to the failure reporter; the form is usable again and shows no English text.
    sync.pendingSignIn(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), "Войти");
    EXPECT_FALSE(page.shown("sync-error"));
    // The typed password survives the failure, so the user can try again without typing it anew.
    EXPECT_EQ(page.find<QLineEdit>("sync-password")->text(), "secret");
}

TEST_F(SyncScreenTest, WithoutAnUpdateControllerThePageEndsAfterTheQueue) {
    open();
    // open() was called without an update controller, so no update tile may stand anywhere among
    // the page's descendants.
    for (QWidget* child : screen->findChildren<QWidget*>()) {
        EXPECT_EQ(dynamic_cast<UpdateStatusTile*>(child), nullptr);
    }
}

// The real controller against the fake server over HTTP on 127.0.0.1, its tokens in the private keyring of
// tests/with_keyring.sh.
TEST_F(SyncScreenTest, ASignOutByTheServerShowsItsReasonOverTheForm) {
    struct Case {
        const char* name;
        const char* result;
        bool lastOk;
        bool shown;
    };
    for (const Case& c :
         {Case{"refused by the server", "Нужно войти заново: Сессия отозвана", false, true},
          Case{"stored from an earlier run", "Нужно войти заново: Сессия отозвана", true, true},
          Case{"signed out by hand", "Отправлено: 2", true, false}}) {
        SCOPED_TRACE(c.name);
        // Each case starts signed in and with no result, so that the page sees the change to
        // signed out and not merely a form that was there from the start.
        sync.signedIn_ = true;
        sync.lastResult_.reset();
        open();
        sync.signedIn_ = false;
        sync.lastResult_ = c.result;
        sync.lastOk_ = c.lastOk;
        sync.notify();
        settle();
        const PageProbe page = probe();
        EXPECT_TRUE(page.shown("sync-form"));
        EXPECT_EQ(page.shown("sync-signed-out"), c.shown);
        if (c.shown) {
            EXPECT_EQ(page.text("sync-signed-out"), QString::fromUtf8(c.result));
            // A sign-in tried from the form says its own outcome in place of the reason.
            page.find<QLineEdit>("sync-password")->setText("x");
            page.find<QPushButton>("sync-signin")->click();
            EXPECT_FALSE(page.shown("sync-signed-out"));
            // A null exception means success. It ends the sign-in just started, so none is left
            // open when the page goes.
            sync.pendingSignIn(nullptr);
        }
        stack.reset();
    }
}

class SyncScreenKeyringTest : public SyncScreenTest {
  protected:
    void SetUp() override {
        // Skipping here leaves controller null. GoogleTest still calls TearDown() after a skip,
        // which is why that one checks the pointer first.
        if (qEnvironmentVariableIsEmpty("NORVANE_KEYRING_SESSION")) {
            GTEST_SKIP() << "needs the private keyring of tests/with_keyring.sh";
        }
        server.addUser("ivanov", "пароль", "Иванов И. И.");
        std::filesystem::create_directories(dir / "backups");
        SyncController::Options options;
        // An hour is far longer than the 15 seconds a test waits at most, so the interval cannot
        // run out during a test and the cycles are those the test caused.
        options.interval = 1h;
        // Head and body together take at most 6 seconds, so a server that does not answer is
        // reported well within the 15 second waits.
        options.api.headTimeout = 3s;
        options.api.bodyTimeout = 3s;
        controller = std::make_unique<SyncController>(fixture.db(), tokens, dir / "backups", files,
                                                      "linux/0.1.0+0/stage", std::move(options));
        controller->start();
    }
    void TearDown() override {
        if (!controller) return;
        // The order matters: the page refers to the controller and goes first, then the controller
        // is disposed of and destroyed. The tokens are cleared last, when no controller is left to
        // write them again, so the next test starts signed out.
        stack.reset();
        controller->dispose();
        controller.reset();
        tokens.clear();
    }
    // Does what open() does, but with the real controller, which SetUp() has already started.
    // There is no update controller here either.
    void openReal() {
        stack = std::make_unique<PageStack>();
        stack->setRoot(new QWidget);
        screen = new SyncScreen(reg, *controller, nullptr, stack.get());
        stack->push(screen);
        stack->resize(900, 900);
        stack->show();
        settle();
    }
    // Only starts the sign-in and returns at once; the caller has to wait for the outcome. The
    // login is the one that SetUp() added to the server, so only the address and the password
    // decide whether it succeeds.
    void typeSignIn(const std::string& address, const QString& password) {
        const PageProbe page = probe();
        page.find<QLineEdit>("sync-url")->setText(QString::fromStdString(address));
        page.find<QLineEdit>("sync-login")->setText("ivanov");
        page.find<QLineEdit>("sync-password")->setText(password);
        page.find<QPushButton>("sync-signin")->click();
    }

    test::FakeSyncServer server;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    // Lets the test look at the same stored entry that the controller uses, and so check what a
    // sign-in wrote and a sign-out removed.
    SecureTokenStore tokens{"norvane.tokens.sync-screen", keyring};
    FileStore files{fixture.db(), dir / "data"};
    // Declared last and therefore destroyed first, before the token store and the file store it
    // was built with.
    std::unique_ptr<SyncController> controller;
};

TEST_F(SyncScreenKeyringTest, SignInRunsACycleShowsItsOutcomeAndSignOutReturnsToTheForm) {
    Operations(fixture.db()).createDevice("Насос", "НС-1", std::nullopt, std::nullopt, ManufacturedDate());
    openReal();
    const PageProbe page = probe();
    // Creating the device queued one operation, which is the row the first cycle has to send.
    EXPECT_EQ(page.text("sync-count-waiting"), "1");
    EXPECT_TRUE(page.shown("sync-form"));

    typeSignIn(server.url(), "пароль");
    // Three steps in order: the user is signed in and a sync time is recorded, then the controller
    // is idle, then settle() lets the page read the counts again. Looking earlier could still find
    // one waiting row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->signedIn() && controller->lastSyncAt(); }, 15000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->busy(); }, 15000));
    settle();
    EXPECT_TRUE(page.shown("sync-status"));
    EXPECT_FALSE(page.shown("sync-form"));
    // A successful sign-in clears the password from the form, while a failed one keeps it.
    EXPECT_EQ(page.find<QLineEdit>("sync-password")->text(), "");
    EXPECT_EQ(page.text("sync-server"), QString::fromStdString(server.url()));
    EXPECT_EQ(page.text("sync-user"), "Вошли как: Иванов И. И.");
    EXPECT_EQ(page.text("sync-binding"), "База привязана к серверу");
    EXPECT_TRUE(page.text("sync-last").startsWith("Последняя синхронизация: "));
    ASSERT_TRUE(page.shown("sync-result"));
    EXPECT_EQ(page.find<ClampLabel>("sync-result")->colour(), &Theme::onSurface);
    EXPECT_EQ(page.text("sync-count-waiting"), "0");
    // At least one, because the number of requests a cycle makes is not what this test fixes.
    EXPECT_GE(server.count("POST", "/api/v1/sync/push"), 1);
    EXPECT_TRUE(tokens.read().has_value());

    page.find<QPushButton>("sync-signout")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.shown("sync-form"); }, 15000));
    EXPECT_FALSE(tokens.read().has_value());
    // The bound server stays in the form, read-only.
    EXPECT_EQ(page.find<QLineEdit>("sync-url")->text(), QString::fromStdString(server.url()));
    EXPECT_TRUE(page.find<QLineEdit>("sync-url")->isReadOnly());
}

TEST_F(SyncScreenKeyringTest, ARefusedRefreshTokenShowsTheReasonInTheFormWithTheLoginKept) {
    openReal();
    const PageProbe page = probe();
    typeSignIn(server.url(), "пароль");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->signedIn() && controller->lastSyncAt(); }, 15000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->busy(); }, 15000));
    settle();
    ASSERT_TRUE(page.shown("sync-status"));
    // As after a restart: nothing typed is left in the form.
    page.find<QLineEdit>("sync-login")->clear();

    test::Fault refused{test::Fault::Kind::Canned, "POST", "/api/v1/auth/refresh"};
    refused.status = 401;
    refused.body = R"({"error":{"code":"invalid_token","message":"Сессия отозвана"}})";
    server.addFault(refused);
    // An expired access token makes the next cycle ask for a new one, and that request meets the
    // refusal added above. Without both steps the cycle would simply succeed and the user would
    // stay signed in.
    server.expireAccessTokens();
    ASSERT_TRUE(controller->syncNow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->busy() && !controller->signedIn(); }, 15000));
    settle();
    EXPECT_TRUE(page.shown("sync-form"));
    ASSERT_TRUE(page.shown("sync-signed-out"));
    EXPECT_EQ(page.text("sync-signed-out"), "Нужно войти заново: Сессия отозвана");
    EXPECT_EQ(page.find<QLineEdit>("sync-login")->text(), "ivanov");
}

TEST_F(SyncScreenKeyringTest, AFailedSignInShowsItsRussianTextUnderTheFormAndStoresNoTokens) {
    struct Case {
        const char* name;
        std::string address;
        QString password;
    };
    // The cases fail at different points: the server refuses the password, nothing is expected to
    // listen on port 1, and ftp is not a scheme the form accepts.
    const std::vector<Case> cases = {
        {"wrong password", server.url(), "не тот"},
        {"unreachable server", "http://127.0.0.1:1", "пароль"},
        {"not an address", "ftp://sync.example", "пароль"},
    };
    openReal();
    const PageProbe page = probe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        typeSignIn(c.address, c.password);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.shown("sync-error"); }, 15000));
        const QString error = page.text("sync-error");
        EXPECT_FALSE(error.isEmpty());
        // One Cyrillic letter is enough. It rules out a raw English message from a library without
        // fixing the wording of each case.
        EXPECT_TRUE(error.contains(QRegularExpression("[А-Яа-я]"))) << error.toStdString();
        EXPECT_TRUE(page.find<QPushButton>("sync-signin")->isEnabled());
        EXPECT_EQ(page.find<QLineEdit>("sync-password")->text(), c.password);
        EXPECT_FALSE(controller->signedIn());
        EXPECT_FALSE(tokens.read().has_value());
        // No cycle may run without a session, so the server must not have seen a single push.
        EXPECT_EQ(server.count("POST", "/api/v1/sync/push"), 0);
    }
}

// Where no Secret Service answers (tests/no_keyring.sh) the sign-in says so in Russian.
class NoSecretServiceSyncScreen : public SyncScreenTest {};

TEST_F(NoSecretServiceSyncScreen, SignInExplainsThatThePasswordStoreIsMissing) {
    // This needs the opposite surroundings to the keyring tests, so it has its own variable and
    // builds its controller here instead of using their fixture, which would skip.
    if (qEnvironmentVariableIsEmpty("NORVANE_NO_KEYRING")) GTEST_SKIP() << "a Secret Service may answer here";
    test::FakeSyncServer server;
    server.addUser("ivanov", "пароль", "Иванов И. И.");
    FileStore files{fixture.db(), dir / "data"};
    SyncController::Options options;
    options.interval = 1h;
    SyncController controller(fixture.db(),
                              SecureTokenStore("norvane.tokens.sync-screen", makeProtectedStore()),
                              dir / "backups", files, "linux/0.1.0+0/stage", std::move(options));
    controller.start();
    stack = std::make_unique<PageStack>();
    stack->setRoot(new QWidget);
    screen = new SyncScreen(reg, controller, nullptr, stack.get());
    stack->push(screen);
    stack->show();
    settle();
    const PageProbe page = probe();
    page.find<QLineEdit>("sync-url")->setText(QString::fromStdString(server.url()));
    page.find<QLineEdit>("sync-login")->setText("ivanov");
    page.find<QLineEdit>("sync-password")->setText("пароль");
    page.find<QPushButton>("sync-signin")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.shown("sync-error"); }, 15000));
    EXPECT_TRUE(page.text("sync-error").startsWith("Хранилище паролей недоступно"));
    // The missing store is found before anything is sent, so the password never reaches the server
    // when its tokens could not be kept.
    EXPECT_EQ(server.count("POST", "/api/v1/auth/login"), 0);
    // The controller is a local variable and dies at the end of this function, before the
    // fixture's destructor drops the stack. The page must therefore be taken down here.
    stack.reset();
    controller.dispose();
}

}  // namespace
}  // namespace norvane
