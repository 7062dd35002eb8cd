#include "ui/startup.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "support/raw_sqlite.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"

namespace norvane {
namespace {

// Points the application data folder at a fresh folder and sets NORVANE_PROFILE for one test.
class StartupTest : public testing::Test {
  protected:
    void SetUp() override {
        savedXdg_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home_.path().string()));
        qunsetenv("NORVANE_PROFILE");
    }
    void TearDown() override {
        qputenv("XDG_DATA_HOME", savedXdg_);
        qunsetenv("NORVANE_PROFILE");
    }
    std::filesystem::path support() const { return home_.path() / "Norvane" / "Norvane"; }

    // Starts a window and waits until start-up has ended one way or the other.
    std::unique_ptr<MainWindow> startWindow() {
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
    EXPECT_FALSE(std::filesystem::exists(support() / "profiles"));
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

    qputenv("NORVANE_PROFILE", "");
    window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::ready);
    EXPECT_EQ(window->root()->services()->location.dataFolder, support());
}

TEST_F(StartupTest, InterruptedFileSaveIsSettledAtStart) {
    // A stray partial copy in incoming is what a crash during a save leaves.
    std::filesystem::create_directories(support() / "incoming");
    std::ofstream(support() / "incoming" / "half-copied.part") << "abc";
    auto window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::ready);
    EXPECT_EQ(window->root()->services()->recovery->removed, 1);
    EXPECT_FALSE(std::filesystem::exists(support() / "incoming" / "half-copied.part"));
}

TEST_F(StartupTest, RefusedProfileShowsTheFailureScreenAndTouchesNothing) {
    // Names the file store would refuse too: on Windows "prof." and "prof " open the folder of "prof".
    const std::string tooLong(300, 'p');
    for (const char* profile :
         {"../other", "a/b",     "a\\b",   ".",        "..",      "/tmp/x", "C:profile",
          "CON",      "nul.txt", "com1",   "LPT9",     "prof.",   "prof ",  " ",
          "...",      "a:b",     "CONIN$", "CON .txt", "<>|?*\"", "a\x01b", tooLong.c_str()}) {
        qputenv("NORVANE_PROFILE", profile);
        auto window = startWindow();
        ASSERT_EQ(window->root()->state(), Root::State::failed) << profile;
        EXPECT_TRUE(window->root()->failureMessage().contains("NORVANE_PROFILE")) << profile;
        EXPECT_EQ(window->root()->services(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(support())) << profile;
    }
    const std::string longest(255, 'p');
    for (const char* accepted : {"test", " spaced", "..x", "console", "COM10", "Профиль", longest.c_str()}) {
        EXPECT_FALSE(profileRefusal(QString::fromUtf8(accepted)).has_value()) << accepted;
    }
}

TEST_F(StartupTest, DatabaseThatCannotBeOpenedShowsTheFailureScreenWithAWayToClose) {
    std::filesystem::create_directories(support());
    std::ofstream(support() / "norvane.sqlite") << "this is not a database file, just some text";
    auto window = startWindow();
    ASSERT_EQ(window->root()->state(), Root::State::failed);
    auto* text = window->root()->findChild<QLabel*>("startup-failure-text");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(text->text().isEmpty());
    EXPECT_EQ(window->root()->services(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(support() / "backups"));
    auto* close = window->root()->findChild<QPushButton*>("startup-close");
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(StartupTest, StartUpWorkBeginsOnlyOnceTheOpeningScreenIsPainted) {
    PaintCounter opening;
    int openingPaintsAtStart = -1;
    StartupHooks hooks;
    hooks.locate = [&] {
        openingPaintsAtStart = opening.paints;
        return locateData();
    };
    auto window = std::make_unique<MainWindow>(hooks);
    window->root()->findChild<QWidget*>("opening")->installEventFilter(&opening);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->root()->state() == Root::State::ready; }, 10000));
    EXPECT_GE(openingPaintsAtStart, 1);
    EXPECT_TRUE(window->root()->findChild<QWidget*>("home")->isVisible());
}

TEST_F(StartupTest, StartUpEndingAfterTheWindowIsGoneSetsNothing) {
    bool built = false;
    StartupHooks hooks;
    hooks.makeHome = [&](Services&) {
        built = true;
        return new QWidget;
    };
    auto window = std::make_unique<MainWindow>(hooks);
    window.reset();
    QTest::qWait(300);
    EXPECT_FALSE(built);
}

}  // namespace
}  // namespace norvane
