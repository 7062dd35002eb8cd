#include <QApplication>

#include "application.h"
#include "ui/application_setup.h"
#include "ui/main_window.h"
#include "ui/theme.h"

// Start-up wiring: the application object, its theme and its one window. The root view inside the window
// runs the start-up steps; the services of later floors join through StartupHooks.
extern "C" int norvaneRun(int argc, char** argv) {
    QApplication application(argc, argv);
    norvane::setUpApplication(application);
    norvane::ThemeController theme(application);
    norvane::MainWindow window;
    window.show();
    return application.exec() == 0 ? 0 : 1;
}
