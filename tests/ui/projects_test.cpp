#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "domain/operations.h"
#include "support/database_fixture.h"
#include "support/stand_in_sync.h"
#include "theme_check.h"
#include "ui/card/device_card.h"
#include "ui/card/new_device_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/projects/add_device_sheet.h"
#include "ui/projects/project_dialog.h"
#include "ui/projects/project_screen.h"
#include "ui/projects/project_tree.h"
#include "ui/projects/projects_list.h"
#include "ui/projects/projects_screen.h"
#include "ui/search/search_screen.h"
#include "ui/shell/theme.h"
#include "worker_settle.h"

namespace norvane {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

class ProjectsTest : public ::testing::Test {
  protected:
    ProjectsTest() { sync.signedIn_ = true; }
    // The pages go first; the register's worker then ends its queued work before the database goes.
    ~ProjectsTest() override { stack.reset(); }

    Operations ops() { return Operations(fixture.db()); }
    Project project(const std::string& name, const std::string& code = {},
                    const std::optional<std::string>& parent = std::nullopt) {
        return ops().createProject(NewProject{name, code, {}, parent});
    }
    Device device(const std::string& name, const std::string& code = {}) {
        return ops().createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate());
    }
    // ProjectEdit carries the whole record, so the present values are sent back and the flag alone
    // changes. Leaving out parentId would turn an order into a top-level project.
    void archive(const Project& p) {
        ops().updateProject(
            p.id, ProjectEdit{p.name, p.code.value_or(""), p.description.value_or(""), p.parentId, true});
    }

    // A widget counts as visible when its ancestors are shown too, so the stack is shown before a
    // page goes in. The bare root gives the first page something to stand on.
    void makeStack() {
        stack = std::make_unique<PageStack>();
        auto* root = new QWidget;
        stack->setRoot(root);
        stack->resize(1100, 800);
        stack->show();
    }
    // Replaces the stack, as openPage does, so a test that needs the list and a page together
    // pushes the page itself.
    ProjectsScreen* openList() {
        makeStack();
        auto* list = new ProjectsScreen(reg, &sync, stack.get());
        stack->push(list);
        waitListed(list);
        return list;
    }
    ProjectScreen* openPage(const std::string& id) {
        makeStack();
        auto* page = new ProjectScreen(reg, id, &sync, stack.get());
        stack->push(page);
        waitLoaded(page);
        return page;
    }
    // A fatal assertion in a helper ends the helper, not the test that called it; the test goes on
    // with the failure recorded.
    void waitListed(ProjectsScreen* list) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list->state().loading(); }, 10000));
        test::drainUi();
    }
    // The generation is 1 after the first load and rises with a reload, so the default awaits the
    // opening and 2 the first reload. Content already on the page could satisfy a check before the
    // reload came, while the number cannot.
    void waitLoaded(ProjectScreen* page, int generation = 1) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->state().generation() >= generation; }, 10000));
        test::drainUi();
    }
    // Hidden widgets are found as well, so a null result means the widget does not exist, not that
    // it is out of sight.
    template <class T = QWidget>
    T* find(const QString& key) {
        return stack->findChild<T*>(key);
    }
    template <class T = QWidget>
    T* shown(const QString& key) {
        for (T* widget : stack->findChildren<T*>(key)) {
            if (widget->isVisible()) return widget;
        }
        return nullptr;
    }
    // Rows with an empty key are left out, so the result can be shorter than the model.
    QStringList listKeys(ProjectsScreen* list) {
        QStringList keys;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QString key = list->model()->index(row).data(ProjectsModel::keyRole).toString();
            if (!key.isEmpty()) keys << key;
        }
        return keys;
    }
    // Group headers are kept here: they have keys of their own, "group-" and the title.
    QStringList treeKeys(ProjectScreen* page) {
        QStringList keys;
        for (int row = 0; row < page->treeModel()->rowCount(); ++row)
            keys << page->treeModel()->index(row).data(ProjectTreeModel::keyRole).toString();
        return keys;
    }
    // Rows and their buttons are found by key as rectangles in the viewport, so the click goes to
    // the viewport at the middle of that rectangle. An empty rectangle means the target is not
    // offered, and the helper stops before it clicks.
    void clickTree(ProjectScreen* page, const QString& key) {
        const QRect rect = page->tree()->rectOf(key);
        ASSERT_FALSE(rect.isEmpty()) << key.toStdString();
        QTest::mouseClick(page->tree()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(widget->width() / 2, widget->height() / 2));
    }
    ProjectDialog* dialog() { return stack->findChild<ProjectDialog*>(); }
    QString dialogTitle() { return find<QLabel>("project-form-title")->text(); }
    QString nameCaption() { return find<QLabel>("new-project-name-caption")->text(); }
    // Without the box the loop does not run and the list is empty.
    QStringList parentChoices() {
        QStringList items;
        auto* box = find<QComboBox>("project-parent");
        for (int i = 0; box && i < box->count(); ++i) items << box->itemText(i);
        return items;
    }
    // Items are matched by their data, not by the text the user sees. Triggering an action from
    // code does not close its menu, so that is done here; an open popup would take the next click.
    void pickMenu(ProjectScreen* page, const QString& value) {
        ASSERT_NE(page->openMenu(), nullptr);
        for (QAction* action : page->openMenu()->actions()) {
            if (action->data().toString() == value) {
                action->trigger();
                page->openMenu()->close();
                return;
            }
        }
        FAIL() << "no menu item " << value.toStdString();
    }
    // The values are copied before the menu is closed, and closing it leaves the page free for
    // further clicks.
    QStringList menuValues(ProjectScreen* page) {
        QStringList values;
        for (QAction* action : page->openMenu()->actions()) values << action->data().toString();
        page->openMenu()->close();
        return values;
    }

    test::DatabaseFixture fixture;
    // Built from the fixture's database, so it must stay below it. Destruction runs the other way,
    // which gives the order the destructor counts on.
    Register reg{fixture.db()};
    StandInSync sync;
    std::unique_ptr<PageStack> stack;
};

