#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellscalingapi.h>
#endif

#include "application.h"
#include "platform/app_theme.h"
#include "platform/font_configuration.h"
#include "platform/startup_heap.h"
#include "ui/shell/application_font.h"
#include "ui/shell/application_hooks.h"
#include "ui/shell/application_setup.h"
#include "ui/shell/main_window.h"
#include "ui/shell/theme.h"

namespace {

// For the start-up benchmark: NORVANE_QUIT_AFTER_FIRST_FRAME=home ends the process with 0 at once after
// the home page's first painted frame, =opening after the window's first frame (the opening screen). The
// end is immediate, at the first event after that frame, as in the bare-window program the opening is
// compared with: what runs on after the frame (a search of the home page, a start-up step still opening the
// database) is not timed, and a normal exit would wait for it.
class QuitAfterFirstFrame : public QObject {
  public:
    explicit QuitAfterFirstFrame(const QString& page)
        : page_(page == QStringLiteral("opening") ? QStringLiteral("main-window") : page) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (painted_ && event->type() != QEvent::Paint) std::_Exit(0);
        if (event->type() == QEvent::Paint && watched->objectName() == page_) painted_ = true;
        return false;
    }

  private:
    QString page_;
    bool painted_ = false;
};

// Calls the host back once, after the window's next paint.
class FrameWatcher : public QObject {
  public:
    explicit FrameWatcher(QWidget* window) : window_(window) { window_->installEventFilter(this); }

    void setCallback(NorvaneFrameCallback callback, void* context) {
        callback_ = callback;
        context_ = context;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (callback_ != nullptr && watched == window_ && event->type() == QEvent::Paint) {
            // After the paint has been drawn, not before it.
            QTimer::singleShot(0, this, [this] {
                NorvaneFrameCallback callback = callback_;
                void* context = context_;
                callback_ = nullptr;
                if (callback != nullptr) callback(context);
            });
        }
        return false;
    }

  private:
    QWidget* window_;
    NorvaneFrameCallback callback_ = nullptr;
    void* context_ = nullptr;
};

#if defined(_WIN32)
// A change of the user's light or dark app setting, as Windows announces it to top-level windows.
bool isAppThemeChange(unsigned message, intptr_t lparam) {
    if (message == WM_DWMCOLORIZATIONCOLORCHANGED || message == WM_THEMECHANGED) return true;
    return message == WM_SETTINGCHANGE && lparam != 0 &&
           std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet";
}
#endif

}  // namespace

struct NorvaneView {
    // QApplication keeps references to these for its whole life.
    int argc = 0;
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<norvane::ThemeController> theme;
    std::unique_ptr<QuitAfterFirstFrame> quitter;
    // Before the window: the screens in it hold the synchronisation controller.
    norvane::Controllers controllers;
    std::unique_ptr<norvane::MainWindow> window;
    std::unique_ptr<FrameWatcher> frames;

    // The controllers stop before the window and the database it holds go. The font database's filling on
    // the loading thread ends before the application object does.
    ~NorvaneView() {
        norvane::awaitFontConfiguration();
        controllers.dispose();
    }
};

