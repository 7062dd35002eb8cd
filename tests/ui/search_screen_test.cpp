#include "ui/search_screen.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <atomic>
#include <future>

#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/database_fixture.h"
#include "sync/sync_status.h"
#include "ui/kit/chips.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/tap_row.h"
#include "ui/new_device_screen.h"

namespace norvane {
namespace {

// The synchronisation state as a controller would report it; the test moves the busy flag.
class StandInSync : public SyncStatus {
  public:
    bool signedIn() const override { return true; }
    bool busy() const override { return busy_; }
    std::optional<std::string> serverUrl() const override { return std::nullopt; }
    std::optional<std::string> userName() const override { return std::nullopt; }
    std::optional<Instant> lastSyncAt() const override { return std::nullopt; }
    std::optional<std::string> lastResult() const override { return std::nullopt; }
    bool lastOk() const override { return true; }
    bool isBound() const override { return false; }
    bool syncNow() override { return false; }
    void setBusy(bool busy) {
        busy_ = busy;
        Q_EMIT changed();
    }

  private:
    bool busy_ = false;
};

class SearchScreenTest : public ::testing::Test {
  protected:
    // A screen's work may still run on the pool when a test ends; the database must outlive it.
    ~SearchScreenTest() override {
        stack.reset();
        QThreadPool::globalInstance()->waitForDone();
    }
    AppDatabase& db() { return fixture.db(); }
    Device device(const std::string& name, const std::string& code = {},
                  std::optional<std::string> type = std::nullopt) {
        return Operations(db()).createDevice(name, code, type, std::nullopt, ManufacturedDate());
    }

    void open(int width = 1280) {
        stack = std::make_unique<PageStack>();
        screen = new SearchScreen(db(), nullptr, &sync);
        stack->setRoot(screen);
        stack->resize(width, 800);
        stack->show();
        settle();
    }
    // Waits until the latest search has been applied and the replaced widgets are gone.
    void settle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->isLoading(); }, 10000));
        QTest::qWait(20);
    }
    void type(const QString& text) {
        auto* field = screen->findChild<QLineEdit*>("search");
        field->setText(text);
        settle();
    }
    template <class T = QWidget>
    T* find(const QString& key) {
        QWidget* root = stack->top() ? static_cast<QWidget*>(stack->top()) : screen;
        auto* found = root->findChild<T*>(key);
        if (!found) found = stack->window()->findChild<T*>(key);
        return found;
    }
    // The texts a row or strip shows, in the order of its widgets.
    static QStringList textsOf(QWidget* widget) {
        QStringList texts;
        if (!widget) return texts;
        for (auto* part : widget->findChildren<QWidget*>()) {
            if (auto* label = qobject_cast<QLabel*>(part)) {
                if (!label->text().isEmpty()) texts << label->text();
            } else if (!part->accessibleName().isEmpty()) {
                texts << part->accessibleName();
            }
        }
        return texts;
    }
    QStringList rowKeys() {
        QStringList keys;
        for (auto* row : screen->findChildren<TapRow*>()) {
            if (row->objectName().startsWith("row-") && row->isVisibleTo(screen)) keys << row->objectName();
        }
        return keys;
    }
    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(4, widget->height() / 2));
    }
    void pickMenu(const QString& chipKey, int item) {
        auto* chip = find<Chip>(chipKey);
        ASSERT_NE(chip, nullptr);
        chip->click();
        ASSERT_NE(chip->menu(), nullptr);
        chip->menu()->actions().at(item)->trigger();
        chip->menu()->close();
        settle();
    }

    test::DatabaseFixture fixture;
    StandInSync sync;
    std::unique_ptr<PageStack> stack;
    SearchScreen* screen = nullptr;
};

