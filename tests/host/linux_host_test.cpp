#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <filesystem>

#include "application.h"

namespace {

struct Seen {
    int frames = 0;
    QPoint corner;
    QSize size;
    QString title;
    bool visible = false;
    bool styled = false;
    QStringList arguments;
};

QWidget* topLevelWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("main-window")) return widget;
    }
    return nullptr;
}

// What the application looks like when its first frame is drawn; then the user closes the window.
void onFirstFrame(void* context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->frames;
    QWidget* window = topLevelWindow();
    if (window == nullptr) return;
    seen->corner = window->frameGeometry().topLeft();
    seen->size = window->size();
    seen->title = window->windowTitle();
    seen->visible = window->isVisible();
    // The style sheet, held back while the opening screen's first frame is drawn, is set right after it.
    seen->styled = !qApp->styleSheet().isEmpty();
    seen->arguments = QCoreApplication::arguments();
    QTimer::singleShot(0, window, &QWidget::close);
}

// The start-up steps behind the view make the data folder: a fresh one for each test.
class LinuxHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/norvane-host-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

  private:
    std::filesystem::path folder_;
};

}  // namespace

// The way host/linux shows the application: a view of 1280 by 720 at (10, 10) titled "Norvane", closed by
// the user after its first frame.
TEST_F(LinuxHostTest, ShowsTheViewAsItsWindowAndEndsWithZeroWhenClosed) {
    const char* const arguments[] = {"C:\\Мои файлы\\реестр.sqlite", "два слова", ""};
    const NorvaneStartSettings settings{3, arguments};
    NorvaneView* view = norvaneViewCreate(1280, 720, &settings);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(norvaneViewCreate(1280, 720, &settings), nullptr) << "a second view in the same process";
    Seen seen;
    norvaneViewSetNextFrameCallback(view, &onFirstFrame, &seen);
    norvaneViewShowAsWindow(view, "Norvane", 10, 10);
    EXPECT_NE(norvaneViewNativeWindow(view), 0u);
    // Should the window never paint, the test ends rather than hangs.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(3); });

    EXPECT_EQ(norvaneRunEventLoop(view), 0);
    norvaneViewRelease(view);

    EXPECT_EQ(seen.frames, 1);
    EXPECT_EQ(seen.corner, QPoint(10, 10)) << "the outer corner, frame included";
    EXPECT_EQ(seen.size, QSize(1280, 720));
    EXPECT_EQ(seen.title, QStringLiteral("Norvane"));
    EXPECT_TRUE(seen.visible);
    EXPECT_TRUE(seen.styled);
    EXPECT_EQ(seen.arguments,
              QStringList({QStringLiteral("norvane_app"), QStringLiteral("C:\\Мои файлы\\реестр.sqlite"),
                           QStringLiteral("два слова"), QString()}));
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the release stops the application";
}

TEST_F(LinuxHostTest, RefusesAViewWithoutArea) {
    const NorvaneStartSettings settings{0, nullptr};
    EXPECT_EQ(norvaneViewCreate(0, 720, &settings), nullptr);
    EXPECT_EQ(norvaneViewCreate(1280, -1, &settings), nullptr);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}
