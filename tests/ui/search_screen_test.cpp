/*
 * Drives the search screen as a user would, through clicks, key presses and chips, against a real
 * database and a Register that reads on a worker thread. The fixture creates devices with
 * Operations, opens the screen in a PageStack and waits after each input until the answer has been
 * applied. Expectations are then read from the results model, the row rectangles and the screen's
 * state. Tests that depend on the order of reads hold the worker with a hook run before a search.
 * The last test needs no screen and checks which retired code explains a match.
 */
#include "ui/search/search_screen.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <future>

#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/database_fixture.h"
#include "support/stand_in_sync.h"
#include "theme_check.h"
#include "ui/card/device_card.h"
#include "ui/card/new_device_screen.h"
#include "ui/kit/chips.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/tap_row.h"
#include "ui/search/node_tree_view.h"
#include "ui/search/search_results.h"
#include "ui/shell/theme.h"
#include "worker_settle.h"

namespace norvane {
namespace {

class SearchScreenTest : public ::testing::Test {
  protected:
    // Set before any screen exists, since open() hands the address of sync to the screen's
    // constructor.
    SearchScreenTest() { sync.signedIn_ = true; }
    // The screen goes first; the register's worker then ends its queued reads before the database goes.
    ~SearchScreenTest() override { stack.reset(); }
    AppDatabase& db() { return fixture.db(); }
    // Writes straight to the database and does not tell the screen. A device made after open()
    // shows up only once something starts another search, such as new text or the end of a
    // synchronisation.
    Device device(const std::string& name, const std::string& code = {},
                  std::optional<std::string> type = std::nullopt) {
        return Operations(db()).createDevice(name, code, type, std::nullopt, ManufacturedDate());
    }

