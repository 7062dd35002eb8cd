#include <gtest/gtest.h>

#include <QApplication>

#include "ui/shell/application_setup.h"
#include "ui/shell/theme.h"

// The widget tests share one application object on the offscreen platform, in the light theme unless a
// test forces another.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    norvane::setUpApplication(application);
    norvane::ThemeController theme(application);
    theme.force(norvane::ThemeMode::light);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