TEST(ProjectRowTextsTest, CountTextFollowsLinksOrdersAndKind) {
    struct Case {
        std::int64_t links;
        std::int64_t orders;
        bool order;
        const char* code;
        const char* second;
    };
    // Links are worded by kind: 3 in a project read as placed directly in it, 4 in an order as top
    // devices. A project with 2 orders and no links gives the number of orders and says it has no
    // equipment of its own. A code, where there is one, comes first.
    const std::vector<Case> cases = {
        {0, 2, false, "", "заказов: 2 · своего оборудования нет"},
        {0, 0, false, "", "оборудование не добавлено"},
        {3, 0, false, "П-1", "шифр П-1 · напрямую в проекте: 3"},
        {4, 0, true, "", "верхних устройств: 4"},
        {0, 0, true, "З-2", "шифр З-2 · оборудование не добавлено"},
    };
    for (const Case& c : cases) {
        ProjectSummary summary;
        summary.project.name = "Север";
        if (*c.code) summary.project.code = c.code;
        // A parent id is what makes a project an order. Nothing is looked up here, so the value
        // need not belong to a real project.
        if (c.order) summary.project.parentId = "parent";
        summary.activeLinks = c.links;
        summary.orders = c.orders;
        EXPECT_EQ(projectRowTexts(summary).second, QString::fromUtf8(c.second)) << c.second;
    }
}

TEST(ProjectsStateTest, TheEmptyTextSaysWhatWasAskedFor) {
    struct Case {
        const char* query;
        bool archived;
        const char* text;
    };
    // The query outranks the archive flag: both «Юг» cases give one text. With an empty query the
    // flag decides.
    for (const Case& c :
         {Case{"Юг", true, "Ничего по запросу «Юг» нет."}, Case{"Юг", false, "Ничего по запросу «Юг» нет."},
          Case{"", true, "Архивных проектов нет."},
          Case{"", false, "Проектов пока нет. Создайте первый: направление или глобальный номер заказа."}}) {
        ProjectsState state;
        state.setArchived(c.archived);
        state.setText(QString::fromUtf8(c.query));
        EXPECT_TRUE(state.loading());
        EXPECT_FALSE(state.empty()) << "nothing is empty while a read runs";
        // An empty result ends the loading, and from then on the list counts as empty.
        state.apply({});
        EXPECT_TRUE(state.empty());
        EXPECT_EQ(state.emptyText(), QString::fromUtf8(c.text));
    }
}