    // May be called more than once in a test: the new stack replaces the old one, and screen is
    // pointed at the new root straight after. Widget pointers kept from an earlier call must not
    // be used again. The default width of 1280 gives the table layout, which needs at least 900.
    void open(int width = 1280) {
        stack = std::make_unique<PageStack>();
        screen = new SearchScreen(reg, &sync, stack.get());
        stack->setRoot(screen);
        stack->resize(width, 800);
        stack->show();
        settle();
    }
    // Waits until the latest search has been applied and the replaced widgets are gone.
    void settle() {
        // A fatal assertion in a void helper leaves only that helper, so after a timeout the test
        // body still runs on and may report further failures that follow from this one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isLoading(); }, 10000));
        test::drainUi();
    }
    // Replaces the whole text in one step, so one change is seen however long the text is. Tests
    // that need a search per character send key presses instead. The field is looked up in the
    // screen itself, whatever page lies on top.
    void type(const QString& text) {
        auto* field = screen->findChild<QLineEdit*>("search");
        field->setText(text);
        settle();
    }
    // Looks in the top page first, so that a page opened over the screen wins over equal names
    // below it, and falls back to the whole window, where the sheets are. With no page on top the
    // search starts at the screen. The result is null when nothing has that name and type.
    template <class T = QWidget>
    T* find(const QString& key) {
        QWidget* root = stack->top() ? static_cast<QWidget*>(stack->top()) : screen;
        auto* found = root->findChild<T*>(key);
        if (!found) found = stack->window()->findChild<T*>(key);
        return found;
    }
    SearchResultsView* view() { return screen->results(); }
    // The cast is unchecked and relies on the view being given a SearchResultsModel and no proxy
    // in front of it.
    SearchResultsModel* model() { return static_cast<SearchResultsModel*>(view()->model()); }
    // The keys of the shown rows, footer left out, in their order.
    QStringList rowKeys() {
        QStringList keys;
        for (int row = 0; row < model()->rowCount(); ++row) {
            if (!model()->isFooter(row))
                keys << model()->index(row).data(SearchResultsModel::keyRole).toString();
        }
        return keys;
    }
    // Toggles such as "expand-…" are parts of a row and have no model row, so for them the
    // rectangle decides. Rows count as shown even when they are scrolled out of sight.
    bool shows(const QString& key) { return model()->rowOfKey(key) >= 0 || !view()->rectOf(key).isEmpty(); }
    // What the row of a key shows in the layout of the moment.
    SearchRowTexts textsOf(const QString& key) {
        const SearchRow* row = model()->rowAt(model()->rowOfKey(key));
        EXPECT_NE(row, nullptr) << key.toStdString();
        // A key without a row fails the test but still yields empty texts, so the comparison that
        // follows reports its own mismatch instead of reading through null.
        return row ? searchRowTexts(*row, screen->state().query(), view()->wide()) : SearchRowTexts{};
    }
    // Clicks the middle of the row, toggle or button of a key, scrolled into view first.
    void clickKey(const QString& key) {
        // A toggle is scrolled to by way of its row: "expand-" has 7 characters, so "expand-abc"
        // becomes "row-abc". The click itself still goes to the rectangle of the key passed in.
        const int row = model()->rowOfKey(key.startsWith("expand-") ? "row-" + key.mid(7) : key);
        ASSERT_GE(row, 0) << key.toStdString();
        view()->scrollTo(model()->index(row));
        QApplication::processEvents();
        // Taken after scrolling and after the pending events have run, because the rectangle is in
        // viewport coordinates and moves with the scroll position.
        const QRect rect = view()->rectOf(key);
        ASSERT_FALSE(rect.isEmpty()) << key.toStdString();
        QTest::mouseClick(view()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // Taps a row of the tree picker of the open location sheet.
    void pickNode(const QString& key) {
        auto* tree = stack->window()->findChild<NodeTreeView*>();
        ASSERT_NE(tree, nullptr);
        const QRect rect = tree->list()->rectOf(key);
        ASSERT_FALSE(rect.isEmpty()) << key.toStdString();
        QTest::mouseClick(tree->list()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(4, widget->height() / 2));
    }
    // Items count from 0. The action is triggered directly instead of being clicked, so the menu
    // has to be closed by hand before the screen is waited for.
    void pickMenu(const QString& chipKey, int item) {
        auto* chip = find<Chip>(chipKey);
        ASSERT_NE(chip, nullptr);
        chip->click();
        ASSERT_NE(chip->menu(), nullptr);
        chip->menu()->actions().at(item)->trigger();
        chip->menu()->close();
        settle();
    }

    // The order of these members matters. The register is built from the fixture's database, so
    // the fixture must be declared before it; members are destroyed in reverse, which lets the
    // database outlive the register.
    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    StandInSync sync;
    std::unique_ptr<PageStack> stack;
    // Not owned here: the screen lives as long as the stack whose root it is, and the pointer is
    // invalid once the stack is reset.
    SearchScreen* screen = nullptr;
};

TEST_F(SearchScreenTest, OnlyTheAnswerOfTheLatestTextShows) {
    device("Плата", "10.0001");
    device("Блок", "21.0005");
    open();
    ASSERT_EQ(rowKeys().size(), 2);

    // The hook blocks on this future while the test goes on typing, which works only because
    // searches run on another thread. A shared_future is used since it can be copied into the
    // hook. The flag is atomic because the worker writes it and the test reads it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> firstBegun = false;
    screen->setBeforeSearch([released, &firstBegun](const std::string& query) {
        if (query == "1") {
            firstBegun = true;
            released.wait();
        }
    });
    auto* field = find<QLineEdit>("search");
    QTest::keyClick(field, '1');
    // The read for "1" is held while "10" is typed; released, it is stopped and never shows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstBegun.load(); }, 5000));
    QTest::keyClick(field, '0');
    // Released only after the second key, so the answer for "1" is already out of date when its
    // read can go on. Releasing earlier could let that answer be applied in its own right and
    // prove nothing.
    release.set_value();
    settle();
    EXPECT_EQ(find<QLabel>("result-count")->text(), "Найдено: 1");
    EXPECT_EQ(rowKeys().size(), 1);
    EXPECT_FALSE(screen->isLoading());
}

TEST_F(SearchScreenTest, ShowMorePagesThroughTheRegisterAndNewInputsStartAtTheTop) {
    // Numbers run from 1000 to 1249, so the names have equal length and all of them contain
    // "Датчик 1", which the last part of the test relies on.
    for (int index = 0; index < 250; ++index) device("Датчик " + std::to_string(1000 + index));
    open();
    EXPECT_EQ(find<QLabel>("result-count")->text(), "Найдено: 250");
    EXPECT_EQ(screen->pendingCount(), 250);  // one creation waits per device
    EXPECT_EQ(screen->shownRows(), 100u);
    EXPECT_EQ(model()->index(model()->rowOfKey("show-more")).data().toString(), "Показано 100 из 250.");
    // The footer offers a page or what is left, whichever is smaller: 250 less 100 leaves 150, so
    // 100 are offered; after the next page 50 are left and 50 are offered.
    EXPECT_EQ(screen->state().moreCount(), 100);
    clickKey("show-more");
    settle();
    EXPECT_EQ(screen->shownRows(), 200u);
    EXPECT_EQ(screen->state().moreCount(), 50);
    // The page added below the rows already seen keeps the place in the list.
    view()->verticalScrollBar()->setValue(view()->verticalScrollBar()->maximum());
    // The place is recorded at the bottom and must not be 0, or a jump to the top would pass the
    // comparison below unnoticed.
    const int scrolled = view()->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    clickKey("show-more");
    settle();
    EXPECT_EQ(screen->shownRows(), 250u);
    EXPECT_FALSE(shows("show-more"));
    EXPECT_EQ(view()->verticalScrollBar()->value(), scrolled);

    // Choosing the chosen placement again is a new filter: back to one page, at the top.
    pickMenu("filter-placement", 0);
    EXPECT_EQ(screen->shownRows(), 100u);
    EXPECT_EQ(view()->verticalScrollBar()->value(), 0);

    // A smaller page takes effect at once, and the footer offers that many more.
    view()->verticalScrollBar()->setValue(view()->verticalScrollBar()->maximum());
    auto* pageSize = find<QComboBox>("page-size");
    pageSize->setFocus();
    // Up selects the entry before the current 100, which is 50. The key goes to the combo box so
    // that the change arrives the way a user makes it.
    QTest::keyClick(pageSize, Qt::Key_Up);
    settle();
    EXPECT_EQ(pageSize->currentText(), "50");
    EXPECT_EQ(screen->shownRows(), 50u);
    EXPECT_EQ(view()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(screen->state().shownText(), "Показано 50 из 250.");
    EXPECT_EQ(screen->state().moreCount(), 50);

    // A new text, and the cleared text, show their first rows.
    for (const char* text : {"Датчик 1", ""}) {
        SCOPED_TRACE(text);
        // Each round starts at the bottom, so a value of 0 afterwards shows that the new text
        // moved the list. "Датчик 1" still matches all 250 devices, so the list does not reach the
        // top merely by getting short.
        view()->verticalScrollBar()->setValue(view()->verticalScrollBar()->maximum());
        type(text);
        EXPECT_EQ(view()->verticalScrollBar()->value(), 0);
    }
}

TEST_F(SearchScreenTest, CompositionStaysOpenWithFreshChildrenAfterASynchronisation) {
    Device rack = device("Стойка", "50.0001");
    std::vector<Device> cells;
    for (int index = 1; index <= 3; ++index) {
        cells.push_back(device("Ячейка " + std::to_string(index)));
        Operations(db()).install(cells.back().id, rack.id, "A" + std::to_string(index));
    }
    open();
    // Keys are built from ids: a top-level row is "row-" and the device id, its toggle "expand-"
    // and the same id, and a child row adds "/" and the child's id to the key of its parent.
    QString rackRow = "row-" + QString::fromStdString(rack.id);
    EXPECT_EQ(textsOf(rackRow).inside, std::optional<QString>("3"));
    QString expand = "expand-" + QString::fromStdString(rack.id);
    ASSERT_TRUE(shows(expand));
    auto tipAt = [&](const QString& key) { return view()->toolTipAt(view()->rectOf(key).center()); };
    EXPECT_EQ(tipAt(expand), "Показать состав");
    clickKey(expand);
    // Four devices are results of their own, the rack and three cells, and the open rack adds its
    // three cells again as children: 4 + 3 = 7. Once the fourth cell exists there are 5 results,
    // and 9 rows with the rack open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().size() == 3 + 4; }, 5000));
    EXPECT_EQ(tipAt(expand), "Свернуть состав");
    // Every device here waits for the server: its row carries the mark with its own tip, in both layouts.
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide);
        view()->setWide(wide);
        QApplication::processEvents();
        const QRect row = view()->rectOf(rackRow);
        QStringList tips;
        // The mark sits at different places in the two layouts, so the upper 40 pixels of the row
        // are scanned in steps of 2 by 4 and the distinct tips collected, instead of fixing a
        // position here.
        for (int x = row.left(); x <= row.right(); x += 2) {
            for (int y = row.top(); y < row.top() + 40; y += 4) {
                const QString tip = view()->toolTipAt(QPoint(x, y));
                if (!tips.contains(tip)) tips << tip;
            }
        }
        EXPECT_TRUE(tips.contains("Ждёт отправки на сервер")) << tips.join(" | ").toStdString();
        EXPECT_TRUE(tips.contains("Стойка 50.0001")) << tips.join(" | ").toStdString();
    }
    // textsOf() follows the layout of the view, so the table is put back before the child's texts
    // are compared.
    view()->setWide(true);
    QString childKey = rackRow + "/" + QString::fromStdString(cells[0].id);
    EXPECT_TRUE(rowKeys().contains(childKey));
    EXPECT_EQ(textsOf(childKey).slot, std::optional<QString>("позиция A1"));

    // Another child arrives while the composition is open; a search with the same inputs shows it.
    Device fourth = device("Ячейка 4");
    Operations(db()).install(fourth.id, rack.id, "A4");
    sync.setBusy(true);
    EXPECT_FALSE(screen->isLoading());  // a run that starts does nothing
    sync.setBusy(false);
    settle();
    EXPECT_TRUE(rowKeys().contains(rackRow + "/" + QString::fromStdString(fourth.id)));
    EXPECT_TRUE(screen->state().isExpanded(rack.id));

    // Choosing the placement already chosen closes it, as any filter change does.
    pickMenu("filter-placement", 0);
    EXPECT_EQ(rowKeys().size(), 5);
    EXPECT_FALSE(rowKeys().contains(childKey));
    clickKey(expand);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().size() == 5 + 4; }, 5000));
    // A click on the toggle of an open composition closes it without opening the card.
    QString opened;
    // Connected just before the toggle is clicked, so an empty string afterwards means that click
    // activated no device. The click on the row below shows that the same connection does report
    // one.
    QObject::connect(screen, &SearchScreen::deviceActivated, [&](const QString& id) { opened = id; });
    clickKey(expand);
    EXPECT_EQ(rowKeys().size(), 5);
    EXPECT_TRUE(opened.isEmpty());
    clickKey(rackRow);
    EXPECT_EQ(opened, QString::fromStdString(rack.id));
    // Item 3 keeps the devices that hold others. The four cells are empty inside, so the rack is
    // the one row left.
    pickMenu("filter-placement", 3);
    EXPECT_EQ(rowKeys(), QStringList{rackRow});
}