TEST_F(SearchScreenTest, OnlyTheAnswerOfTheLatestTextShows) {
    device("Плата", "10.0001");
    device("Блок", "21.0005");
    open();
    ASSERT_EQ(rowKeys().size(), 2);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> firstBegun = false;
    std::atomic<bool> firstDone = false;
    screen->setBeforeSearch([released, &firstBegun, &firstDone](const std::string& query) {
        if (query == "1") {
            firstBegun = true;
            released.wait();
            firstDone = true;
        }
    });
    auto* field = find<QLineEdit>("search");
    QTest::keyClick(field, '1');
    // The answer for "1" is held back while it is being read; "10" is typed meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstBegun.load(); }, 5000));
    QTest::keyClick(field, '0');
    settle();
    EXPECT_EQ(find<QLabel>("result-count")->text(), "Найдено: 1");
    EXPECT_EQ(rowKeys().size(), 1);
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstDone.load(); }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(find<QLabel>("result-count")->text(), "Найдено: 1");
    EXPECT_EQ(rowKeys().size(), 1);
    EXPECT_FALSE(screen->isLoading());
}

TEST_F(SearchScreenTest, ShowMorePagesThroughTheRegister) {
    for (int index = 0; index < 250; ++index) device("Датчик " + std::to_string(1000 + index));
    open();
    EXPECT_EQ(find<QLabel>("result-count")->text(), "Найдено: 250");
    EXPECT_EQ(screen->pendingCount(), 250);  // one creation waits per device
    EXPECT_EQ(screen->shownRows(), 100u);
    EXPECT_EQ(find<QLabel>("shown-count")->text(), "Показано 100 из 250.");
    EXPECT_EQ(find<QPushButton>("show-more")->text(), "Показать ещё 100");
    find<QPushButton>("show-more")->click();
    settle();
    EXPECT_EQ(screen->shownRows(), 200u);
    EXPECT_EQ(find<QPushButton>("show-more")->text(), "Показать ещё 50");
    find<QPushButton>("show-more")->click();
    settle();
    EXPECT_EQ(screen->shownRows(), 250u);
    EXPECT_EQ(find<QPushButton>("show-more"), nullptr);

    // Choosing the chosen placement again is a new filter: back to one page.
    pickMenu("filter-placement", 0);
    EXPECT_EQ(screen->shownRows(), 100u);

    // A smaller page takes effect at once, and the footer offers that many more.
    auto* pageSize = find<QComboBox>("page-size");
    pageSize->setFocus();
    QTest::keyClick(pageSize, Qt::Key_Up);
    settle();
    EXPECT_EQ(pageSize->currentText(), "50");
    EXPECT_EQ(screen->shownRows(), 50u);
    EXPECT_EQ(find<QLabel>("shown-count")->text(), "Показано 50 из 250.");
    EXPECT_EQ(find<QPushButton>("show-more")->text(), "Показать ещё 50");
}

TEST_F(SearchScreenTest, CompositionStaysOpenWithFreshChildrenAfterASynchronisation) {
    Device rack = device("Стойка", "50.0001");
    std::vector<Device> cells;
    for (int index = 1; index <= 3; ++index) {
        cells.push_back(device("Ячейка " + std::to_string(index)));
        Operations(db()).install(cells.back().id, rack.id, "A" + std::to_string(index));
    }
    open();
    QString rackRow = "row-" + QString::fromStdString(rack.id);
    EXPECT_EQ(find<QWidget>(rackRow)->findChild<QWidget*>("row-inside")->accessibleName(), "3");
    auto* expand = find<QToolButton>("expand-" + QString::fromStdString(rack.id));
    ASSERT_NE(expand, nullptr);
    EXPECT_EQ(expand->toolTip(), "Показать состав");
    expand->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().size() == 3 + 4; }, 5000));
    QString childKey = rackRow + "/" + QString::fromStdString(cells[0].id);
    EXPECT_TRUE(rowKeys().contains(childKey));
    EXPECT_TRUE(textsOf(find<QWidget>(childKey)).contains("позиция A1"));

    // Another child arrives while the composition is open; a search with the same inputs shows it.
    Device fourth = device("Ячейка 4");
    Operations(db()).install(fourth.id, rack.id, "A4");
    sync.setBusy(true);
    QTest::qWait(50);
    EXPECT_FALSE(screen->isLoading());  // a run that starts does nothing
    sync.setBusy(false);
    settle();
    EXPECT_TRUE(rowKeys().contains(rackRow + "/" + QString::fromStdString(fourth.id)));
    EXPECT_EQ(find<QToolButton>("expand-" + QString::fromStdString(rack.id))->toolTip(), "Свернуть состав");

    // Choosing the placement already chosen closes it, as any filter change does.
    pickMenu("filter-placement", 0);
    EXPECT_EQ(rowKeys().size(), 5);
    EXPECT_FALSE(rowKeys().contains(childKey));
    EXPECT_EQ(find<QToolButton>("expand-" + QString::fromStdString(rack.id))->toolTip(), "Показать состав");
    find<QToolButton>("expand-" + QString::fromStdString(rack.id))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().size() == 5 + 4; }, 5000));
    pickMenu("filter-placement", 3);
    EXPECT_EQ(rowKeys(), QStringList{rackRow});
}