TEST_F(ProjectsTest, AFailedReloadKeepsTheListAndReportsTheFailure) {
    const Project north = project("Север");
    ProjectsScreen* list = openList();
    const QStringList listed = {"project-" + qs(north.id)};
    ASSERT_EQ(listKeys(list), listed);
    // With its table renamed, the next read of the projects fails in the database itself.
    fixture.db().execute("ALTER TABLE projects RENAME TO projects_away");
    // A run that ends reads the list again.
    sync.setBusy(true);
    sync.setBusy(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->state().loading(); }, 10000));
    test::drainUi();
    // The name is put back once the failed read is over, so that reads after this find the table
    // again.
    fixture.db().execute("ALTER TABLE projects_away RENAME TO projects");
    EXPECT_EQ(listKeys(list), listed);
    // The list already has rows to show, so the failure does not become the state of the page; it
    // is told in a dialog.
    EXPECT_FALSE(list->state().failure().has_value());
    EXPECT_FALSE(list->state().empty());
    QWidget* reported = nullptr;
    // The report is a window of its own, so it is looked for among the top-level widgets of the
    // application. It is closed at the end, or it would stay open into the tests that follow.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == "failure-dialog" && top->isVisible()) reported = top;
    }
    ASSERT_NE(reported, nullptr) << "the failure is told";
    reported->close();
}

TEST_F(ProjectsTest, TheHomeChipOpensTheListAndItsCloseSearchesAgain) {
    makeStack();
    auto* home = new SearchScreen(reg, &sync, stack.get());
    // Takes the place of the bare root that makeStack set.
    stack->setRoot(home);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !home->isLoading(); }, 10000));
    auto* chip = find<Chip>("open-projects");
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->text(), "Проекты");
    chip->click();
    auto* list = dynamic_cast<ProjectsScreen*>(stack->top());
    ASSERT_NE(list, nullptr);
    waitListed(list);
    // Added after the home page's first search, so a total of 1 can come only from a search run
    // later.
    device("Насос");
    stack->back();
    ASSERT_TRUE(QTest::qWaitFor([&] { return home->total() == 1; }, 10000));
}

TEST_F(ProjectsTest, ASearchTextBecomesTheNewProjectsNameAndItsPageOpens) {
    project("Юг");
    ProjectsScreen* list = openList();
    EXPECT_EQ(listKeys(list).size(), 1);
    find<QLineEdit>("projects-search")->setText("Север");
    waitListed(list);
    auto* empty = find<QLabel>("projects-empty");
    ASSERT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), "Ничего по запросу «Север» нет.");

    click(find<QPushButton>("new-project"));
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialogTitle(), "Новый проект");
    EXPECT_EQ(nameCaption(), "Название проекта");
    EXPECT_EQ(find<QLineEdit>("new-project-name")->text(), "Север");
    // These two belong to editing. The check is for null because the widgets are not made at all,
    // rather than hidden.
    EXPECT_EQ(find<QWidget>("project-parent"), nullptr);
    EXPECT_EQ(find<QWidget>("project-archived-switch"), nullptr);
    // The spaces around the code are dropped on the way: the page below shows «С-1».
    find<QLineEdit>("new-project-code")->setText("  С-1 ");
    click(find<QPushButton>("new-project-save"));

    // The save ends later and opens the page by itself. The wait has seen the type of the top
    // page, so the static cast below holds.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dynamic_cast<ProjectScreen*>(stack->top()) != nullptr; }, 10000));
    auto* page = static_cast<ProjectScreen*>(stack->top());
    waitLoaded(page);
    EXPECT_EQ(page->findChild<QLabel*>("page-title")->text(), "Север");
    EXPECT_EQ(page->findChild<ClampLabel*>("project-code")->text(), "Проект · шифр С-1");
    EXPECT_TRUE(page->findChild<QWidget*>("orders-empty")->isVisible());
    EXPECT_TRUE(page->findChild<QWidget*>("project-empty")->isVisible());

    stack->back();
    // The search text still stands, so of «Юг» and «Север» only the new project is listed.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return listKeys(list).size() == 1 && !list->state().loading(); }, 10000));
    EXPECT_EQ(list->model()->index(0).data(Qt::DisplayRole).toString(), "Север");
}