TEST_F(SearchScreenTest, CompositionOpenedWhileASearchRunsKeepsTheFactsOfItsChildren) {
    Device rack = device("Стойка", "51.0001");
    Device cell = device("Ячейка", "51.0002");
    Operations(db()).install(cell.id, rack.id, "B1");
    Device inner = device("Плата", "51.0003");
    // A third level, needed so that the cell itself has contents; without it the cell would have
    // no toggle to check at the end.
    Operations(db()).install(inner.id, cell.id, std::nullopt);
    open();
    type("Стойка");  // the children are no results of their own

    // The end of a synchronisation runs the search again; its answer is held while the user opens the rack.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held = false;
    // Installed after the first searches have settled, so the one it holds is the search started
    // by the synchronisation. It does not look at the text; once the promise is set, the future
    // stays ready and later searches pass straight through.
    screen->setBeforeSearch([released, &held](const std::string&) {
        held = true;
        released.wait();
    });
    sync.setBusy(true);
    sync.setBusy(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 5000));
    clickKey("expand-" + QString::fromStdString(rack.id));
    QString childRow = "row-" + QString::fromStdString(rack.id) + "/" + QString::fromStdString(cell.id);
    // The composition's read waits behind the held search on the one worker.
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().contains(childRow); }, 5000));
    // The child's row is checked again after this wait, because an answer applied after the
    // composition opened could otherwise remove the row or its facts.
    settle();

    // The child still shows where it stands and that it holds a device of its own.
    ASSERT_TRUE(rowKeys().contains(childRow));
    EXPECT_TRUE(textsOf(childRow).path.has_value());
    // Dropping the 4 characters of "row-" leaves the rack and cell ids joined by a slash, which
    // gives the toggle key of a nested row.
    EXPECT_TRUE(shows("expand-" + childRow.mid(4)));
}