TEST_F(SearchScreenTest, CompositionOpenedWhileASearchRunsKeepsTheFactsOfItsChildren) {
    Device rack = device("Стойка", "51.0001");
    Device cell = device("Ячейка", "51.0002");
    Operations(db()).install(cell.id, rack.id, "B1");
    Device inner = device("Плата", "51.0003");
    Operations(db()).install(inner.id, cell.id, std::nullopt);
    open();
    type("Стойка");  // the children are no results of their own
    QString cellPath = "row-path-" + QString::fromStdString(cell.id);

    // The end of a synchronisation runs the search again; its answer is held while the user opens the rack.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held = false;
    screen->setBeforeSearch([released, &held](const std::string&) {
        held = true;
        released.wait();
    });
    sync.setBusy(true);
    sync.setBusy(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 5000));
    find<QToolButton>("expand-" + QString::fromStdString(rack.id))->click();
    QString childRow = "row-" + QString::fromStdString(rack.id) + "/" + QString::fromStdString(cell.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowKeys().contains(childRow); }, 5000));
    auto childPlace = [&] {
        for (auto* widget : find<QWidget>(childRow)->findChildren<QWidget*>(cellPath))
            return widget->accessibleName();
        return QString();
    };
    EXPECT_NE(childPlace(), "—");
    release.set_value();
    settle();

    // The child still shows where it stands and that it holds a device of its own.
    ASSERT_TRUE(rowKeys().contains(childRow));
    EXPECT_NE(childPlace(), "—");
    EXPECT_NE(find<QToolButton>("expand-" + childRow.mid(4)), nullptr);
}

