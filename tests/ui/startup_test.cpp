/*
 * Starts the main window on a temporary data folder and checks that start-up ends either with the
 * home page and its services or with a failure screen and its message. The window begins in the
 * opening state while a worker opens the database, with the besideOpening hook running next to it
 * and onWorker after both; the outcome then reaches the window through the UI thread's event loop,
 * which is why the tests wait with qWaitFor. StartupHooks let a test record a step, make it fail
 * or hold the worker on a promise until the moment under test. The last fixture uses the
 * application's own hooks and controllers, which have to be disposed before the window.
 */
#include "ui/shell/startup.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "support/fake_sync_server.h"
#include "support/raw_sqlite.h"
#include "support/temp_dir.h"
#include "ui/shell/application_hooks.h"
#include "ui/shell/main_window.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// Points the application data folder at a fresh folder and sets NORVANE_PROFILE for one test.
class StartupTest : public testing::Test {
  protected:
    // The environment must be set before a window is made, as start-up reads it to find the data
    // folder. Clearing the profile keeps a value from the developer's shell out of the tests.
    void SetUp() override {
        savedXdg_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home_.path().string()));
        qunsetenv("NORVANE_PROFILE");
    }
    void TearDown() override {
        qputenv("XDG_DATA_HOME", savedXdg_);
        qunsetenv("NORVANE_PROFILE");
    }
    // Only computes the path and creates nothing, so a test can check whether start-up made the
    // folder. It is built from home_, not from the environment, and stays valid after TearDown.
    std::filesystem::path support() const { return home_.path() / "Norvane" / "Norvane"; }

    // Starts a window and waits until start-up has ended one way or the other.
    std::unique_ptr<MainWindow> startWindow() {
        // The state must still be opening right after show, so start-up may not finish inside that
        // call. The checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value; callers assert the final state themselves.
        auto window = std::make_unique<MainWindow>();
        window->show();
        EXPECT_EQ(window->root()->state(), Root::State::opening);
        EXPECT_TRUE(window->root()->findChild<QWidget*>("opening")->isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->root()->state() != Root::State::opening; }, 10000));
        return window;
    }

    test::TempDir home_;
    QByteArray savedXdg_;
};

TEST_F(StartupTest, FreshFolderWithoutProfileOpensTheMainProfile) {
    auto window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::ready) << window->root()->failureMessage().toStdString();
    EXPECT_EQ(window->windowTitle(), "Norvane");
    EXPECT_EQ(window->geometry(), QRect(10, 10, 1280, 720));
    Services* services = window->root()->services();
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(services->location.dataFolder, support());
    EXPECT_TRUE(std::filesystem::exists(support() / "norvane.sqlite"));
    EXPECT_TRUE(std::filesystem::is_directory(support() / "backups"));
    // The main profile lies directly in the data folder, so no folder for named profiles appears.
    EXPECT_FALSE(std::filesystem::exists(support() / "profiles"));
    // A report is present even when nothing had to be settled; it is then empty, and dismissing it
    // removes the report itself.
    ASSERT_TRUE(services->recovery.has_value());
    EXPECT_TRUE(services->recovery->isEmpty());
    EXPECT_TRUE(window->root()->findChild<QWidget*>("home")->isVisible());
    window->root()->dismissRecovery();
    EXPECT_FALSE(services->recovery.has_value());
}

TEST_F(StartupTest, ProfileNamesAFolderInsideProfilesAndEmptyMeansTheMainProfile) {
    qputenv("NORVANE_PROFILE", "test");
    auto window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::ready) << window->root()->failureMessage().toStdString();
    const auto folder = support() / "profiles" / "test";
    EXPECT_EQ(window->root()->services()->location.dataFolder, folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "norvane.sqlite"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "backups"));
    EXPECT_FALSE(std::filesystem::exists(support() / "norvane.sqlite"));
    window.reset();

    // Set but empty is a different case from unset, which SetUp arranges, and must lead to the
    // same folder. The first window is already gone, so the two starts do not overlap.
    qputenv("NORVANE_PROFILE", "");
    window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::ready);
    EXPECT_EQ(window->root()->services()->location.dataFolder, support());
}