TEST_F(SearchScreenTest, ArchiveAndResetAreIndependentAndNoChipMovesUnderThePointer) {
    Device kept = device("Щит", "30.0001");
    Device old = device("Щит старый", "30.0002");
    Operations(db()).archiveDevice(old.id);
    // Gives the kept device contents, so the placement filter used below has exactly one match
    // among the devices not archived.
    Operations(db()).install(device("Реле", "30.0003").id, kept.id, std::nullopt);
    open();
    // Left edges in screen coordinates, in the order archived, type, placement, location. The
    // placement chip takes a longer text below, so the location chip after it may move; that is
    // why index 3 is not compared at first.
    auto positions = [&] {
        std::vector<int> lefts;
        for (const char* key : {"filter-archived", "filter-type", "filter-placement", "filter-location"})
            lefts.push_back(find<Chip>(key)->mapTo(screen, QPoint(0, 0)).x());
        return lefts;
    };
    const std::vector<int> before = positions();
    pickMenu("filter-placement", 3);  // "Есть состав внутри"
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(kept.id)});
    EXPECT_TRUE(find<Chip>("filter-placement")->text() == "Есть состав внутри");
    // "Сбросить" has come, and the chips before the changed one stand where they stood.
    ASSERT_NE(find<Chip>("filter-reset"), nullptr);
    EXPECT_EQ(positions()[0], before[0]);
    EXPECT_EQ(positions()[1], before[1]);
    EXPECT_EQ(positions()[2], before[2]);

    // Measured anew, since the placement text and the reset chip have already changed the row.
    // From here all four edges must hold, the location chip's too.
    const std::vector<int> unchecked = positions();
    find<Chip>("filter-archived")->click();
    settle();
    // The check mark widens no chip.
    EXPECT_EQ(positions(), unchecked);
    EXPECT_TRUE(screen->archived());
    EXPECT_EQ(screen->filter().placement, PlacementFilter::assembly);
    // The archive and the placement filter now apply together, and the archived device holds
    // nothing. The reset that follows clears the placement but leaves the archive chosen, which
    // brings the archived device back.
    EXPECT_EQ(find<QLabel>("empty-message")->text(),
              "Ничего не найдено с выбранными фильтрами. Поиск по тексту идёт по всем карточкам: сбросьте "
              "фильтры.");

    find<Chip>("filter-reset")->click();
    settle();
    EXPECT_TRUE(screen->archived());
    EXPECT_TRUE(screen->filter().isEmpty());
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(old.id)});
    EXPECT_EQ(find<Chip>("filter-reset"), nullptr);
}

