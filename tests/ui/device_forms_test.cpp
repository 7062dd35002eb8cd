/*
 * Drives the device form widgets with keystrokes, clicks and combo box signals, then checks what
 * they report, show or hand back. The date field tests need no database and read the reports that
 * the field's callback gathers. The tests of the new device page and the node tree seed a database
 * through Operations and give the widget a Register over it. Results there can arrive later, so
 * the tests wait with QTest::qWaitFor before they look for a row, a button or a result. Widgets
 * are found by object name and tree rows by string key, so both are part of what is tested.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <set>

#include "domain/operations.h"
#include "support/database_fixture.h"
#include "ui/card/card_fields.h"
#include "ui/card/manufactured_date_field.h"
#include "ui/card/new_device_screen.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/tap_row.h"
#include "ui/search/node_tree_view.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// One call of the field's callback. In the refused cases below the error is set and the value is
// empty; choosing the unknown precision gives a value that is present but has no year, with no
// error.
struct Report {
    std::optional<ManufacturedDate> value;
    std::optional<QString> error;
};

// Drives the field as a user does: choose a precision, type, pick a month, flip the switch.
struct DateFieldDriver {
    // The callback captures this, so a driver has to stay at the address where it was built.
    explicit DateFieldDriver(const ManufacturedDate& initial = {})
        : field(initial, "Дата изготовления",
                [this](const std::optional<ManufacturedDate>& value, const std::optional<QString>& error) {
                    reports.push_back({value, error});
                }) {
        field.show();
    }
    // The index goes from coarse to fine: 0 is unknown, 1 the year, 2 year and month, 3 the full
    // date.
    void precision(int index) { choose("date-precision", index); }
    // Takes a calendar month from 1 to 12, while the box counts from 0: month(2) selects index 1,
    // which the field's message calls «февраль».
    void month(int month) { choose("date-month", month - 1); }
    void year(const QString& text) { typeInto("date-year", text); }
    void day(const QString& text) { typeInto("date-day", text); }
    void estimated() { field.findChild<SwitchRow*>("date-estimated")->setChecked(true); }
    void choose(const char* key, int index) {
        auto* box = field.findChild<QComboBox*>(key);
        box->setCurrentIndex(index);
        // QComboBox emits activated only when a user picks an item, not on setCurrentIndex, so the
        // signal is sent by hand to make the choice count as an edit.
        Q_EMIT box->activated(index);
    }
    void typeInto(const char* key, const QString& text) {
        auto* line = field.findChild<QLineEdit*>(key);
        // With the old text selected, the first key replaces it instead of adding to it. An empty
        // text sends no key and so leaves the old content in place.
        line->selectAll();
        QTest::keyClicks(line, text);
    }
    QString shownError() const {
        auto* line = field.findChild<QLabel*>("date-error");
        // isVisibleTo asks whether the label would show if the field did, so the answer does not
        // depend on the window's state. A hidden label counts as no error even if it still holds
        // an old text.
        return line->isVisibleTo(&field) ? line->text() : QString();
    }

    // Declared before the field so that it exists before the callback can run and outlives the
    // field on destruction.
    std::vector<Report> reports;
    ManufacturedDateField field;
};

// Several cases break more than one rule at once, and the expected text fixes which check wins.
// With the year empty, a set switch or a chosen month gives its own message, and the plain
// «Укажите год» comes only when neither is there. With the month empty, a typed day likewise wins
// over «Укажите месяц».
TEST(ManufacturedDateFieldTest, MessagesFollowTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        std::function<void(DateFieldDriver&)> steps;
        const char* error;
    };
    // A case lists its steps in the order a user would take them. States on the way may be
    // reported as errors too, such as the year while it is half typed, so only the last report is
    // compared.
    const std::vector<Case> cases = {
        {"estimated without a year",
         [](DateFieldDriver& d) {
             d.precision(1);
             d.estimated();
         },
         "Отметка «оценочно» нужна только при известной дате"},
        {"month without a year",
         [](DateFieldDriver& d) {
             d.precision(2);
             d.month(3);
         },
         "Месяц и день без года указать нельзя"},
        {"no month",
         [](DateFieldDriver& d) {
             d.precision(2);
             d.year("2019");
         },
         "Укажите месяц"},
        {"no such day",
         [](DateFieldDriver& d) {
             d.precision(3);
             // 2023 is not a leap year, so February ends at 28 and day 29 is refused; the next
             // test accepts the same day for 2024.
             d.year("2023");
             d.month(2);
             d.day("29");
         },
         "Дня 29 нет: в месяце «февраль» 2023 года дней — 28"},
        {"day without a month",
         [](DateFieldDriver& d) {
             d.precision(3);
             d.year("2021");
             d.day("5");
         },
         "День без месяца указать нельзя"},
        {"day not a number",
         [](DateFieldDriver& d) {
             d.precision(3);
             d.year("2021");
             d.month(4);
             d.day("x");
         },
         "Укажите день"},
        {"year out of range",
         [](DateFieldDriver& d) {
             d.precision(1);
             // One below the lowest accepted year, 1900.
             d.year("1899");
         },
         "Год изготовления должен быть от 1900 до 2200"},
        {"year missing", [](DateFieldDriver& d) { d.precision(1); }, "Укажите год"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driver for each case, so no input or report carries over from the one before.
        DateFieldDriver driver;
        c.steps(driver);
        // Calling back() on an empty vector is undefined, so the case stops here if nothing was
        // reported.
        ASSERT_FALSE(driver.reports.empty());
        EXPECT_EQ(driver.reports.back().error, QString::fromUtf8(c.error));
        EXPECT_FALSE(driver.reports.back().value.has_value());
        EXPECT_EQ(driver.shownError(), QString::fromUtf8(c.error));
    }
}

TEST(ManufacturedDateFieldTest, ValidDatesAndWhatTheInputsKeep) {
    DateFieldDriver leap;
    leap.precision(3);
    // The spaces around the year must not stop it from being read as 2024.
    leap.year(" 2024 ");
    leap.month(2);
    leap.day("29");
    ASSERT_TRUE(leap.reports.back().value.has_value());
    EXPECT_EQ(leap.reports.back().value->day(), 29);
    EXPECT_EQ(leap.reports.back().value->year(), 2024);
    EXPECT_EQ(leap.shownError(), "");

    // Unknown reports the empty date whatever the switch says; the inputs come back with a finer precision.
    DateFieldDriver back;
    back.precision(1);
    back.year("2015");
    back.estimated();
    back.precision(0);
    ASSERT_TRUE(back.reports.back().value.has_value());
    EXPECT_FALSE(back.reports.back().value->year().has_value());
    EXPECT_FALSE(back.reports.back().value->estimated());
    EXPECT_FALSE(back.reports.back().error.has_value());
    // Neither the year nor the switch is touched again: 2015 and the estimate must come from what
    // the inputs kept while the precision was unknown.
    back.precision(1);
    EXPECT_EQ(back.reports.back().value->year(), 2015);
    EXPECT_TRUE(back.reports.back().value->estimated());

    // Nothing is reported before the first edit; a stored month without a year opens as unknown and keeps it.
    Device stored;
    stored.manufacturedMonth = 7;
    DateFieldDriver opened(ManufacturedDate::of(stored));
    EXPECT_TRUE(opened.reports.empty());
    EXPECT_EQ(opened.field.findChild<QComboBox*>("date-precision")->currentIndex(), 0);
    EXPECT_FALSE(opened.field.findChild<QWidget*>("date-year")->isVisibleTo(&opened.field));
    opened.precision(2);
    EXPECT_EQ(opened.field.findChild<QComboBox*>("date-month")->currentText(), "июль");
    // Opening gave no report and the change of precision gave exactly one.
    EXPECT_EQ(opened.reports.size(), 1u);
}

class NewDeviceScreenTest : public ::testing::Test {
  protected:
    // Pushes a page with the code filled in and shows the stack. The result is written by the
    // callback given to push, so it stays empty until the page hands back a device.
    NewDeviceScreen* open(const QString& code) {
        auto* page = new NewDeviceScreen(reg, code);
        stack.push(page, [this](const QVariant& value) { result = NewDeviceScreen::deviceOf(value); });
        stack.resize(900, 800);
        stack.show();
        return page;
    }
    QString errorOf(NewDeviceScreen* page) {
        auto* line = page->findChild<QLabel*>("new-error");
        return line->isVisibleTo(page) ? line->text() : QString();
    }
    // Presses the button and waits until the attempt has ended either way. The ASSERT inside
    // leaves this helper only, so after a timeout the calling test still runs on.
    void submit(NewDeviceScreen* page) {
        // A page that closes may be deleted during the wait; the QPointer then turns null, where a
        // plain pointer would dangle.
        QPointer<NewDeviceScreen> shown(page);
        page->findChild<QPushButton*>("new-submit")->click();
        // Done when the page closed with its device or took its button back.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !shown || shown->findChild<QPushButton*>("new-submit")->isEnabled(); }, 5000));
        test::drainUi();
    }

    test::DatabaseFixture fixture;
    // Ends the page's queued lookups before the database goes.
    Register reg{fixture.db()};
    // Declared after the Register so that it is destroyed first, since the pages in it were built
    // with that Register.
    PageStack stack;
    std::optional<Device> result;
};

TEST_F(NewDeviceScreenTest, RefusalsShowAboveTheButtonAndTypingTheCodeClearsThem) {
    // Holds the code 12.0239, so the second attempt below collides with it.
    Device holder = Operations(fixture.db()).createDevice("Плата", "12.0239", std::nullopt, std::nullopt, {});
    NewDeviceScreen* page = open("");
    // A widget has the focus only while its window is active, so the check below would fail if it
    // ran earlier.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));
    // The code is typed first: its field has the focus when the page opens.
    EXPECT_TRUE(page->findChild<QLineEdit*>("new-code")->hasFocus());
    EXPECT_EQ(page->findChild<QPushButton*>("new-submit")->text(), "Создать экземпляр");
    submit(page);
    EXPECT_EQ(errorOf(page), "Нужно хотя бы наименование или код");

    auto* code = page->findChild<QLineEdit*>("new-code");
    // Sent as keystrokes because typing is what has to clear the message of the refused attempt.
    QTest::keyClicks(code, "12.0239");
    EXPECT_EQ(errorOf(page), "");
    submit(page);
    EXPECT_EQ(errorOf(page),
              "Код «12.0239» уже действует у «Плата 12.0239». Откройте ту карточку или укажите другой код");
    page->findChild<QLineEdit*>("new-name")->setText("Шкаф");
    EXPECT_NE(errorOf(page), "");  // editing the name keeps the message

    // An incomplete date blocks creation with its own message.
    auto* precision = page->findChild<QComboBox*>("date-precision");
    // Index 1 asks for a year, and none has been typed yet. The code is also changed to a free
    // one, so the date is what is left to refuse.
    precision->setCurrentIndex(1);
    Q_EMIT precision->activated(1);
    code->setText("77.0001");
    submit(page);
    EXPECT_EQ(errorOf(page), "Укажите год");
    EXPECT_FALSE(result.has_value());
    QTest::keyClicks(page->findChild<QLineEdit*>("date-year"), "2019");
    // The same page is submitted again after the refusals, with its name and code kept. The
    // display name joins the two: «Шкаф» and 77.0001 give «Шкаф 77.0001».
    submit(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
    EXPECT_EQ(result->displayName, "Шкаф 77.0001");
    EXPECT_EQ(result->manufacturedYear, 2019);
    EXPECT_NE(result->id, holder.id);
}

TEST_F(NewDeviceScreenTest, GoingBackFromAFilledFormAsksFirst) {
    // Looks the dialog up anew on each call, since it comes and goes during the test; null means
    // that none exists.
    auto confirm = [&] { return stack.findChild<ConfirmDialog*>("confirm-dialog"); };
    // The code the search handed over is no typing of the user's: back goes at once.
    open("12.0239");
    // back() returns true when the page was left and false when it stays while the question is
    // open.
    EXPECT_TRUE(stack.back());
    EXPECT_EQ(stack.depth(), 0);

    NewDeviceScreen* page = open("12.0239");
    page->findChild<QLineEdit*>("new-name")->setText("Шкаф");
    // Esc, like the back arrow, keeps the page and asks.
    QTest::keyClick(&stack, Qt::Key_Escape);
    EXPECT_EQ(stack.depth(), 1);
    ASSERT_NE(confirm(), nullptr);
    QTest::mouseClick(confirm()->rejectButton(), Qt::LeftButton);
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(page->findChild<QLineEdit*>("new-name")->text(), "Шкаф");

    // Refusing once does not silence the question: the form is still filled, so the next attempt
    // asks again.
    EXPECT_FALSE(stack.back());
    // The check for visibility keeps a hidden dialog of the same name from ending the wait before
    // there is a button to click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm() != nullptr && confirm()->isVisible(); }, 2000));
    QTest::mouseClick(confirm()->acceptButton(), Qt::LeftButton);
    EXPECT_EQ(stack.depth(), 0);
    EXPECT_FALSE(result.has_value());
}

TEST_F(NewDeviceScreenTest, MatchesCompareNormalisedCodesAndFollowTheLatestText) {
    Device existing = Operations(fixture.db()).createDevice("", "AB 12", std::nullopt, std::nullopt, {});
    // Differs from the stored "AB 12" in case and in the number of spaces, yet has to find it.
    NewDeviceScreen* page = open("ab   12");
    QString key = "new-match-" + QString::fromStdString(existing.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<QPushButton*>(key) != nullptr; }, 5000));
    auto* code = page->findChild<QLineEdit*>("new-code");
    // Two changes in a row: the lookup for "AB 1" may still be under way when the field is
    // emptied. Once the worker has settled, a late answer must not have opened the list of matches
    // for a text that is gone.
    code->setText("AB 1");
    code->setText("");
    test::settleWorker(reg);
    EXPECT_FALSE(page->findChild<QWidget*>("new-matches")->isVisibleTo(page));
    code->setText("AB 12");
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->findChild<QPushButton*>(key) != nullptr; }, 5000));
    // Choosing a match hands back the existing device, so the id is the stored one and nothing new
    // is created.
    page->findChild<QPushButton*>(key)->click();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->id, existing.id);
}

// Clicks the row, or the toggle, of a key of the picker.
void clickNode(NodeTreeView& view, const QString& key) {
    const QRect rect = view.list()->rectOf(key);
    // A key without a row gives an empty rectangle, and a click at its centre would hit something
    // else or nothing. The ASSERT leaves only this helper, so the test goes on and fails at its
    // next check.
    ASSERT_FALSE(rect.isEmpty()) << key.toStdString();
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, rect.center());
}

TEST(NodeTreeViewTest, OutsideFirstSearchFindsPastThePlaceAndFoundDevicesArriveAsEntries) {
    test::DatabaseFixture fixture;
    AppDatabase& db = fixture.db();
    Register reg(db);
    Operations operations(db);
    // The rack stands in the project with the cell installed in it, and a third device belongs to
    // no project. This gives the counts checked below: 2 for the project, as the cell counts
    // through its rack, and 1 outside.
    Device rack = operations.createDevice("Стойка", "60.0001", std::nullopt, std::nullopt, {});
    Device cell = operations.createDevice("Ячейка", "60.0002", std::nullopt, std::nullopt, {});
    operations.install(cell.id, rack.id, "1");
    Project project = operations.createProject({"Ввод", "В-1", "", std::nullopt});
    operations.assignToProject(rack.id, project.id);
    operations.createDevice("Свободная", "60.0003", std::nullopt, std::nullopt, {});

    std::vector<TreeEntry> picks;
    // Limits the place to devices without a project, which the rack is not, so finding it later
    // shows that the search sets this part aside.
    DeviceFilter filter = DeviceFilter().copyWith({.project = ProjectFilter::noProject});
    NodeTreeView view(
        reg, [&](const TreeEntry& entry) { picks.push_back(entry); }, filter, false,
        [](const TreeEntry& entry) -> std::optional<bool> {
            // false refuses the entry as a pick; the empty optional leaves the decision to the
            // view.
            if (entry.kind == EntryKind::outside) return false;
            return std::nullopt;
        },
        "Найти узел", 360);
    view.resize(600, 460);
    view.show();
    QString projectKey = "node-project-" + QString::fromStdString(project.id);
    // keys() lists the rows that can be tapped, while rowOfKey also finds toggles and gives -1 for
    // an unknown key. That is why the waits for rows and for toggles differ.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.keys().contains(projectKey); }, 5000));
    // The refused outside entry shows its count but has no tap key and no toggle.
    EXPECT_EQ(view.countText("node-count-outside-"), "1");
    EXPECT_FALSE(view.keys().contains("node-outside-"));
    EXPECT_EQ(view.model()->rowOfKey("node-toggle-outside-"), -1);
    EXPECT_EQ(view.countText("node-count-project-" + QString::fromStdString(project.id)), "2");
    // A tap on the refused entry picks nothing.
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {},
                      view.list()->rectOf("node-count-outside-").center());
    EXPECT_TRUE(picks.empty());

    const QString projectToggle = "node-toggle-project-" + QString::fromStdString(project.id);
    auto tipOf = [&](const QString& key) {
        return view.list()->toolTipAt(view.list()->rectOf(key).center());
    };
    EXPECT_EQ(tipOf(projectToggle), "Раскрыть");
    EXPECT_EQ(tipOf(projectKey), "Ввод") << "the row keeps its title as its tip";
    clickNode(view, projectToggle);
    EXPECT_TRUE(QTest::qWaitFor([&] { return tipOf(projectToggle) == "Свернуть"; }, 5000))
        << tipOf(projectToggle).toStdString();
    QString rackToggle = "node-toggle-device-" + QString::fromStdString(rack.id);
    // Children appear some time after their parent is opened, so each level is awaited before the
    // next click: first the rack's toggle, then the cell.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->rowOfKey(rackToggle) >= 0; }, 5000));
    clickNode(view, rackToggle);
    QString cellKey = "node-device-" + QString::fromStdString(cell.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.keys().contains(cellKey); }, 5000));
    EXPECT_TRUE(picks.empty());  // toggles pick nothing

    // The search ignores the place part of the filter: the rack inside a project is found.
    auto* search = view.findChild<QLineEdit*>("node-search");
    // Blank text is no search: the opened tree stays, with the cell still in it.
    search->setText("   ");
    EXPECT_TRUE(view.keys().contains(cellKey));
    search->setText("Стойка");
    QString foundKey = "node-found-" + QString::fromStdString(rack.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.keys().contains(foundKey); }, 5000));
    clickNode(view, foundKey);
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].kind, EntryKind::device);
    EXPECT_EQ(picks[0].id, rack.id);
    // A found device arrives as a flat entry: it counts 1 and has no children, although the cell
    // sits in this rack.
    EXPECT_EQ(picks[0].count, 1);
    EXPECT_FALSE(picks[0].hasChildren);
    EXPECT_FALSE(picks[0].subtitle.has_value());

    // Clearing the text brings the tree back as it was expanded.
    search->setText("");
    // Checked without a wait, so the opened levels have to return at once and not through a new
    // load.
    EXPECT_TRUE(view.keys().contains(cellKey));
}

// A card field added without a control of its own and without the edit's text member would be stored and
// synchronised but never shown or edited.
TEST(FreeCardFieldsTest, EveryCardFieldHasItsOwnControlOrATextBox) {
    // The fields edited by a control of their own. A new card field belongs either here or in
    // freeCardFields(), and the test fails if it is in neither or in both.
    const std::set<std::string_view> ownControl = {
        "displayName",      "deviceTypeId",      "currentLocationId", "technicalStatus",
        "manufacturedYear", "manufacturedMonth", "manufacturedDay",   "manufacturedDateIsEstimated"};
    std::vector<std::string_view> rest;
    forEachCardField([&rest, &ownControl](const ColumnSpec& column, auto) {
        // Only a view of the token is kept, so its characters have to outlive the visit.
        if (!ownControl.contains(column.fieldToken)) rest.emplace_back(column.fieldToken);
    });
    std::vector<std::string_view> free;
    for (const FreeCardField& field : freeCardFields()) free.push_back(field.field);
    // Vectors compare element by element, so the text boxes must also follow the order in which
    // forEachCardField visits the fields, without repeats.
    EXPECT_EQ(free, rest);
}

}  // namespace
}  // namespace norvane
