/*
 * Gives the picture functions their shared tools: the output folder and theme name, a list of
 * registered functions, a PNG writer, a sample register and waits for a window. Registration
 * objects add functions to a map keyed by file, and registered() flattens it into one list to run.
 * folder and themeName must be set before save(), which builds the file name from them. For a
 * window, waitFor() comes first, then settle(), then save(). Timeouts and failed writes are
 * printed to std::cerr and do not stop the run.
 */
#include <QApplication>
#include <map>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "shots.h"
#include "ui/shell/main_window.h"
#include "ui/shell/root.h"
#include "ui/search/search_screen.h"

namespace norvane::shots {

QString folder;
QString themeName;

namespace {
// A local static is built on first use, so a Registration constructed as a global finds the map
// ready whatever the order in which source files are initialised.
std::map<std::string, std::vector<std::function<void()>>>& byFile() {
    static std::map<std::string, std::vector<std::function<void()>>> files;
    return files;
}
}  // namespace

Registration::Registration(const char* file, std::function<void()> shoot) {
    byFile()[file].push_back(std::move(shoot));
}

// The map sorts by file name, so the order does not depend on linking; within a file the order of
// registration is kept.
std::vector<std::function<void()>> registered() {
    std::vector<std::function<void()>> all;
    for (auto& [file, shoots] : byFile()) all.insert(all.end(), shoots.begin(), shoots.end());
    return all;
}

// With folder build/shots, name kit and theme dark the picture goes to build/shots/kit-dark.png.
// Pending events are handled first, so that late layout changes are in the grab.
void save(QWidget* widget, const QString& name) {
    QApplication::processEvents();
    QString file = QStringLiteral("%1/%2-%3.png").arg(folder, name, themeName);
    if (!widget->grab().save(file)) std::cerr << "could not write " << file.toStdString() << "\n";
}

// A small register: an assembly with three devices inside, in a project, and loose devices of every status.
void populate(AppDatabase& db) {
    // Profiles are reopened for other widths and themes; without this check the same devices would
    // be added again.
    if (!db.isEmpty()) return;
    db.deviceTypes().insert(DeviceTypesCompanion::insert("type-cabinet", "Шкаф управления"));
    db.deviceTypes().insert(DeviceTypesCompanion::insert("type-cell", "Ячейка"));
    db.deviceTypes().insert(DeviceTypesCompanion::insert("type-power", "Блок питания"));
    db.deviceTypes().insert(DeviceTypesCompanion::insert("type-sensor", "Датчик давления"));
    Operations operations(db);
    // The status unknown adds no entry, faulty adds a fault, and the others add a test. The Device
    // returned was obtained before that entry, so the code below takes just its id.
    auto make = [&](const char* name, const char* code, const char* type, std::optional<int> year,
                    std::optional<int> month, std::optional<int> day, bool estimated, const char* status) {
        Device device =
            operations.createDevice(name, code, type ? std::optional<std::string>(type) : std::nullopt,
                                    std::nullopt, ManufacturedDate(year, month, day, estimated));
        if (std::string(status) != "unknown") {
            QuickEntryKind kind =
                std::string(status) == "faulty" ? QuickEntryKind::fault : QuickEntryKind::test;
            operations.addEntry(device.id, newUuid(), false, kind, std::string(status),
                                std::string("Проверка после монтажа"));
        }
        return device;
    };
    Device cabinet =
        make("Шкаф управления ШУ-1", "10.0007", "type-cabinet", 2019, 4, 22, false, "serviceable");
    Device power =
        make("Блок питания БП-24", "10.0011", "type-power", 2020, 3, std::nullopt, false, "limited");
    Device cell = make("Ячейка ввода 7Т", "10.0012", "type-cell", 2015, 7, std::nullopt, true, "serviceable");
    Device sensor = make("Датчик давления ДД-6", "10.0013", "type-sensor", std::nullopt, std::nullopt,
                         std::nullopt, false, "faulty");
    operations.addIdentifier(sensor.id, "SN-448120", "serial_number");
    operations.install(power.id, cabinet.id, std::string("1"));
    operations.install(cell.id, cabinet.id, std::string("2"));
    operations.install(sensor.id, cabinet.id, std::string("3"));
    Project project = operations.createProject({"Реконструкция подстанции", "РП-7", "", std::nullopt});
    operations.createProject({"Заказ 1142", "", "", project.id});
    operations.createProject({"Модернизация насосной", "МН-2", "", std::nullopt});
    operations.assignToProject(cabinet.id, project.id);
    make("Контроллер КП-3", "11.0201", "type-cell", 2021, 11, 3, false, "under_repair");
    Device relay =
        make("Реле защиты РЗ-10", "11.0202", nullptr, 2018, std::nullopt, std::nullopt, false, "unknown");
    // Leaves 11.0202 as a former code, which shootSearch() looks for by typing 0202.
    operations.changePrimaryCode(relay.id, "11.0210");
    make("Кабельная сборка КС-40 длинная, с разъёмами с обеих сторон", "11.0203", nullptr, 2022, 1, 9, false,
         "serviceable");
    make("Модуль ввода МВ-8", "11.0204", "type-cell", 2017, 6, 14, false, "faulty");
    make("Датчик температуры", "11.0205", "type-sensor", 2023, 2, std::nullopt, false, "serviceable");
}


void settle(MainWindow& window) {
    // A search caused by the last click may not have begun yet, and isLoading() would then still
    // be false.
    QTest::qWait(50);
    if (auto* screen = window.findChild<SearchScreen*>()) {
        if (!QTest::qWaitFor([&] { return !screen->isLoading(); }, 10000))
            std::cerr << "search did not end\n";
    }
    QTest::qWait(80);
}

void waitFor(Root* root) {
    // Leaving the opening state is enough, so a start-up that ends in failure ends the wait too.
    if (!QTest::qWaitFor([&] { return root->state() != Root::State::opening; }, 10000)) {
        std::cerr << "start-up did not end\n";
    }
}
}  // namespace norvane::shots