TEST_F(SearchScreenTest, TypeSheetPicksNoTypeAndLocationSheetSetsNodeOrProject) {
    db().deviceTypes().insert(DeviceTypesCompanion::insert("t1", "Ячейка"));
    // One device has both a type and a project and the other has neither, so every filter chosen
    // below leaves exactly one of them.
    Device typed = device("Ячейка 1", "40.0001", "t1");
    Device bare = device("Кабель", "40.0002");
    Project project = Operations(db()).createProject({"Реконструкция", "", "", std::nullopt});
    Operations(db()).assignToProject(typed.id, project.id);
    open();

    find<Chip>("filter-type")->click();
    // The type rows come from a read that ends later than the click, so the test waits for a named
    // type before it taps the entry for no type.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<TapRow>("type-Ячейка") != nullptr; }, 5000));
    click(find<TapRow>("type-none"));
    settle();
    EXPECT_TRUE(screen->filter().noType);
    EXPECT_EQ(find<Chip>("filter-type")->text(), "Без типа");
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(bare.id)});
    auto* typeChip = find<Chip>("filter-type");
    // A click 12 pixels from the right edge clears the chip's filter instead of opening its sheet;
    // a click through the widget's click() could not tell the two areas apart.
    QTest::mouseClick(typeChip, Qt::LeftButton, {}, QPoint(typeChip->width() - 12, typeChip->height() / 2));
    settle();
    EXPECT_FALSE(screen->filter().noType);
    EXPECT_EQ(rowKeys().size(), 2);

    find<Chip>("filter-location")->click();
    QString projectKey = "node-project-" + QString::fromStdString(project.id);
    // Looked up anew at each call, since the sheet is opened twice here and its tree is not there
    // until the sheet has been built.
    auto tree = [&] { return stack->window()->findChild<NodeTreeView*>(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree() && tree()->keys().contains(projectKey); }, 5000));
    EXPECT_EQ(tree()->countText("node-count-outside-"), "1");
    EXPECT_EQ(tree()->countText("node-count-project-" + QString::fromStdString(project.id)), "1");
    pickNode(projectKey);
    settle();
    ASSERT_TRUE(screen->filter().node.has_value());
    EXPECT_EQ(screen->filter().node->id, project.id);
    EXPECT_EQ(screen->filter().project, ProjectFilter::any);
    EXPECT_EQ(find<Chip>("filter-location")->text(), "Реконструкция");
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(typed.id)});

    find<Chip>("filter-location")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tree() && tree()->keys().contains("node-outside-"); }, 5000));
    pickNode("node-outside-");
    settle();
    // A node and the choice outside projects exclude each other: the second pick drops the node
    // set by the first and sets noProject, while a picked node left the project filter at any.
    EXPECT_FALSE(screen->filter().node.has_value());
    EXPECT_EQ(screen->filter().project, ProjectFilter::noProject);
    EXPECT_EQ(find<Chip>("filter-location")->text(), "Вне проектов");
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(bare.id)});
}