TEST_F(ProjectsTest, TheListNestsOrdersFiltersArchiveAndSaysWhyItIsEmpty) {
    const Project north = project("Север", "С-1");
    const Project order = project("Заказ 5", "", north.id);
    const Project old = project("Старый заказ", "", north.id);
    archive(old);
    ops().assignToProject(device("ПЧ 1").id, order.id);
    ProjectsScreen* list = openList();
    // The archived order is left out, and the active one follows its parent at level 1.
    EXPECT_EQ(listKeys(list), QStringList({"project-" + qs(north.id), "project-" + qs(order.id)}));
    EXPECT_EQ(list->model()->index(1).data(ProjectsModel::levelRole).toInt(), 1);
    // The count takes in archived orders too: «Заказ 5» and «Старый заказ» make 2, though one of
    // them is not listed.
    EXPECT_EQ(list->state().rows()[0].summary.orders, 2);

    find<Chip>("projects-archived")->click();
    waitListed(list);
    // The parent is active, yet it is listed with the archive chip on because it holds an archived
    // order. The active order drops out.
    EXPECT_EQ(listKeys(list), QStringList({"project-" + qs(north.id), "project-" + qs(old.id)}));

    find<QLineEdit>("projects-search")->setText("Юг");
    waitListed(list);
    EXPECT_EQ(find<QLabel>("projects-empty")->text(), "Ничего по запросу «Юг» нет.");
    find<QLineEdit>("projects-search")->clear();
    // With both archived, the chip off again and the search cleared, no active project is left, so
    // the text is the one for a list without projects.
    archive(order);
    archive(north);
    find<Chip>("projects-archived")->click();
    waitListed(list);
    EXPECT_TRUE(find<QLabel>("projects-empty")->isVisible());
    EXPECT_EQ(find<QLabel>("projects-empty")->text(),
              "Проектов пока нет. Создайте первый: направление или глобальный номер заказа.");
}

TEST_F(ProjectsTest, TheFallOfTheBusyFlagReloadsTheListAndThePage) {
    const Project north = project("Север");
    ProjectsScreen* list = openList();
    auto* page = new ProjectScreen(reg, north.id, &sync, stack.get());
    stack->push(page);
    waitLoaded(page);
    sync.setBusy(true);
    // Both changes are made while the sync is busy, so the page and the list are out of date until
    // the flag falls.
    project("Юг");
    ops().assignToProject(device("ПЧ 1").id, north.id);
    // Lets the worker finish, so that an unchanged generation means no reload was started, not
    // that one is still on its way.
    test::settleWorker(reg);
    EXPECT_EQ(page->state().generation(), 1);
    sync.setBusy(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->state().roots().size() == 1; }, 10000));
    // The list lies under the page and is not on show, but it reloads as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listKeys(list).size() == 2; }, 10000));
}

TEST_F(ProjectsTest, TheTreeGroupsRootsAndOpensCompositionsLevelByLevel) {
    const Project north = project("Север");
    const Device rack = device("Стойка", "С-1");
    const Device unit = device("Блок", "Б-1");
    const Device module = device("Модуль");
    const Device spare = device("Запасной ПЧ");
    // The rack holds the unit and the unit holds the module, which gives two levels to open.
    // Nothing is installed in the spare.
    ops().install(unit.id, rack.id, "2");
    ops().install(module.id, unit.id, std::nullopt);
    for (const Device& d : {rack, unit, spare}) ops().assignToProject(d.id, north.id);
    ProjectScreen* page = openPage(north.id);

    // The unit stands inside the rack, so it is shown there, not as a root.
    EXPECT_EQ(treeKeys(page), QStringList({"group-ПЧ и сборки", "tree-node-" + qs(rack.id),
                                           "group-Отдельные узлы", "tree-node-" + qs(spare.id)}));
    // The header counts roots, not assignments: the rack alone makes 1, though the unit is
    // assigned as well.
    EXPECT_EQ(page->state().rows()[0].headerText, "ПЧ и сборки · 1");
    // A root can be withdrawn, so it has a menu. The spare has no parts and therefore no toggle.
    EXPECT_FALSE(page->tree()->rectOf("tree-menu-" + qs(rack.id)).isEmpty());
    EXPECT_TRUE(page->tree()->rectOf("tree-toggle-" + qs(spare.id)).isEmpty());

    clickTree(page, "tree-toggle-" + qs(rack.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return treeKeys(page).contains("tree-node-" + qs(unit.id)); }, 10000));
    // The path of a nested row is its parent's path, a slash and the device id; the rack is row 1,
    // under the header.
    const ProjectTreeRow* child = page->state().rowAt(page->state().rows()[1].path + "/" + unit.id);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->level, 1);
    // The unit has an assignment of its own, but shown inside the rack it offers no withdrawal,
    // and so it has no menu either.
    EXPECT_FALSE(child->unassignable);
    EXPECT_EQ(treeNodeLine(child->node), "Б-1 · позиция 2");
    EXPECT_TRUE(page->tree()->rectOf("tree-menu-" + qs(unit.id)).isEmpty());
    clickTree(page, "tree-toggle-" + qs(unit.id));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return treeKeys(page).contains("tree-node-" + qs(module.id)); }, 10000));

    // A reload closes every row again.
    sync.setBusy(true);
    sync.setBusy(false);
    waitLoaded(page, 2);
    EXPECT_FALSE(treeKeys(page).contains("tree-node-" + qs(unit.id)));
}

