#include <QApplication>
#include <QEvent>
#include <QTimer>

#include "application.h"
#include "ui/application_setup.h"
#include "ui/main_window.h"
#include "ui/theme.h"

namespace {

// For the start-up benchmark: NORVANE_QUIT_AFTER_FIRST_FRAME=home ends the process with 0 once the home
// page has painted its first frame, =opening once the window has painted its first frame (the opening
// screen; on a fast start the home page may replace it before it ever paints).
class QuitAfterFirstFrame : public QObject {
  public:
    explicit QuitAfterFirstFrame(const QString& page)
        : page_(page == QStringLiteral("opening") ? QStringLiteral("main-window") : page) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint && watched->objectName() == page_) {
            done_ = true;
            QTimer::singleShot(0, qApp, &QApplication::quit);
        }
        return false;
    }

  private:
    QString page_;
    bool done_ = false;
};

}  // namespace

// Start-up wiring: the application object, its theme and its one window. The root view inside the window
// runs the start-up steps; the services of later floors join through StartupHooks.
extern "C" int norvaneRun(int argc, char** argv) {
    QApplication application(argc, argv);
    norvane::setUpApplication(application);
    norvane::ThemeController theme(application);
    QuitAfterFirstFrame quitter(qEnvironmentVariable("NORVANE_QUIT_AFTER_FIRST_FRAME"));
    if (!qEnvironmentVariableIsEmpty("NORVANE_QUIT_AFTER_FIRST_FRAME"))
        application.installEventFilter(&quitter);
    norvane::MainWindow window;
    window.show();
    return application.exec() == 0 ? 0 : 1;
}