TEST_F(SearchScreenTest, EmptyResultCreatesOrFindsTheDevice) {
    open();
    EXPECT_EQ(find<QLabel>("empty-message")->text(), "Локальная база пуста — загрузите выгрузку сервера.");
    EXPECT_FALSE(find<QPushButton>("create-from-query")->isVisibleTo(screen));
    Device existing = device("Плата сопряжения", "12.0239");
    // The primary code is now 12.0240, so the match found later for 12.0239 can come only from the
    // code the device had before.
    Operations(db()).changePrimaryCode(existing.id, "12.0240");

    type("нет такого");
    EXPECT_EQ(find<QLabel>("empty-message")->text(), "Ничего не найдено по запросу «нет такого».");
    EXPECT_TRUE(find<QPushButton>("create-from-query")->isVisibleTo(screen));
    type("12.0239x");
    find<QPushButton>("create-from-query")->click();
    auto* page = dynamic_cast<NewDeviceScreen*>(stack->top());
    ASSERT_NE(page, nullptr);
    auto* code = page->findChild<QLineEdit*>("new-code");
    EXPECT_EQ(code->text(), "12.0239x");
    EXPECT_EQ(page->findChild<QWidget*>("new-matches")->isVisibleTo(page), false);
    // Turns "12.0239x", which matches nothing, into "12.0239". The matches are then read in the
    // background, hence the wait for the button.
    QTest::keyClick(code, Qt::Key_Backspace);
    QString matchKey = "new-match-" + QString::fromStdString(existing.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<QPushButton*>(matchKey) != nullptr; }, 5000));
    EXPECT_TRUE(page->findChild<QWidget*>("new-matches")->isVisibleTo(page));

    page->findChild<QPushButton*>(matchKey)->click();
    // The chosen card opens in place of the page.
    auto* card = dynamic_cast<DeviceCard*>(stack->top());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->state().deviceId(), existing.id);
    // The root is not counted, so 1 means the card took the place of the new-device page; 2 would
    // mean it was pushed on top of it.
    EXPECT_EQ(stack->depth(), 1);
    settle();
    EXPECT_EQ(DeviceQueries(db()).search("", 10).size(), 1u);  // nothing was created
}

TEST_F(SearchScreenTest, AFailedReadShowsItsMessageAndRetriesOnRequest) {
    device("Плата сопряжения", "12.0239");
    // Renaming the table before the screen opens makes its very first read fail, while the row
    // stays stored for the retry to find.
    db().execute("ALTER TABLE devices RENAME TO devices_away");
    open();
    auto* retry = find<QPushButton>("state-retry");
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isVisibleTo(screen));
    const QString shown = find<QLabel>("state-failure-text")->text();
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.startsWith("Поиск не выполнен: ")) << shown.toStdString();
    // The database's own error text must not reach the user; it goes into the failure output here
    // only if the check fails.
    EXPECT_FALSE(shown.contains("no such table")) << shown.toStdString();
    // The body says it; no dialog repeats it.
    for (QWidget* top : QApplication::allWidgets()) EXPECT_NE(top->objectName(), "failure-dialog");

    db().execute("ALTER TABLE devices_away RENAME TO devices");
    retry->click();
    settle();
    EXPECT_EQ(rowKeys().size(), 1);
    EXPECT_FALSE(retry->isVisibleTo(screen));
}

