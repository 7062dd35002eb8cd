// What every file of pictures shares: where a picture goes, the small register the screens show, and waits
// for a window to settle. A file adds its pictures with NORVANE_SHOTS { ... }; they run once per theme, the
// files in the order of their names.
#pragma once

#include <QString>
#include <QTest>
#include <QWidget>
#include <functional>
#include <iostream>
#include <vector>

namespace norvane {
class AppDatabase;
class MainWindow;
class Root;
}  // namespace norvane

namespace norvane::shots {

// The folder of the pictures and the theme's name, set before each theme.
extern QString folder;
extern QString themeName;

// Writes <folder>/<name>-<theme>.png.
void save(QWidget* widget, const QString& name);
// Fills an empty register with an assembly of three devices in a project and loose devices of every status.
void populate(AppDatabase& db);
// Waits for start-up to end, and for the home screen's search to answer.
void waitFor(Root* root);
void settle(MainWindow& window);

// The first child of the widget's window named key, waited for.
template <class T = QWidget>
T* waitForChild(QWidget* root, const QString& key) {
    T* found = nullptr;
    bool seen = QTest::qWaitFor(
        [&] {
            found = root->window()->findChild<T*>(key);
            return found != nullptr;
        },
        5000);
    if (!seen) std::cerr << "no element " << key.toStdString() << "\n";
    return found;
}

struct Registration {
    Registration(const char* file, std::function<void()> shoot);
};
// Every registered shoot, files in the order of their names.
std::vector<std::function<void()>> registered();

}  // namespace norvane::shots

#define NORVANE_SHOTS_JOIN2(a, b) a##b
#define NORVANE_SHOTS_JOIN(a, b) NORVANE_SHOTS_JOIN2(a, b)
// Named by __COUNTER__, not __LINE__: the batched build joins several files into one unit.
#define NORVANE_SHOTS_AT(n)                                                                              \
    static void NORVANE_SHOTS_JOIN(shoot_, n)();                                                         \
    static const ::norvane::shots::Registration NORVANE_SHOTS_JOIN(registration_, n)(                    \
        __FILE__, &NORVANE_SHOTS_JOIN(shoot_, n));                                                       \
    static void NORVANE_SHOTS_JOIN(shoot_, n)()
#define NORVANE_SHOTS NORVANE_SHOTS_AT(__COUNTER__)