TEST_F(StartupTest, InterruptedFileSaveIsSettledAtStart) {
    // A stray partial copy in incoming is what a crash during a save leaves.
    std::filesystem::create_directories(support() / "incoming");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before start-up looks at it.
    std::ofstream(support() / "incoming" / "half-copied.part") << "abc";
    auto window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::ready);
    EXPECT_EQ(window->root()->services()->recovery->removed, 1);
    EXPECT_FALSE(std::filesystem::exists(support() / "incoming" / "half-copied.part"));
}

TEST_F(StartupTest, RefusedProfileShowsTheFailureScreenAndTouchesNothing) {
    // Names the file store would refuse too: on Windows "prof." and "prof " open the folder of "prof".
    const std::string tooLong(300, 'p');
    // The names cover steps out of the folder, separators, a drive prefix, Windows device names in
    // any case and with an extension, trailing dots and spaces, forbidden characters and excessive
    // length. tooLong is a named variable because the list keeps only a pointer to its text.
    for (const char* profile :
         {"../other", "a/b",     "a\\b",   ".",        "..",      "/tmp/x", "C:profile",
          "CON",      "nul.txt", "com1",   "LPT9",     "prof.",   "prof ",  " ",
          "...",      "a:b",     "CONIN$", "CON .txt", "<>|?*\"", "a\x01b", tooLong.c_str()}) {
        qputenv("NORVANE_PROFILE", profile);
        auto window = startWindow();
        ASSERT_EQ(window->root()->state(), Root::State::failed) << profile;
        EXPECT_TRUE(window->root()->failureMessage().contains("NORVANE_PROFILE")) << profile;
        EXPECT_EQ(window->root()->services(), nullptr);
        // The refusal has to come before any folder is made; otherwise the data folder would exist
        // after the first name.
        EXPECT_FALSE(std::filesystem::exists(support())) << profile;
    }
    const std::string longest(255, 'p');
    // Near misses of the refused names: a leading space, dots followed by a letter, a word that
    // merely starts with CON, and COM10, as the reserved ports have one digit. The last is exactly
    // 255 characters long, the greatest length accepted here.
    for (const char* accepted : {"test", " spaced", "..x", "console", "COM10", "Профиль", longest.c_str()}) {
        EXPECT_FALSE(profileRefusal(QString::fromUtf8(accepted)).has_value()) << accepted;
    }
}

TEST_F(StartupTest, DatabaseThatCannotBeOpenedShowsTheFailureScreenWithAWayToClose) {
    std::filesystem::create_directories(support());
    // Plain text has no SQLite header, so the file exists but cannot be read as a database.
    std::ofstream(support() / "norvane.sqlite") << "this is not a database file, just some text";
    auto window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::failed);
    auto* text = window->root()->findChild<QLabel*>("startup-failure-text");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(text->text().isEmpty());
    EXPECT_EQ(window->root()->services(), nullptr);
    // Start-up stops at the database and leaves no backups folder behind.
    EXPECT_FALSE(std::filesystem::exists(support() / "backups"));
    auto* close = window->root()->findChild<QPushButton*>("startup-close");
    ASSERT_NE(close, nullptr);
    // The click is delivered before mouseClick returns, so the window must close without a further
    // turn of the event loop.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(StartupTest, AFolderThatCannotBeMadeIsExplainedInRussianOnly) {
    struct Case {
        const char* name;
        std::filesystem::path file;  // a plain file put where a folder must go
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a file above the data folder", home_.path() / "Norvane", "часть пути не является папкой"},
        {"a file in place of the backups folder", support() / "backups", "часть пути не является папкой"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, be it a plain file or a folder tree. That case's
        // window was destroyed at the end of its pass, so nothing of it is still running.
        std::filesystem::remove_all(home_.path() / "Norvane");
        std::filesystem::create_directories(c.file.parent_path());
        std::ofstream(c.file) << "not a folder";
        auto window = startWindow();
        ASSERT_EQ(window->root()->state(), Root::State::failed);
        const QString message = window->root()->failureMessage();
        // Only the two ends are compared, because the folder's path between them differs with each
        // run.
        EXPECT_TRUE(message.startsWith("Не удалось создать папку ")) << message.toStdString();
        EXPECT_TRUE(message.endsWith(QString::fromUtf8(c.reason))) << message.toStdString();
        // The system's own English text stays out of the message.
        EXPECT_FALSE(message.contains(
            QString::fromStdString(std::make_error_code(std::errc::not_a_directory).message())));
    }
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // A filter sees the event before the widget does, so the count rises just ahead of the
        // painting. Returning false lets the widget paint as usual.
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(StartupTest, StartUpWorkBeginsOnlyOnceTheOpeningScreenIsPainted) {
    PaintCounter opening;
    // -1 tells a hook that did not run from one that ran before the first paint, which would leave
    // 0.
    int openingPaintsAtStart = -1;
    StartupHooks hooks;
    // Notes the paint count and then does the real work, so start-up goes on to a usable location.
    hooks.locate = [&] {
        openingPaintsAtStart = opening.paints;
        return locateData();
    };
    auto window = std::make_unique<MainWindow>(hooks);
    // The filter goes in before show, or the first paint could pass uncounted.
    window->root()->findChild<QWidget*>("opening")->installEventFilter(&opening);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->root()->state() == Root::State::ready; }, 10000));
    EXPECT_GE(openingPaintsAtStart, 1);
    EXPECT_TRUE(window->root()->findChild<QWidget*>("home")->isVisible());
}