TEST_F(SearchScreenTest, TheWidthChoosesTableOrTilesWithoutANewSearch) {
    Device loose = device("Реле", "70.0001");
    Device limited = device("Шкаф", "70.0002");
    Operations(db()).addEntry(limited.id, newUuid(), false, QuickEntryKind::test, std::string("limited"),
                              "Проверка после ремонта");
    // 900 is the narrowest width that still gives the table; one pixel less, below, gives tiles.
    open(900);
    EXPECT_TRUE(view()->wide());
    EXPECT_TRUE(find<QWidget>("table-header")->isVisibleTo(screen));
    const QString looseKey = "row-" + QString::fromStdString(loose.id);
    const QString limitedKey = "row-" + QString::fromStdString(limited.id);
    EXPECT_EQ(textsOf(looseKey).path, std::nullopt);  // drawn as "—"
    // The table names every status in full, the unknown one too.
    EXPECT_EQ(textsOf(looseKey).status, "состояние не определено");
    EXPECT_EQ(textsOf(limitedKey).status, "работоспособно с ограничениями");
    // Counts applied answers from here on. It must still be 0 after the resize, which shows that
    // the new layout was drawn from the rows already loaded.
    int applied = 0;
    QObject::connect(screen, &SearchScreen::applied, [&] { ++applied; });
    stack->resize(899, 800);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->wide(); }, 5000));
    EXPECT_FALSE(find<QWidget>("table-header")->isVisibleTo(screen));
    EXPECT_EQ(textsOf(looseKey).place, "нигде не установлена");
    EXPECT_TRUE(textsOf(looseKey).placeMuted);
    // A tile leaves the unknown status out and shortens the limited one.
    EXPECT_EQ(textsOf(looseKey).status, "");
    EXPECT_EQ(textsOf(limitedKey).status, "с ограничениями");
    EXPECT_EQ(applied, 0);
}

TEST_F(SearchScreenTest, HeaderCellsStandOverTheRowCellsWithTheScrollBarShown) {
    // Sixty rows overflow the 800 pixel high window, so the vertical scroll bar appears and takes
    // width from the viewport. Without it the header and the rows could line up by chance.
    for (int index = 0; index < 60; ++index)
        device("Датчик " + std::to_string(1000 + index), "80." + std::to_string(1000 + index));
    open(1280);
    ASSERT_TRUE(view()->verticalScrollBar()->isVisible());
    SearchTableHeader* header = view()->header();
    const QRect firstRow = view()->visualRect(model()->index(0));
    const std::array<QRect, 8> cells = SearchRowGeometry::tableCells(firstRow);
    // The header and the viewport measure from their own left edges. The difference between those
    // edges, taken in screen coordinates, is added to header positions before they are compared
    // with cells.
    const int headerOffset =
        header->mapTo(screen, QPoint(0, 0)).x() - view()->viewport()->mapTo(screen, QPoint(0, 0)).x();
    for (int column = 1; column < 8; ++column) {
        SCOPED_TRACE(column);
        EXPECT_EQ(header->textRect(column).left() + headerOffset, cells[std::size_t(column)].left());
        EXPECT_EQ(header->textRect(column).width(), cells[std::size_t(column)].width());
    }
    // "Название" begins where the names begin, after the expand control of a top-level row.
    const QRect toggle = SearchRowGeometry::toggle(firstRow, 0, true);
    // QRect::right() is the last pixel inside the rectangle, so 1 is added to get past it, then a
    // gap of 4. A toggle at 8 with width 24 has right() 31, and the text begins at 36.
    EXPECT_EQ(header->textRect(0).left() + headerOffset, toggle.right() + 1 + 4);
}