TEST_F(ProjectsTest, ARowOpensTheCardWhoseProjectLinkLeadsBackAndEachPageReloadsOnClose) {
    const Project north = project("Север");
    const Device rack = device("Стойка", "С-1");
    ops().assignToProject(rack.id, north.id);
    ProjectScreen* page = openPage(north.id);
    clickTree(page, "tree-node-" + qs(rack.id));
    auto* card = dynamic_cast<DeviceCard*>(stack->top());
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->state().device() != nullptr; }, 10000));
    EXPECT_EQ(card->state().device()->id, rack.id);
    ASSERT_TRUE(card->canOpenProjects());

    QWidget* link = nullptr;
    // The lambda keeps the widget it finds, so link is set when the wait succeeds. The link may
    // appear later than the device itself.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (link = card->findChild<QWidget*>("path-project-" + qs(north.id))) != nullptr; },
        10000));
    click(link);
    auto* again = dynamic_cast<ProjectScreen*>(stack->top());
    ASSERT_NE(again, nullptr);
    waitLoaded(again);
    EXPECT_TRUE(treeKeys(again).contains("tree-node-" + qs(rack.id)));

    // Closing the pages reloads what opened them: the renamed project shows on the first page.
    ops().updateProject(north.id, ProjectEdit{"Север-2", "", "", std::nullopt, false});
    // Taken before the pages close, so the wait below asks for a reload that comes after this
    // point.
    const int before = page->state().generation();
    // The first page is under the card and the card under the second page, so two steps back lead
    // to it.
    stack->back();
    stack->back();
    ASSERT_EQ(stack->top(), page);
    waitLoaded(page, before + 1);
    EXPECT_EQ(page->state().project()->name, "Север-2");
}

TEST_F(ProjectsTest, WithdrawingAsksFirstAndReloadsOnlyAfterSnyat) {
    const Project north = project("Север");
    const Device pump = device("Насос");
    ops().assignToProject(pump.id, north.id);
    ProjectScreen* page = openPage(north.id);

    // The refusal must come first: accepting closes the link, and there would be nothing left to
    // ask about. Both passes use the same page.
    for (bool accept : {false, true}) {
        clickTree(page, "tree-menu-" + qs(pump.id));
        pickMenu(page, "unassign");
        auto* text = find<QLabel>("confirm-text");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(),
                  "«Насос» перестанет числиться в проекте «Север». Карточка, состав и история "
                  "остаются; связь закрывается сегодняшней датой.");
        if (accept) {
            click(find<QPushButton>("unassign-confirm"));
        } else {
            click(find<QPushButton>("confirm-reject"));
        }
        // After a refusal this gives a mistaken write or reload time to show itself before the
        // checks that nothing changed.
        test::settleWorker(reg);
        if (!accept) {
            EXPECT_EQ(page->state().generation(), 1);
            EXPECT_EQ(reg.projects().activeLinks(north.id).size(), 1u);
        }
    }
    // The second pass was accepted, so this is the first reload of the page.
    waitLoaded(page, 2);
    EXPECT_TRUE(reg.projects().activeLinks(north.id).empty());
    EXPECT_TRUE(page->findChild<QWidget*>("project-empty")->isVisible());
}