// The work beside the opening of the database has ended before the worker's step after the opening, and a
// failure of either ends start-up with its own message once both have ended.
TEST_F(StartupTest, WorkBesideTheOpeningEndsBeforeTheNextStepAndEitherFailureEndsStartUp) {
    enum class Failing { none, beside, database };
    for (Failing failing : {Failing::none, Failing::beside, Failing::database}) {
        SCOPED_TRACE(int(failing));
        // Each case starts without the database of the one before; the broken file is put in place
        // only for the database case.
        std::filesystem::remove_all(support());
        if (failing == Failing::database) {
            std::filesystem::create_directories(support());
            std::ofstream(support() / "norvane.sqlite") << "this is not a database file, just some text";
        }
        // Atomic because it is set off the UI thread while start-up runs. The plain variables next
        // to it are read only after the state has left opening, when the work on both sides has
        // ended.
        std::atomic<bool> besideEnded{false};
        std::optional<DataLocation> besideSaw;
        bool workerRan = false;
        bool endedBeforeWorker = false;
        StartupHooks hooks;
        hooks.besideOpening = [&](const DataLocation& location) {
            besideSaw = location;
            // Set before the throw, so work that fails also counts as ended.
            besideEnded = true;
            if (failing == Failing::beside) throw NorvaneError("Хранилище паролей не ответило");
        };
        // Takes its reading of besideEnded when the worker's step begins, which shows the order
        // rather than just that both happened in the end.
        hooks.onWorker = [&](Services&) {
            workerRan = true;
            endedBeforeWorker = besideEnded.load();
        };
        auto window = std::make_unique<MainWindow>(hooks);
        window->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->root()->state() != Root::State::opening; }, 10000));
        ASSERT_TRUE(besideSaw.has_value());
        EXPECT_EQ(besideSaw->dataFolder, support());
        switch (failing) {
            case Failing::none:
                ASSERT_EQ(window->root()->state(), Root::State::ready);
                EXPECT_TRUE(workerRan);
                EXPECT_TRUE(endedBeforeWorker);
                break;
            case Failing::beside:
                ASSERT_EQ(window->root()->state(), Root::State::failed);
                EXPECT_EQ(window->root()->failureMessage(), QStringLiteral("Хранилище паролей не ответило"));
                EXPECT_FALSE(workerRan);
                break;
            case Failing::database:
                ASSERT_EQ(window->root()->state(), Root::State::failed);
                EXPECT_FALSE(window->root()->failureMessage().contains(QStringLiteral("Хранилище паролей")));
                // The database fails on its own, yet start-up waits for the work beside it before
                // reporting.
                EXPECT_TRUE(besideEnded.load());
                EXPECT_FALSE(workerRan);
                break;
        }
    }
}

