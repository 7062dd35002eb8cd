// The project list, a project page, an order page, an archived project, the project dialog in edit mode and
// the add-device sheet with matches.

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "data/app_database.h"
#include "domain/operations.h"
#include "domain/project_queries.h"
#include "shots.h"
#include "ui/kit/chips.h"
#include "ui/kit/page_stack.h"
#include "ui/shell/main_window.h"
#include "ui/projects/project_dialog.h"
#include "ui/projects/project_screen.h"
#include "ui/projects/project_tree.h"
#include "ui/projects/projects_list.h"
#include "ui/projects/projects_screen.h"
#include "ui/shell/root.h"
#include "ui/search/search_screen.h"

namespace norvane::shots {
namespace {

// Fills a register with projects and devices, then walks through the project screens and saves a
// picture of each. Seeding runs in the start-up hook, which afterwards looks up the ids of three
// projects by query and hands them to the shoot in a shared Seeded. The shoot may read them once
// start-up has ended. It then pushes page upon page on one stack, opening the trees by real mouse
// clicks, and closes them all at the end.
struct Seeded {
    std::string north;
    std::string order;
    std::string archived;
};

// Two directions with orders, devices in assemblies assigned to them, and an archived project.
Seeded seedProjects(AppDatabase& db) {
    Operations ops(db);
    // Makes a loose device with just a name and a code; the type, the location and the date stay
    // unset.
    const auto make = [&](const char* name, const char* code) {
        return ops.createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate());
    };
    Seeded out;
    const Project north = ops.createProject({"Север · ветроэнергетика", "СВ-1",
                                             "Монтаж и обслуживание "
                                             "преобразователей на площадке.",
                                             std::nullopt});
    out.north = north.id;
    // The last value is the parent's id: an order is a project below another one, while a
    // direction has none.
    const Project order = ops.createProject({"Заказ 5 · борт 17", "З-5", "", north.id});
    out.order = order.id;
    ops.createProject({"Заказ 6", "", "", north.id});
    const Project south = ops.createProject({"Юг", "", "", std::nullopt});
    ops.createProject({"Заказ 12", "Ю-12", "", south.id});
    const Project old = ops.createProject({"Склад 2019", "", "", std::nullopt});
    out.archived = old.id;

    // A three-level assembly: the drive holds the power block in slot 1 and the control board in
    // slot 2, and the power block holds the fan without a slot. expandAll needs this depth for its
    // second round.
    const Device drive = make("ПЧ 630 кВт", "20.0001");
    const Device power = make("Силовой блок", "20.0002");
    const Device control = make("Плата управления", "20.0003");
    const Device fan = make("Вентилятор", "20.0004");
    ops.install(power.id, drive.id, std::string("1"));
    ops.install(control.id, drive.id, std::string("2"));
    ops.install(fan.id, power.id, std::nullopt);
    const Device spare = make("Запасной ПЧ 400 кВт", "20.0010");
    const Device sensor = make("Датчик тока", "");
    // Of the assembly, the drive alone is assigned; its parts are reached through it. The spare
    // and the sensor are single devices beside it.
    for (const Device& d : {drive, spare, sensor}) ops.assignToProject(d.id, north.id);
    const Device cabinet = make("Шкаф ввода", "20.0020");
    ops.install(make("Автомат ввода", "20.0021").id, cabinet.id, std::string("QF1"));
    ops.assignToProject(cabinet.id, order.id);
    ops.assignToProject(make("Кабель питания", "20.0022").id, order.id);
    ops.assignToProject(make("Старый щит", "20.0030").id, old.id);
    // The final true archives the project. It comes after the assignment above, so the archived
    // page has a device to show.
    ops.updateProject(old.id, ProjectEdit{old.name, "", "", std::nullopt, true});
    // Three names that begin with "Насос" and belong to no project: the matches for the search in
    // the add-device sheet.
    make("Насос ЦНС 38", "20.0100");
    make("Насос ЦНС 60", "20.0101");
    make("Насосная станция", "20.0102");
    return out;
}

// Waits with the event loop running, so that clicks, loading and animations can take effect.
void pause(int ms = 250) { QTest::qWait(ms); }

// Opens every toggle of the page's tree, as clicks would.
void expandAll(ProjectScreen* page) {
    // Opening a row brings in child rows with toggles of their own, so the model is read again.
    // For the seeded drive, the first round opens the drive and the second the power block inside
    // it.
    for (int round = 0; round < 2; ++round) {
        // The keys are gathered before any click, because each opened row shifts the row numbers
        // below it. Rows without a toggle give an empty key.
        QStringList toggles;
        for (int row = 0; row < page->treeModel()->rowCount(); ++row) {
            const QString key =
                page->treeModel()->index(row).data(ProjectTreeModel::toggleKeyRole).toString();
            if (!key.isEmpty()) toggles << key;
        }
        for (const QString& key : toggles) {
            const QRect rect = page->tree()->rectOf(key);
            // The row is looked up anew by key, since earlier clicks in this round may have moved
            // it.
            const ProjectTreeRow* shown = page->treeModel()->rowAt(page->treeModel()->rowOfKey(key));
            // A click on an open toggle would close it again, and an empty rectangle has no place
            // to click.
            if (rect.isEmpty() || !shown || shown->expanded) continue;
            QTest::mouseClick(page->tree()->viewport(), Qt::LeftButton, {}, rect.center());
            pause(120);
        }
    }
}

}  // namespace