TEST_F(ProjectsTest, ARefusedWithdrawalShowsItsTextAndReloadsNothing) {
    const Project north = project("Север");
    const Device pump = device("Насос");
    const ProjectDeviceLink link = ops().assignToProject(pump.id, north.id);
    ProjectScreen* page = openPage(north.id);
    // The link is closed behind the page's back. The page still shows the old row with its menu,
    // so the refusal comes from the operation and not from the page.
    ops().unassignFromProject(link.id);
    clickTree(page, "tree-menu-" + qs(pump.id));
    pickMenu(page, "unassign");
    click(find<QPushButton>("unassign-confirm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack->findChild<SnackBar*>() != nullptr; }, 10000));
    EXPECT_EQ(stack->findChild<SnackBar*>()->text(), "Назначение уже снято");
    test::settleWorker(reg);
    EXPECT_EQ(page->state().generation(), 1);
}

TEST_F(ProjectsTest, ACardCreatedFromTheSheetIsAssignedAndShownInItsGroup) {
    const Project north = project("Север");
    const Device other = device("Другой", "Д-1");
    ProjectScreen* page = openPage(north.id);
    click(find<QPushButton>("add-to-project"));
    auto* content = find<AddDeviceContent>("add-device-sheet");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(find<QLabel>("sheet-title")->text(), "Добавить в «Север»");
    // The sheet searches once on opening, before a text is typed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->searched(); }, 10000));
    EXPECT_FALSE(content->rectOf("add-device-" + qs(other.id)).isEmpty());

    // No device matches this text, and it is carried over as the code of the new card.
    find<QLineEdit>("add-device-search")->setText("Z-9");
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->searched(); }, 10000));
    EXPECT_TRUE(find<QLabel>("add-device-none")->isVisible());
    click(find<QPushButton>("add-device-create"));
    auto* creating = dynamic_cast<NewDeviceScreen*>(stack->top());
    ASSERT_NE(creating, nullptr);
    // The page stands above the sheet, which waits hidden.
    EXPECT_FALSE(find<BottomSheet>("bottom-sheet")->isVisible());
    EXPECT_EQ(creating->findChild<QLineEdit*>("new-code")->text(), "Z-9");
    creating->findChild<QLineEdit*>("new-name")->setText("Новый блок");
    click(creating->findChild<QPushButton*>("new-submit"));

    // The new card is assigned to the project before the page reads again, so the reloaded page
    // already holds it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->state().generation() == 2; }, 10000));
    EXPECT_EQ(stack->top(), page);
    ASSERT_EQ(page->state().roots().size(), 1u);
    ASSERT_TRUE(page->state().roots()[0].summary.primaryCode().has_value());
    EXPECT_EQ(page->state().roots()[0].summary.primaryCode()->codeOriginal, "Z-9");
    // The new device has no parts, so it goes into the group of single units.
    EXPECT_EQ(page->state().rows()[0].headerText, "Отдельные узлы · 1");
}

TEST_F(ProjectsTest, ARefusedAssignmentStandsUnderTheListAndTheSheetStaysUsable) {
    const Project north = project("Север");
    const Device pump = device("Насос", "Н-1");
    ProjectScreen* page = openPage(north.id);
    click(find<QPushButton>("add-to-project"));
    auto* content = find<AddDeviceContent>("add-device-sheet");
    ASSERT_TRUE(QTest::qWaitFor([&] { return content->searched(); }, 10000));
    // Archived while the sheet is open, so the sheet still offers the device and the refusal comes
    // with the assignment.
    archive(north);
    const QRect row = content->rectOf("add-device-" + qs(pump.id));
    ASSERT_FALSE(row.isEmpty());
    QTest::mouseClick(content->list()->viewport(), Qt::LeftButton, {}, row.center());
    // The label exists while it is hidden, so it can be fetched first and watched until it shows.
    auto* error = find<QLabel>("add-device-error");
    ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 10000));
    EXPECT_EQ(error->text(), "Проект «Север» в архиве: назначать в него нельзя");
    EXPECT_TRUE(find<BottomSheet>("bottom-sheet")->isVisible());
    EXPECT_FALSE(content->busy());
    EXPECT_TRUE(find<QPushButton>("add-device-create")->isEnabled());
    click(find<QPushButton>("add-device-close"));
    test::settleWorker(reg);
    // Nothing was assigned, so closing the sheet does not reload the page.
    EXPECT_EQ(page->state().generation(), 1);
}