// Start-up wiring: the application object, its theme and its one window. The root view inside the window
// runs the start-up steps; the services of later floors join through StartupHooks.
extern "C" NorvaneView* norvaneViewCreate(int width, int height, const NorvaneStartSettings* settings) {
    if (QCoreApplication::instance() != nullptr || width <= 0 || height <= 0) return nullptr;
    // The widgets, styles and fonts of the first frames take about 1.5 MB of small allocations.
    norvane::reserveStartupHeap(2 * 1024 * 1024);
    // Beside the application object's start and the opening screen; the root waits for it before the first
    // text.
    norvane::startFontConfiguration();
    auto view = std::make_unique<NorvaneView>();
    view->words.emplace_back("norvane_app");
    if (settings != nullptr) {
        for (int i = 0; i < settings->argumentCount; ++i) {
            view->words.emplace_back(settings->arguments[i] != nullptr ? settings->arguments[i] : "");
        }
    }
    for (auto& word : view->words) view->argv.push_back(word.data());
    view->argv.push_back(nullptr);
    view->argc = static_cast<int>(view->words.size());
    view->application = std::make_unique<QApplication>(view->argc, view->argv.data());
    // Qt's font database, which every thread shares, is filled on the loading thread once the configuration
    // is there, while the opening screen is made, instead of at the first text; the face for a generic
    // desktop font is found there too.
    norvane::continueFontConfiguration(
        [family = QApplication::font().family()] { norvane::prepareApplicationFont(family); });
    norvane::setUpApplication(*view->application);
    view->theme =
        std::make_unique<norvane::ThemeController>(*view->application, norvane::ThemeStart::afterFirstFrame);
    view->quitter =
        std::make_unique<QuitAfterFirstFrame>(qEnvironmentVariable("NORVANE_QUIT_AFTER_FIRST_FRAME"));
    if (!qEnvironmentVariableIsEmpty("NORVANE_QUIT_AFTER_FIRST_FRAME"))
        view->application->installEventFilter(view->quitter.get());
    view->window = std::make_unique<norvane::MainWindow>(
        norvane::applicationHooks(view->controllers, NORVANE_UPDATE_URL));
    view->window->resize(width, height);
    view->frames = std::make_unique<FrameWatcher>(view->window.get());
#if defined(_WIN32)
    // The host's window holds the view as a borderless child.
    view->window->setWindowFlag(Qt::FramelessWindowHint);
#endif
    return view.release();
}

extern "C" NorvaneNativeWindow norvaneViewNativeWindow(NorvaneView* view) {
    return view != nullptr ? static_cast<NorvaneNativeWindow>(view->window->winId()) : 0;
}

extern "C" void norvaneViewSetNextFrameCallback(NorvaneView* view, NorvaneFrameCallback callback,
                                                void* context) {
    if (view != nullptr) view->frames->setCallback(callback, context);
}

extern "C" void norvaneViewForceRedraw(NorvaneView* view) {
    if (view == nullptr) return;
    norvane::MainWindow* window = view->window.get();
    if (!window->isVisible()) window->show();
    // Inside a hidden host window the view is never exposed: render it once off screen, so a frame comes.
    QTimer::singleShot(0, window, [window] { window->grab(); });
}

extern "C" int norvaneViewHandleTopLevelMessage(NorvaneView* view, NorvaneNativeWindow, unsigned message,
                                                uintptr_t, intptr_t lparam, intptr_t*) {
#if defined(_WIN32)
    // The system tells top-level windows only of a change of the app theme, and Qt's window is the host's
    // child: the change reaches the theme from here.
    if (view != nullptr && isAppThemeChange(message, lparam)) {
        view->theme->setSystemDark(norvane::appsUseDarkTheme().value_or(false));
    }
#else
    (void)view;
    (void)message;
    (void)lparam;
#endif
    // Qt receives the other messages of its own windows. The host goes on with every message: its title bar
    // follows the same change.
    return 0;
}

extern "C" void norvaneViewReloadSystemFonts(NorvaneView* view) {
    if (view == nullptr) return;
    QEvent change(QEvent::ApplicationFontChange);
    QCoreApplication::sendEvent(view->application.get(), &change);
}

extern "C" unsigned norvaneMonitorDpi(uintptr_t monitor) {
#if defined(_WIN32)
    UINT x = 96;
    UINT y = 96;
    if (GetDpiForMonitor(reinterpret_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &x, &y) == S_OK) return x;
    return 96;
#else
    (void)monitor;
    const QScreen* screen = qApp != nullptr ? QGuiApplication::primaryScreen() : nullptr;
    return screen != nullptr ? static_cast<unsigned>(screen->logicalDotsPerInch()) : 96u;
#endif
}

extern "C" void norvaneViewShowAsWindow(NorvaneView* view, const char* title, int x, int y) {
    if (view == nullptr) return;
    view->window->setWindowTitle(QString::fromUtf8(title != nullptr ? title : ""));
    view->window->move(x, y);
    view->window->show();
}

extern "C" int norvaneRunEventLoop(NorvaneView* view) {
    if (view == nullptr) return 1;
    return view->application->exec() == 0 ? 0 : 1;
}

extern "C" void norvaneViewRelease(NorvaneView* view) {
    if (view == nullptr) return;
    view->controllers.dispose();
    view->frames.reset();
    // The window's root owns the services: the register's worker finishes its queued work before the
    // database goes.
    view->window.reset();
    view->quitter.reset();
    view->theme.reset();
    view->application.reset();
    delete view;
}