TEST_F(SearchScreenTest, TileChildrenStandRightOfTheirParent) {
    Device rack = device("Стойка", "52.0001");
    Device cell = device("Ячейка", "52.0002");
    Operations(db()).install(cell.id, rack.id, "C1");
    open(700);
    ASSERT_FALSE(view()->wide());
    clickKey("expand-" + QString::fromStdString(rack.id));
    const QString childKey = "row-" + QString::fromStdString(rack.id) + "/" + QString::fromStdString(cell.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().contains(childKey); }, 5000));
    // Both geometries are computed from the same tile rectangles; the view itself is not switched.
    // Levels 0 and 1 are the rack and its child.
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        const QRect parentRow = view()->rectOf("row-" + QString::fromStdString(rack.id));
        const QRect childRow = view()->rectOf(childKey);
        EXPECT_GT(SearchRowGeometry::toggle(childRow, 1, wide).left(),
                  SearchRowGeometry::toggle(parentRow, 0, wide).left());
    }
}

TEST_F(SearchScreenTest, ASwitchOfThemeRestylesEveryScreenShown) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    Device rack = device("Стойка", "53.0001");
    Device cell = device("Ячейка", "53.0002");
    Operations(db()).install(cell.id, rack.id, "D1");
    Project project = Operations(db()).createProject({"Реконструкция", "", "", std::nullopt});
    Operations(db()).assignToProject(rack.id, project.id);
    // One case: the window width to open the screen with, then the steps that bring up the state
    // to check. The steps use the screen opened just before, so they must not be run ahead of it.
    struct Shown {
        const char* what;
        int width;
        std::function<void()> open;
    };
    const std::vector<Shown> screens = {
        {"the table with an open composition", 1280,
         [&] {
             clickKey("expand-" + QString::fromStdString(rack.id));
             // Two results, the rack and the cell, plus the cell again as the rack's child.
             EXPECT_TRUE(QTest::qWaitFor([&] { return rowKeys().size() == 3; }, 5000));
         }},
        {"tiles", 700, [] {}},
        {"the location sheet", 1280,
         [&] {
             find<Chip>("filter-location")->click();
             EXPECT_TRUE(QTest::qWaitFor(
                 [&] { return stack->window()->findChild<NodeTreeView*>() != nullptr; }, 5000));
         }},
        {"the type sheet", 1280, [&] { find<Chip>("filter-type")->click(); }},
        {"the new-device page", 1280,
         [&] {
             type("нет такого");
             find<QPushButton>("create-from-query")->click();
         }},
    };
    for (const Shown& shown : screens) {
        SCOPED_TRACE(shown.what);
        // Every case starts from the light theme and a fresh screen, so nothing left by the case
        // before can count as a trace of this one.
        controller->force(ThemeMode::light);
        open(shown.width);
        shown.open();
        settle();
        const std::string traces = test::themeRoundTripTraces(stack->window(), *controller);
        EXPECT_TRUE(traces.empty()) << traces;
    }
    // The controller is shared through instance() and outlives this test, so the forced theme is
    // put back to light for the tests that run after it.
    controller->force(ThemeMode::light);
}

TEST(MatchedRetiredCodeTest, OnlyARetiredCodeExplainsTheMatch) {
    auto identifier = [](const char* code, const char* kind, bool retired) {
        DeviceIdentifier row;
        row.codeOriginal = code;
        row.codeNormalized = normalizeCode(code);
        row.kind = kind;
        row.isSuperseded = retired;
        return row;
    };
    DeviceSummary summary;
    summary.identifiers = {identifier("10.0007", "code", false), identifier("SN-77", "serial_number", false),
                           identifier("9.55a", "code", true), identifier("9.55b", "code", true)};
    struct Case {
        const char* query;
        std::optional<std::string> expected;
    };
    // Of several retired codes that match, the first in the list is given: "9.55" fits both and
    // yields 9.55a. Outer spaces and case do not count, so " 9.55B " yields 9.55b. "0007" and
    // "sn-7" occur only in codes still in use, and blank or unrelated text explains nothing.
    for (const Case& c : std::vector<Case>{{"9.55", "9.55a"},
                                           {" 9.55B ", "9.55b"},
                                           {"0007", std::nullopt},
                                           {"sn-7", std::nullopt},
                                           {"   ", std::nullopt},
                                           {"плата", std::nullopt}}) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(matchedRetiredCode(summary, c.query), c.expected);
    }
}

}  // namespace
}  // namespace norvane