TEST_F(ProjectsTest, ANewOrderOpensItsOwnPageAndBackReloadsTheParent) {
    const Project north = project("Север");
    ProjectScreen* page = openPage(north.id);
    click(find<QToolButton>("project-menu"));
    // A top-level project offers a new order. The order's own page, checked below, has just "edit"
    // and no new-order button, so orders are not nested further.
    EXPECT_EQ(menuValues(page), QStringList({"edit", "order"}));
    click(find<QPushButton>("new-order"));
    EXPECT_EQ(dialogTitle(), "Новый заказ");
    EXPECT_EQ(find<QLabel>("new-order-parent")->text(), "В проекте «Север»");
    EXPECT_EQ(nameCaption(), "Название заказа");
    EXPECT_EQ(find<QWidget>("project-parent"), nullptr);
    find<QLineEdit>("new-project-name")->setText("Заказ 5");
    click(find<QPushButton>("new-project-save"));

    // Saving opens the order's page on top of the project's, so a change of the top page marks the
    // end of the save.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack->top() != page; }, 10000));
    auto* orderPage = static_cast<ProjectScreen*>(stack->top());
    waitLoaded(orderPage);
    EXPECT_EQ(orderPage->findChild<ClampLabel*>("project-code")->text(), "Заказ");
    EXPECT_EQ(orderPage->findChild<ClampLabel*>("project-equipment")->text(), "Оборудование заказа");
    EXPECT_EQ(orderPage->findChild<QWidget*>("new-order"), nullptr);
    EXPECT_NE(orderPage->findChild<TapRow*>("project-parent-link"), nullptr);
    click(orderPage->findChild<QToolButton*>("project-menu"));
    EXPECT_EQ(menuValues(orderPage), QStringList({"edit"}));

    stack->back();
    waitLoaded(page, 2);
    const std::string orderId = orderPage ? page->state().orders().at(0).id : std::string();
    EXPECT_NE(page->findChild<TapRow*>("order-" + qs(orderId)), nullptr);
}

TEST_F(ProjectsTest, AnArchivedProjectKeepsItsOrdersButTakesNoEquipment) {
    const Project north = project("Север");
    const Project order = project("Заказ 5", "", north.id);
    const Device pump = device("Насос");
    // Assigned before the archiving, since an archived project refuses new devices.
    ops().assignToProject(pump.id, north.id);
    archive(north);
    ProjectScreen* page = openPage(north.id);
    EXPECT_TRUE(page->findChild<QWidget*>("project-archived")->isVisible());
    // The add button exists but is hidden, while the new-order button is not made at all, which is
    // why the two checks differ.
    EXPECT_FALSE(find<QPushButton>("add-to-project")->isVisible());
    EXPECT_EQ(page->findChild<QWidget*>("new-order"), nullptr);
    EXPECT_NE(page->findChild<TapRow*>("order-" + qs(order.id)), nullptr);
    EXPECT_TRUE(page->tree()->rectOf("tree-menu-" + qs(pump.id)).isEmpty());
    click(find<QToolButton>("project-menu"));
    EXPECT_EQ(menuValues(page), QStringList({"edit"}));
}

TEST_F(ProjectsTest, AMissingProjectSaysSoWithoutMenuOrButton) {
    // The id is in no record, yet the read still ends and counts as a load, so openPage does not
    // time out.
    ProjectScreen* page = openPage("no-such-project");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->state().loading(); }, 10000));
    EXPECT_EQ(find<QLabel>("project-not-found")->text(), "Проект не найден.");
    EXPECT_EQ(page->findChild<QLabel*>("page-title")->text(), "Проект");
    EXPECT_FALSE(find<QToolButton>("project-menu")->isVisible());
    EXPECT_FALSE(find<QPushButton>("add-to-project")->isVisible());
}

TEST_F(ProjectsTest, EditingAnOrderOfAnArchivedParentListsItLastAndTopLevelRenamesTheForm) {
    const Project alpha = project("Альфа");
    const Project north = project("Север", "С-1");
    const Project order = project("Заказ 5", "", north.id);
    archive(north);
    ProjectScreen* page = openPage(order.id);
    click(find<QToolButton>("project-menu"));
    pickMenu(page, "edit");
    // The dialog may not be there on the first tries, hence the null check; its list of parents
    // arrives later still.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() && dialog()->parentsLoaded(); }, 10000));
    EXPECT_EQ(dialogTitle(), "Править заказ");
    // Top level comes first, then the active projects, then the present parent, listed although it
    // is archived. Without that entry the form could not show where the order belongs, at index 2.
    // The order itself is not offered.
    EXPECT_EQ(parentChoices(), QStringList({"— (проект верхнего уровня)", "Альфа", "Север · С-1"}));
    EXPECT_EQ(find<QComboBox>("project-parent")->currentIndex(), 2);

    auto* box = find<QComboBox>("project-parent");
    box->setCurrentIndex(0);
    // Setting the index from code does not send activated, which Qt keeps for a choice made by the
    // user, so the test sends it.
    Q_EMIT box->activated(0);
    EXPECT_EQ(dialogTitle(), "Править проект");
    EXPECT_EQ(nameCaption(), "Название проекта");
    click(find<QPushButton>("new-project-save"));
    waitLoaded(page, 2);
    EXPECT_FALSE(page->state().isOrder());
    // The choice at index 0 is stored as no parent, and the order has become a top-level project.
    EXPECT_EQ(reg.projects().byId(order.id)->parentId, std::nullopt);
    (void)alpha;
}