TEST_F(StartupTest, StartUpEndingAfterTheWindowIsGoneSetsNothing) {
    bool built = false;
    std::atomic<bool> opened{false};
    std::promise<void> release;
    StartupHooks hooks;
    // The shared future can be copied along with the lambda, which a plain future cannot. The
    // worker stays here, with the services open, until the test releases it.
    hooks.onWorker = [&opened, held = release.get_future().share()](Services&) {
        opened = true;
        held.wait();
    };
    // Building the home page stands for any effect on the window, so built must stay false.
    hooks.makeHome = [&](Services&, QWidget*) {
        built = true;
        return new QWidget;
    };
    auto window = std::make_unique<MainWindow>(hooks);
    window->show();
    // The services are open on the worker; the window goes before their answer reaches it.
    const bool openedInTime = QTest::qWaitFor([&] { return opened.load(); }, 10000);
    // The release comes before the window is destroyed, because destroying it waits for the
    // worker, which would otherwise hang on the promise. For the same reason openedInTime is
    // asserted only afterwards: returning early would destroy the window with the worker still
    // held. No events run between these two lines, so the answer cannot arrive in time.
    release.set_value();
    window.reset();
    ASSERT_TRUE(openedInTime);
    // The worker ended with the window, so its answer waits for the UI thread now.
    test::drainUi();
    EXPECT_FALSE(built);
}

// A home page made while the worker still opens the services stays behind the opening screen and is the page
// shown with them; when start-up fails instead, it is gone and the failure page is shown.
TEST_F(StartupTest, HomePageMadeBeforeTheServicesIsShownWithThemOrDroppedOnFailure) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        std::filesystem::remove_all(support());
        std::promise<void> release;
        std::atomic<bool> opened{false};
        // Becomes null when the widget is deleted, which is how the test sees that the page was
        // dropped.
        QPointer<QWidget> prepared;
        Services* completedWith = nullptr;
        StartupHooks hooks;
        // The failure is thrown after the release, so the page already exists when start-up fails.
        hooks.onWorker = [&opened, failing, held = release.get_future().share()](Services&) {
            opened = true;
            held.wait();
            if (failing) throw NorvaneError("Журнал не прочитан");
        };
        hooks.prepareHome = [&](QWidget* parent) {
            auto* page = new QWidget(parent);
            page->setObjectName(QStringLiteral("home"));
            prepared = page;
            return page;
        };
        // Must receive the very page that prepareHome made, not a second one.
        hooks.completeHome = [&](QWidget* page, Services& services) {
            EXPECT_EQ(page, prepared.data());
            completedWith = &services;
        };
        // Records a failure if it is called at all, but still returns a widget so that the test
        // can run to its end.
        hooks.makeHome = [](Services&, QWidget*) -> QWidget* {
            ADD_FAILURE() << "the prepared page is made again";
            return new QWidget;
        };
        auto window = std::make_unique<MainWindow>(hooks);
        window->show();
        // Waits for both sides: the worker held with open services, and the page made on the UI
        // side. Only then does the check that the page stays hidden mean anything.
        ASSERT_TRUE(QTest::qWaitFor([&] { return opened.load() && prepared; }, 10000));
        EXPECT_EQ(window->root()->state(), Root::State::opening);
        EXPECT_FALSE(prepared->isVisible());
        EXPECT_TRUE(window->root()->findChild<QWidget*>("opening")->isVisible());
        release.set_value();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->root()->state() != Root::State::opening; }, 10000));
        if (failing) {
            EXPECT_EQ(window->root()->state(), Root::State::failed);
            EXPECT_EQ(window->root()->failureMessage(), QStringLiteral("Журнал не прочитан"));
            EXPECT_TRUE(prepared.isNull());
            // A page that is dropped must not be completed first.
            EXPECT_EQ(completedWith, nullptr);
        } else {
            ASSERT_EQ(window->root()->state(), Root::State::ready);
            EXPECT_EQ(completedWith, window->root()->services());
            ASSERT_FALSE(prepared.isNull());
            EXPECT_TRUE(prepared->isVisible());
        }
    }
}