TEST_F(SearchScreenTest, ArchiveAndResetAreIndependent) {
    Device kept = device("Щит", "30.0001");
    Device old = device("Щит старый", "30.0002");
    Operations(db()).archiveDevice(old.id);
    Operations(db()).install(device("Реле", "30.0003").id, kept.id, std::nullopt);
    open();
    pickMenu("filter-placement", 3);  // "Есть состав внутри"
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(kept.id)});
    EXPECT_TRUE(find<Chip>("filter-placement")->text() == "Есть состав внутри");

    find<Chip>("filter-archived")->click();
    settle();
    EXPECT_TRUE(screen->archived());
    EXPECT_EQ(screen->filter().placement, PlacementFilter::assembly);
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
    Device typed = device("Ячейка 1", "40.0001", "t1");
    Device bare = device("Кабель", "40.0002");
    Project project = Operations(db()).createProject({"Реконструкция", "", "", std::nullopt});
    Operations(db()).assignToProject(typed.id, project.id);
    open();

    find<Chip>("filter-type")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<TapRow>("type-Ячейка") != nullptr; }, 5000));
    click(find<TapRow>("type-none"));
    settle();
    EXPECT_TRUE(screen->filter().noType);
    EXPECT_EQ(find<Chip>("filter-type")->text(), "Без типа");
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(bare.id)});
    auto* typeChip = find<Chip>("filter-type");
    QTest::mouseClick(typeChip, Qt::LeftButton, {}, QPoint(typeChip->width() - 12, typeChip->height() / 2));
    settle();
    EXPECT_FALSE(screen->filter().noType);
    EXPECT_EQ(rowKeys().size(), 2);

    find<Chip>("filter-location")->click();
    QString projectKey = "node-project-" + QString::fromStdString(project.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<TapRow>(projectKey) != nullptr; }, 5000));
    EXPECT_EQ(find<QLabel>("node-count-outside-")->text(), "1");
    EXPECT_EQ(find<QLabel>("node-count-project-" + QString::fromStdString(project.id))->text(), "1");
    click(find<TapRow>(projectKey));
    settle();
    ASSERT_TRUE(screen->filter().node.has_value());
    EXPECT_EQ(screen->filter().node->id, project.id);
    EXPECT_EQ(screen->filter().project, ProjectFilter::any);
    EXPECT_EQ(find<Chip>("filter-location")->text(), "Реконструкция");
    EXPECT_EQ(rowKeys(), QStringList{"row-" + QString::fromStdString(typed.id)});

    find<Chip>("filter-location")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<TapRow>("node-outside-") != nullptr; }, 5000));
    click(find<TapRow>("node-outside-"));
    settle();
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
    QTest::keyClick(code, Qt::Key_Backspace);
    QString matchKey = "new-match-" + QString::fromStdString(existing.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<QPushButton*>(matchKey) != nullptr; }, 5000));
    EXPECT_TRUE(page->findChild<QWidget*>("new-matches")->isVisibleTo(page));

    page->findChild<QPushButton*>(matchKey)->click();
    EXPECT_EQ(stack->depth(), 0);
    settle();
    EXPECT_EQ(DeviceQueries(db()).search("", 10).size(), 1u);  // nothing was created
}

TEST_F(SearchScreenTest, TheWidthChoosesTableOrTilesWithoutANewSearch) {
    Device loose = device("Реле", "70.0001");
    Device limited = device("Шкаф", "70.0002");
    Operations(db()).addEntry(limited.id, newUuid(), false, QuickEntryKind::test, std::string("limited"),
                              "Проверка после ремонта");
    open(900);
    EXPECT_TRUE(find<QWidget>("table-header")->isVisibleTo(screen));
    EXPECT_EQ(textsOf(find<QWidget>("table-header")),
              (QStringList{"Название", "Код", "Серийный №", "Тип", "Где установлена", "Состояние",
                           "Последнее событие", "Внутри"}));
    QString path = "row-path-" + QString::fromStdString(loose.id);
    EXPECT_EQ(find<QWidget>(path)->accessibleName(), "—");
    auto statusOf = [&](const Device& shown) {
        auto* text =
            find<QWidget>("row-" + QString::fromStdString(shown.id))->findChild<QWidget*>("status-text");
        return text ? text->accessibleName() : QString();
    };
    // The table names every status in full, the unknown one too.
    EXPECT_EQ(statusOf(loose), "состояние не определено");
    EXPECT_EQ(statusOf(limited), "работоспособно с ограничениями");
    int applied = 0;
    QObject::connect(screen, &SearchScreen::applied, [&] { ++applied; });
    stack->resize(899, 800);
    QTest::qWait(50);
    EXPECT_FALSE(find<QWidget>("table-header")->isVisibleTo(screen));
    EXPECT_EQ(find<QWidget>(path)->accessibleName(), "нигде не установлена");
    // A tile leaves the unknown status out and shortens the limited one.
    EXPECT_EQ(statusOf(loose), "");
    EXPECT_EQ(statusOf(limited), "с ограничениями");
    EXPECT_EQ(applied, 0);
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