// The hook keeps its own share of the ids and fills them during start-up, so they are read after
// waitFor and settle. The project dialog is cancelled, not accepted, which leaves the project the
// same for the next theme. The depth is taken once before the last loop, as it falls with every
// page closed.
NORVANE_SHOTS {
    qputenv("NORVANE_PROFILE", "shots-projects");
    auto seeded = std::make_shared<Seeded>();
    StartupHooks hooks;
    hooks.onWorker = [seeded](Services& services) {
        AppDatabase& db = *services.opened->db;
        // The profile stays between the two themes: the second run finds the rows the first one made.
        if (db.isEmpty()) seedProjects(db);
        // The ids come from queries, not from what seedProjects returns, because on the second run
        // nothing is seeded.
        ProjectQueries queries(db);
        for (const ProjectGroup& group : queries.groups("Север", false)) {
            seeded->north = group.summary.project.id;
            for (const ProjectSummary& order : group.orders) {
                // The code tells the two orders apart: "Заказ 6" was made with an empty one and
                // cannot match.
                if (order.project.code == std::optional<std::string>("З-5")) seeded->order = order.project.id;
            }
        }
        // The archived project is asked for with true, where the search for the open one passes
        // false.
        for (const ProjectGroup& group : queries.groups("Склад", true))
            seeded->archived = group.summary.project.id;
    };
    hooks.makeHome = [](Services& services, QWidget* parent) {
        return makeSearchHome(services, nullptr, nullptr, parent);
    };
    MainWindow window(hooks);
    window.resize(1100, 760);
    window.show();
    waitFor(window.root());
    settle(window);
    if (auto* chip = waitForChild<Chip>(&window, QStringLiteral("open-projects"))) chip->click();
    pause();
    save(&window, QStringLiteral("projects-list"));

    Register& reg = window.root()->services()->reg();
    PageStack* pages = window.pages();
    auto* north = new ProjectScreen(reg, seeded->north, nullptr, pages);
    pages->push(north);
    pause();
    expandAll(north);
    save(&window, QStringLiteral("project-page"));

    if (auto* add = waitForChild<QPushButton>(&window, QStringLiteral("add-to-project"))) add->click();
    pause();
    if (auto* field = waitForChild<QLineEdit>(&window, QStringLiteral("add-device-search")))
        field->setText("Насос");
    pause(400);
    save(&window, QStringLiteral("project-add-device"));
    if (auto* close = waitForChild<QPushButton>(&window, QStringLiteral("add-device-close"))) close->click();
    pause();

    showEditProjectDialog(north, reg, *north->state().project(), [](const std::optional<Project>&) {});
    pause(400);
    save(&window, QStringLiteral("project-dialog-edit"));
    if (auto* dialog = window.findChild<ProjectDialog*>()) dialog->cancel();
    pause();

    auto* order = new ProjectScreen(reg, seeded->order, nullptr, pages);
    pages->push(order);
    pause();
    expandAll(order);
    save(&window, QStringLiteral("project-order"));

    auto* archived = new ProjectScreen(reg, seeded->archived, nullptr, pages);
    pages->push(archived);
    pause();
    save(&window, QStringLiteral("project-archived"));
    for (int open = pages->depth(); open > 0; --open) pages->back();
    qunsetenv("NORVANE_PROFILE");
}

}  // namespace norvane::shots