// The application's own start-up, with its synchronisation and update controllers, where no password store
// answers (the test runs once per way a machine lacks one). The register opens as for a user who never
// signed in; only signing in says, in Russian, that the sign-in cannot be kept.
class NoSecretServiceStartup : public StartupTest {
  protected:
    // The controllers are disposed while the window and its services still exist, then the window
    // goes, and the environment is restored last. The last test calls this itself and the
    // framework calls it again, so every step has to bear a second run.
    void TearDown() override {
        controllers_.dispose();
        // The window's register ends the home page's first search before the database goes.
        window_.reset();
        StartupTest::TearDown();
    }

    void start() {
        // The first update check goes to a closed port of this machine.
        window_ = std::make_unique<MainWindow>(applicationHooks(controllers_, "https://127.0.0.1:1"));
        // Showing the window sets start-up going; controllers_.sync may be used once the state is
        // ready.
        window_->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window_->root()->state() != Root::State::opening; }, 20000));
    }
    // Every byte under the data folder, to look for what must never lie there in the clear.
    std::string everythingStored() const {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(support())) {
            if (!entry.is_regular_file()) continue;
            // Binary mode keeps the bytes as they are stored. The files are joined without
            // separators, which cannot hide a text lying inside one of them.
            std::ifstream in(entry.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    // Declared before the window so that it is destroyed after it, as the window's hooks were
    // built from it.
    Controllers controllers_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(NoSecretServiceStartup, TheRegisterOpensSignedOutAndOnlySigningInExplainsTheMissingStore) {
    start();
    ASSERT_EQ(window_->root()->state(), Root::State::ready)
        << window_->root()->failureMessage().toStdString();
    EXPECT_TRUE(window_->root()->findChild<QWidget*>("home")->isVisible());
    EXPECT_TRUE(std::filesystem::is_directory(support() / "backups"));
    SyncController& sync = *controllers_.sync;
    EXPECT_FALSE(sync.signedIn());
    // Signed out, a synchronisation is refused at once instead of being started.
    EXPECT_FALSE(sync.syncNow());

    test::FakeSyncServer server;
    // The name and password are valid on this server, so the sign-in cannot fail for wrong
    // credentials.
    server.addUser("ivanov", "пароль-в-открытую", "Иванов И. И.");
    bool done = false;
    std::exception_ptr failure;
    // The result comes later through the callback, with an exception pointer that is set on
    // failure. The callback writes to locals of this test, which the wait below keeps alive until
    // it has run.
    sync.signIn("ivanov", "пароль-в-открытую", server.url(), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
    ASSERT_TRUE(failure);
    // Rethrowing is the way to get at the type behind the pointer. An error of another type is not
    // caught here and fails the test.
    try {
        std::rethrow_exception(failure);
    } catch (const TokenStoreError& error) {
        EXPECT_EQ(error.message(),
                  "Хранилище паролей недоступно: вход нельзя сохранить. Запустите службу хранения паролей и "
                  "войдите снова");
        EXPECT_TRUE(error.unavailable());
        // The system's own reason stays for the log.
        EXPECT_FALSE(error.detail().empty());
    }
    // No login request at all: the missing store must be noticed before the password is sent.
    EXPECT_EQ(server.count("POST", "/api/v1/auth/login"), 0) << "the password went out with nowhere to keep";
    EXPECT_FALSE(sync.signedIn());
    // The failed attempt leaves no server address behind either.
    EXPECT_EQ(sync.serverUrl(), std::nullopt);
    // Ends the window and its database first, so that the files are read in their final state. The
    // folder belongs to home_, which lives as long as the fixture.
    TearDown();
    EXPECT_EQ(everythingStored().find("пароль-в-открытую"), std::string::npos);
}

}  // namespace
}  // namespace norvane