TEST_F(ProjectsTest, AProjectWithOnlyArchivedOrdersCannotBecomeAnOrder) {
    const Project north = project("Север");
    // There is a project that could serve as parent, so the lock below is not due to an empty
    // choice.
    project("Юг");
    // An archived order still counts as an order, and a project that has orders cannot be placed
    // under another.
    archive(project("Старый", "", north.id));
    ProjectScreen* page = openPage(north.id);
    click(find<QToolButton>("project-menu"));
    pickMenu(page, "edit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() && dialog()->parentsLoaded(); }, 10000));
    EXPECT_NE(find<QLabel>("project-parent-locked"), nullptr);
    EXPECT_EQ(find<QComboBox>("project-parent"), nullptr);
}

TEST_F(ProjectsTest, ARefusedSaveKeepsTheFormAndAnUnchangedSaveStillCloses) {
    const Project north = project("Север", "С-1");
    project("Юг", "Ю-1");
    ProjectScreen* page = openPage(north.id);
    click(find<QToolButton>("project-menu"));
    pickMenu(page, "edit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog() && dialog()->parentsLoaded(); }, 10000));
    EXPECT_EQ(find<QLineEdit>("new-project-code")->text(), "С-1");
    EXPECT_TRUE(find<SwitchRow>("project-archived-switch")->isVisible());

    struct Case {
        const char* name;
        const char* code;
        const char* error;
    };
    // Both refusals run in one open dialog. The second shows that codes are compared without
    // regard to case: «ю-1» clashes with «Ю-1», and the message gives the stored spelling.
    for (const Case& c :
         {Case{"   ", "С-1", "Название не может быть пустым"},
          Case{"Север", "ю-1",
               "Шифр «Ю-1» уже у проекта «Юг». Откройте тот проект или укажите другой шифр"}}) {
        find<QLineEdit>("new-project-name")->setText(QString::fromUtf8(c.name));
        find<QLineEdit>("new-project-code")->setText(QString::fromUtf8(c.code));
        click(find<QPushButton>("new-project-save"));
        auto* error = find<QLabel>("new-project-error");
        // In the second pass the label may still show the first message. Waiting for the save to
        // end as well keeps the test from reading the old text.
        ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible() && !dialog()->busy(); }, 10000));
        EXPECT_EQ(error->text(), QString::fromUtf8(c.error));
        EXPECT_EQ(find<QLineEdit>("new-project-name")->text(), QString::fromUtf8(c.name));
    }
    // Back to the stored values: a save that changes nothing still closes the form and reloads the
    // page.
    find<QLineEdit>("new-project-name")->setText("Север");
    find<QLineEdit>("new-project-code")->setText("С-1");
    click(find<QPushButton>("new-project-save"));
    waitLoaded(page, 2);
    EXPECT_EQ(dialog(), nullptr);
}

// The list, a page with its tree, orders and the add-device sheet, switched to dark and back: nothing keeps a
// colour of the theme it left.
TEST_F(ProjectsTest, ASwitchOfThemeRestylesTheListAndThePage) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    const Project north = project("Север", "С-1");
    project("Заказ 5", "З-5", north.id);
    const Device rack = device("Стойка", "С-1");
    ops().install(device("Блок").id, rack.id, "1");
    ops().assignToProject(rack.id, north.id);
    // Opened first so that the list lies under the page in the same stack and is part of the
    // window that is checked.
    ProjectsScreen* list = openList();
    (void)list;
    auto* page = new ProjectScreen(reg, north.id, &sync, stack.get());
    stack->push(page);
    waitLoaded(page);
    clickTree(page, "tree-toggle-" + qs(rack.id));
    // Three rows: the header, the rack and the unit just opened inside it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->state().rows().size() == 3; }, 10000));
    click(find<QPushButton>("add-to-project"));
    test::settleWorker(reg);
    // The result is a text of what was found; an empty one means that no trace of the other theme
    // was left.
    const std::string traces = test::themeRoundTripTraces(stack->window(), *controller);
    EXPECT_TRUE(traces.empty()) << traces;
    // The controller is shared by the whole process, so the light theme is set again for the tests
    // that follow.
    controller->force(ThemeMode::light);
}

}  // namespace
}  // namespace norvane
