/*
 * Drives the device card, its editor, its history and composition sections and the search screen
 * as real widgets over a real database. Reads run on the register's worker and their answers come
 * back through the event loop, so the tests wait on conditions or on counters fed by the card's
 * signals, never on a fixed delay. ReadGates holds chosen reads back, which makes overlapping
 * requests repeatable. The base fixture opens pages on a PageStack and finds widgets by object
 * name; the derived fixtures add their own devices and gestures. A gate or hook has to be set
 * before open(), which installs it on the card.
 */
#include "ui/card/device_card.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/database_fixture.h"
#include "ui/card/composition_on_date.h"
#include "ui/card/device_card_sections.h"
#include "ui/card/device_editor.h"
#include "ui/card/new_device_screen.h"
#include "ui/kit/chips.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/text.h"
#include "ui/search/search_results.h"
#include "ui/search/search_screen.h"
#include "ui/shell/dates.h"
#include "worker_settle.h"

namespace norvane {
namespace {

// Holds the reads of one kind back on the worker, one gate per read in the order they start.
class ReadGates {
  public:
    // Makes one promise and one shared future per gate. The count must not exceed the eight slots
    // of opened_; zero is allowed and lets each read pass.
    explicit ReadGates(int count) : gates_(std::size_t(count)) {
        for (auto& gate : gates_) futures_.push_back(gate.get_future().share());
    }
    ~ReadGates() { openAll(); }
    // On the worker: the n-th read waits for its gate; reads past the gates pass.
    void enter() {
        // Counts a read before it waits, so started() includes the one standing at a gate. Since
        // the worker takes reads one after another, started() reaching 2 tells that the first read
        // has left its gate.
        const int n = started_++;
        if (n < int(futures_.size())) futures_[std::size_t(n)].wait();
    }
    int started() const { return started_; }
    // A promise set twice throws, so the flag makes a second open of the same gate do nothing. The
    // fixture's destructor relies on this when it opens all the gates, including those a test
    // opened already.
    void open(int n) {
        if (!opened_[std::size_t(n)]) gates_[std::size_t(n)].set_value();
        opened_[std::size_t(n)] = true;
    }
    void openAll() {
        for (int n = 0; n < int(gates_.size()); ++n) open(n);
    }

  private:
    std::vector<std::promise<void>> gates_;
    std::vector<std::shared_future<void>> futures_;
    std::vector<bool> opened_ = std::vector<bool>(8, false);
    // Atomic because the worker raises it while the test thread polls it.
    std::atomic<int> started_{0};
};

// Base of the card tests. open() builds a card and pushes it on the stack, and loads and
// historyLoads count its signals from then on. Both counters run through the whole test, across
// all cards opened with open(), so the wait helpers take totals.
class DeviceCardTest : public ::testing::Test {
  protected:
    // The pages go first; the register's worker then ends its queued reads before the database goes.
    ~DeviceCardTest() override {
        // Gates open before the pages go, because a read left standing at a gate would block the
        // worker for good and the register could not end it.
        if (gates) gates->openAll();
        stack.reset();
    }
    AppDatabase& db() { return fixture.db(); }
    Operations ops() { return Operations(db()); }
    Device device(const std::string& name, const std::string& code = {}) {
        return ops().createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate());
    }
    DeviceEvent entry(const Device& of, QuickEntryKind kind, const std::string& text,
                      std::optional<std::string> status = std::nullopt) {
        return ops().addEntry(of.id, newUuid(), false, kind, status, text);
    }
    // An entry of the old register without a date.
    void undated(const Device& of, const std::string& type) {
        // Inserted straight into the table instead of through addEntry. Beyond the required
        // columns only status and source kind are set.
        auto row = DeviceEventsCompanion::insert(newUuid(), of.id, type, makeUtcInstant(2024, 5, 1));
        row.status = std::string("confirmed");
        row.sourceKind = std::string("import");
        db().deviceEvents().insert(row);
    }

    // The fixed size keeps the layout the same from run to run, and the stack is shown because
    // clicks and focus need a visible window.
    void makeStack(QWidget* root = new QWidget, int width = 1280) {
        stack = std::make_unique<PageStack>();
        stack->setRoot(root);
        stack->resize(width, 900);
        stack->show();
    }
    DeviceCard* open(const std::string& id, DeviceCardParts parts = {}) {
        if (!stack) makeStack();
        card = new DeviceCard(reg, id, stack.get(), nullptr, std::move(parts));
        // The hook is installed only when gates is set, and before the card is pushed. A test with
        // a hook of its own must therefore set gates too, even if they hold nothing.
        if (gates) card->setBeforeRead(hook);
        QObject::connect(card, &DeviceCard::loaded, [this] { ++loads; });
        QObject::connect(card, &DeviceCard::historyApplied, [this] { ++historyLoads; });
        stack->push(card);
        // Ends on any body other than waiting, so a missing device or a failed read also counts as
        // opened; the caller checks which one it got.
        EXPECT_TRUE(QTest::qWaitFor([&] { return card->state().body() != CardBody::waiting; }, 10000));
        test::drainUi();
        return card;
    }
    // The count is a total for the test: the first load is 1 and a reload after a dialog is 2. On
    // a timeout the assertion leaves only this helper and the test goes on.
    void waitLoads(int count) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return loads >= count; }, 10000));
        test::drainUi();
    }
    void waitHistory(int count) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return historyLoads >= count; }, 10000));
        test::drainUi();
    }
    // Looks in the top page first, so a page beneath it that uses the same names does not answer.
    // Dialogs, snack bars and sheets may lie outside the page, so the whole window is searched
    // next. Returns null when neither holds the key.
    template <class T = QWidget>
    T* find(const QString& key) {
        // Sections replaced by a redraw go at the next turn of the loop; until then they would be found.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (stack->top()) {
            if (auto* found = stack->top()->findChild<T*>(key)) return found;
        }
        return stack->window()->findChild<T*>(key);
    }
    // A widget that does not exist counts as not shown, so a negative check passes for both absent
    // and hidden ones. Tests that need it to be absent compare find() with nullptr. Scrolling out
    // of view does not make a widget hidden here.
    bool shown(const QString& key) {
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(stack->window());
    }
    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(6, widget->height() / 2));
    }
    void click(const QString& key) {
        QWidget* widget = find(key);
        ASSERT_NE(widget, nullptr) << key.toStdString();
        click(widget);
    }
    QStringList menuTexts() {
        QStringList texts;
        for (QAction* action : card->menu()->actions()) texts << action->text();
        return texts;
    }
    // Returns right after the trigger, so the loop does not touch the other actions once a handler
    // has run and perhaps redrawn the menu.
    void trigger(const QString& actionKey) {
        for (QAction* action : card->menu()->actions()) {
            if (action->objectName() == actionKey) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no menu entry " << actionKey.toStdString();
    }
    // The reads of one kind wait at gates; the others pass.
    void gate(CardRead kind, int count) {
        gates = std::make_shared<ReadGates>(count);
        // The hook shares ownership of the gates, so they outlive any read on the worker that may
        // still enter them.
        auto held = gates;
        hook = [held, kind](CardRead read) {
            if (read == kind) held->enter();
        };
    }
    std::vector<std::string> shownEventIds() {
        std::vector<std::string> ids;
        for (const HistoryEntry& entry : card->state().history().entries) ids.push_back(entry.event.id);
        return ids;
    }

    // Declared first and so destroyed last: reg works on this database and has to be gone before
    // it.
    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    std::unique_ptr<PageStack> stack;
    // The card opened last. It belongs to the stack's pages, so it is not deleted here and must
    // not be used after its page has closed.
    DeviceCard* card = nullptr;
    std::shared_ptr<ReadGates> gates;
    std::function<void(CardRead)> hook;
    int loads = 0;
    int historyLoads = 0;
};

TEST_F(DeviceCardTest, AnIdOfNoDeviceShowsNotFoundWithoutActions) {
    open("no-such-device");
    EXPECT_EQ(card->state().body(), CardBody::missing);
    EXPECT_EQ(find<QLabel>("page-title")->text(), "Устройство");
    EXPECT_TRUE(shown("card-missing"));
    EXPECT_FALSE(shown("card-menu"));
    EXPECT_FALSE(shown("add-entry"));
}

TEST_F(DeviceCardTest, AFailedFirstLoadShowsItsMessageAndTriesAgain) {
    const Device stand = device("Стенд", "10.9");
    // One failure is in store: the first card read sees 1 and throws, the retry sees 0 and passes.
    // Reads of other kinds do not use it up, because the kind is tested before the decrement.
    auto failures = std::make_shared<std::atomic<int>>(1);
    hook = [failures](CardRead read) {
        if (read == CardRead::card && (*failures)-- > 0) throw std::runtime_error("disk I/O error");
    };
    // Zero gates hold nothing back; they are set only because open() installs the hook when gates
    // exists.
    gates = std::make_shared<ReadGates>(0);
    open(stand.id);
    EXPECT_EQ(card->state().body(), CardBody::failed);
    EXPECT_TRUE(shown("card-failure"));
    // The exception's own text does not reach the user; an unexpected error is shown with a
    // general message.
    EXPECT_EQ(find<QLabel>("card-failure")->text(),
              "Карточка не загружена: Непредвиденная внутренняя ошибка");
    EXPECT_FALSE(shown("card-spinner"));
    click("card-retry");
    waitLoads(1);
    EXPECT_EQ(card->state().body(), CardBody::card);
    EXPECT_TRUE(shown("card-head"));
}

TEST_F(DeviceCardTest, AnArchivedCardIsReadOnlyUntilRestored) {
    const Device stand = device("Стенд 10.1", "10.1");
    const DeviceEvent note = entry(stand, QuickEntryKind::note, "проверен");
    ops().archiveDevice(stand.id);
    // Both actions are supplied, so their absence on the archived card comes from the archiving
    // and not from missing parts. Once the device is restored, the same parts make the buttons
    // appear.
    DeviceCardParts parts;
    parts.addEntry = [](DeviceCard&, const Device&, CardDone) {};
    parts.correct = [](DeviceCard&, const HistoryEntry&, CardDone) {};
    open(stand.id, parts);

    EXPECT_TRUE(shown("archived-banner"));
    EXPECT_FALSE(shown("add-entry"));
    // The edit button is not built at all on an archived card, whereas the check on the add button
    // above would also accept a hidden one.
    EXPECT_EQ(find("edit-card"), nullptr);
    EXPECT_EQ(find("correct-" + QString::fromStdString(note.id)), nullptr);
    EXPECT_EQ(menuTexts(), QStringList{"Вернуть из архива"});

    trigger("card-menu-archive");
    auto* dialog = find<ConfirmDialog>("confirm-dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(find<QLabel>("confirm-text")->text(),
              "«" + QString::fromStdString(stand.displayName) +
                  "» снова появится в поиске и станет доступна для записей.");
    click("archive-confirm");
    // The first load came from open(); the second is the reload that follows the restoring.
    waitLoads(2);
    EXPECT_FALSE(card->state().archived());
    EXPECT_FALSE(shown("archived-banner"));
    EXPECT_TRUE(shown("edit-card"));
    EXPECT_TRUE(shown("add-entry"));
    EXPECT_TRUE(shown("correct-" + QString::fromStdString(note.id)));
    EXPECT_EQ(menuTexts(), (QStringList{"Править карточку", "Убрать в архив"}));
}

TEST_F(DeviceCardTest, ArchivingAnInstalledDeviceShowsTheRefusalAndKeepsTheCardActive) {
    const Device rack = device("Стойка", "20.1");
    const Device board = device("Плата", "20.2");
    ops().install(board.id, rack.id, std::nullopt);
    // The expected wording is taken from the operation itself by trying the same archiving
    // directly. The test then fails only if the card shows something else, not when the refusal is
    // reworded. A refusal must have come: without one the string stays empty and the test stops.
    std::string refusal;
    try {
        ops().archiveDevice(board.id);
    } catch (const OperationRefused& refused) {
        refusal = refused.message();
    }
    ASSERT_FALSE(refusal.empty());
    open(board.id);

    trigger("card-menu-archive");
    EXPECT_EQ(find<QLabel>("confirm-title")->text(), "Убрать в архив?");
    click("confirm-reject");
    // Without this wait the check on loads could pass simply because a stray reload had not
    // arrived yet.
    test::settleWorker(reg);
    EXPECT_EQ(loads, 1) << "a cancelled dialog reloads nothing";

    trigger("card-menu-archive");
    click("archive-confirm");
    // The refusal comes back from the worker, so the snack bar is polled for and not expected
    // right after the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<SnackBar>("snack-bar") != nullptr; }, 10000));
    EXPECT_EQ(find<SnackBar>("snack-bar")->text(), QString::fromStdString(refusal));
    EXPECT_FALSE(card->state().archived());
    EXPECT_TRUE(shown("edit-card"));
}

// Every label shown in window whose text holds marked-up data, with whether it shows it as plain text.
std::vector<std::pair<QString, bool>> labelsShowing(QWidget* window, const QString& data) {
    std::vector<std::pair<QString, bool>> found;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || !label->text().contains(data)) continue;
        found.emplace_back(label->objectName(), label->textFormat() == Qt::PlainText);
    }
    return found;
}

TEST_F(DeviceCardTest, NamesFullOfMarkupShowLiterallyOnTheCardInAToastAndInASheetTitle) {
    const QString bold = QStringLiteral("<b>1</b>");
    const QString image = QStringLiteral("<img src=\"x.png\">");
    const Device rack = device("Стойка <b>1</b>", "30.1");
    const Device board = device("Плата <img src=\"x.png\"> <i>A</i>", "30.2");
    const Device cell = device("Ячейка <b>1</b><br>два", "30.3");
    // The board sits between a rack above and a cell below, so the card has to show three names
    // and a place with markup in them.
    ops().install(board.id, rack.id, std::string("<u>A1</u>"));
    ops().install(cell.id, board.id, std::nullopt);
    open(board.id);
    QWidget* window = stack->window();

    // QLabel::text() returns the string as it was set whatever the format, so finding the markup
    // in it proves nothing alone. The format must be PlainText too, or Qt would render the tags or
    // try to load the image.
    for (const QString& data : {bold, image, QStringLiteral("<br>")}) {
        const auto labels = labelsShowing(window, data);
        EXPECT_FALSE(labels.empty()) << data.toStdString() << " is not shown as written";
        for (const auto& [name, plain] : labels) EXPECT_TRUE(plain) << name.toStdString();
    }

    const QString toast = QStringLiteral("Сохранено: Стойка <b>1</b>");
    const QString title = QStringLiteral("Плата <img src=\"x.png\"> <i>A</i>");
    SnackBar::show(card, toast);
    auto* sheet = new BottomSheet(card, title, new QWidget);
    sheet->open();
    test::drainUi();
    for (const QString& data : {toast, title}) {
        const auto labels = labelsShowing(window, data);
        ASSERT_FALSE(labels.empty()) << data.toStdString();
        for (const auto& [name, plain] : labels) EXPECT_TRUE(plain) << name.toStdString();
    }
    // Ends the sheet while the card and its window still exist, before the fixture takes the stack
    // down.
    sheet->finish({});
}

TEST_F(DeviceCardTest, NoShownLabelGuessesRichText) {
    const Device rack = device("Стойка", "31.1");
    const Device board = device("Плата", "31.2");
    ops().install(board.id, rack.id, std::nullopt);
    entry(board, QuickEntryKind::note, "проверка <b>связи</b>");
    open(board.id);
    SnackBar::show(card, QStringLiteral("Готово"));
    // A QLabel starts with AutoText and would show this text in bold. The loop below expects
    // PlainText from it as well, so the format has to be changed by the time the sheet is on
    // screen.
    auto* sheet = new BottomSheet(card, QStringLiteral("Лист"), new QLabel(QStringLiteral("<b>текст</b>")));
    sheet->open();
    test::drainUi();
    for (QLabel* label : stack->window()->findChildren<QLabel*>()) {
        // Hidden labels are passed over; only what the user can see has to be plain.
        if (!label->isVisibleTo(stack->window())) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText)
            << label->objectName().toStdString() << ": " << label->text().toStdString();
    }
    sheet->finish({});
}

TEST_F(DeviceCardTest, TheHeadShowsCodesInOrderWithMarksAndADoubtfulDate) {
    const Device pump = ops().createDevice("Насос", "30.1", std::nullopt, std::nullopt,
                                           ManufacturedDate(2019, 4, std::nullopt, false));
    ops().addIdentifier(pump.id, "SN-77", "serial_number");
    // The former primary code is kept, so two codes become three: 30.2 as the new primary, the
    // serial number, and 30.1 as history.
    ops().changePrimaryCode(pump.id, "30.2");
    open(pump.id);

    // The chips are looked up in the order of the loaded list, so the labels compared below prove
    // the order of the data: primary first, other codes next, former ones last.
    const auto& codes = card->state().details()->summary.identifiers;
    ASSERT_EQ(codes.size(), 3u);
    QStringList labels;
    QStringList marks;
    for (const DeviceIdentifier& code : codes) {
        auto* chip = find<Chip>("code-chip-" + QString::fromStdString(code.id));
        ASSERT_NE(chip, nullptr);
        labels << chip->text();
        marks << chip->property("mark").toString();
    }
    EXPECT_EQ(labels, (QStringList{"30.2", "Серийный № SN-77", "30.1"}));
    EXPECT_EQ(marks, (QStringList{"star", "", "history"}));
    auto* made = find<DateText>("head-made-date");
    // With year and month but no day, the date is written as month and year; here it also counts
    // as doubtful.
    EXPECT_EQ(made->text(), "апр. 2019");
    EXPECT_TRUE(made->doubtful());
}

TEST_F(DeviceCardTest, TheEditorSavesNameStatusAndDateAndTheHistoryShowsTheStatusChange) {
    const Device block = device("Блок", "40.1");
    open(block.id);
    click("edit-card");
    auto* editor = dynamic_cast<DeviceEditScreen*>(stack->top());
    ASSERT_NE(editor, nullptr);
    // The fields are touched only once the editor's own read has finished, so that the test edits
    // loaded values.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->isLoading(); }, 10000));

    find<QLineEdit>("edit-name")->setText("Блок питания");
    auto* status = find<QComboBox>("edit-status");
    const int faulty = status->findData("faulty");
    status->setCurrentIndex(faulty);
    // Qt emits activated only when a user picks an item, not on setCurrentIndex, so the signal is
    // sent by hand. The same holds for textEdited after setText below.
    Q_EMIT status->activated(faulty);
    auto* precision = find<QComboBox>("date-precision");
    // Entry 1 is the precision for which a year alone is enough: with 2018 typed in, the head
    // later shows just "2018".
    precision->setCurrentIndex(1);
    Q_EMIT precision->activated(1);
    auto* year = find<QLineEdit>("date-year");
    year->setText("2018");
    Q_EMIT year->textEdited("2018");
    click("edit-save");

    // The save closes the editor and makes the card underneath load a second time.
    waitLoads(2);
    EXPECT_EQ(stack->top(), card);
    EXPECT_EQ(find<QLabel>("head-name")->text(), "Блок питания");
    EXPECT_EQ(find<QLabel>("page-title")->text(), "Блок питания");
    EXPECT_EQ(find<DateText>("head-made-date")->text(), "2018");
    const auto& entries = card->state().history().entries;
    // The change of status is stored as a history event of its own, so it is searched for by
    // content and not by position.
    auto change = std::find_if(entries.begin(), entries.end(),
                               [](const HistoryEntry& e) { return statusChangeOf(e.event).has_value(); });
    ASSERT_NE(change, entries.end());
    auto* line = find<QLabel>("status-change-" + QString::fromStdString(change->event.id));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "Состояние: состояние не определено → неисправно");
}

// Opens the editor without a card beneath it, through showDeviceEdit, and keeps what the closing
// callback reports. The helpers return to the editor's list of codes after each change, since that
// list is refreshed while the page stays open.
class DeviceEditorTest : public DeviceCardTest {
  protected:
    DeviceEditScreen* edit(const std::string& id) {
        if (!stack) makeStack();
        result.reset();
        showDeviceEdit(*stack, reg, id, [this](bool changed) { result = changed; });
        auto* editor = dynamic_cast<DeviceEditScreen*>(stack->top());
        EXPECT_NE(editor, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !editor->isLoading(); }, 10000));
        return editor;
    }
    // Waits for the dialog to vanish, which happens only when the code is accepted. A test of a
    // refused code has to click through the dialog itself, or it would time out here.
    void enterCode(const QString& button, const QString& code) {
        click(button);
        auto* field = find<QLineEdit>("code-input");
        ASSERT_NE(field, nullptr);
        field->setText(code);
        click("code-submit");
        ASSERT_TRUE(QTest::qWaitFor([&] { return find("code-dialog") == nullptr; }, 10000));
    }
    // The pointer leads into the editor's present list, so it must not be kept across a change of
    // codes; tests copy the id and look the code up again.
    const DeviceIdentifier* codeOf(DeviceEditScreen* editor, const std::string& text) {
        for (const DeviceIdentifier& code : editor->codes()) {
            if (code.codeOriginal == text) return &code;
        }
        return nullptr;
    }
    // Empty while the editor is open, then the value its callback got. This tells a page that
    // closed without changes (false) from one that has not closed (empty).
    std::optional<bool> result;
};

TEST_F(DeviceEditorTest, CodesChangeAtOnceAndBackAfterThemReturnsTrue) {
    // Made a while ago: a code may be retired only once its second has passed.
    Operations earlier(db(), [] { return makeUtcInstant(2024, 1, 10, 9); });
    const Device board =
        earlier.createDevice("Плата 12.7", "12.7", std::nullopt, std::nullopt, ManufacturedDate());
    // The device starts with two codes. Adding AB-1 makes three, and changing the primary to 12.8
    // makes four, because 12.7 stays in the list.
    earlier.addIdentifier(board.id, "AB-0");
    DeviceEditScreen* editor = edit(board.id);

    enterCode("code-add", "AB-1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->codes().size() == 3; }, 10000));
    EXPECT_TRUE(editor->codesChanged());

    enterCode("code-change", "12.8");
    // The hint appears because the name "Плата 12.7" still contains the code just replaced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<SnackBar>("name-hint") != nullptr; }, 10000));
    EXPECT_EQ(find<SnackBar>("name-hint")->text(),
              "В названии остался прежний код «12.7». Поправьте название, если нужно.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->codes().size() == 4; }, 10000));
    EXPECT_EQ(editor->codes().front().codeOriginal, "12.8");
    EXPECT_EQ(find<QLabel>("code-mark-" + QString::fromStdString(editor->codes().front().id))
                  ->property("mark")
                  .toString(),
              "star");

    // A copy of the id, because the retirement refreshes the list and a pointer into it would no
    // longer hold.
    const std::string older = codeOf(editor, "AB-0")->id;
    click("code-retire-" + QString::fromStdString(older));
    ASSERT_TRUE(QTest::qWaitFor([&] { return isRetiredIdentifier(*codeOf(editor, "AB-0")); }, 10000));
    test::drainUi();
    EXPECT_EQ(find("code-retire-" + QString::fromStdString(older)), nullptr);
    EXPECT_TRUE(
        find<QLabel>("code-subtitle-" + QString::fromStdString(older))->text().startsWith("прежний, до "));

    // The editor's list is the head's list.
    std::vector<DeviceIdentifier> head = reg.devices().details(board.id)->summary.identifiers;
    EXPECT_EQ(editor->codes(), head);

    // No field was edited and the codes are already stored, so the page closes at once without a
    // question. The callback still gets true, so the opener knows it has to reload.
    EXPECT_TRUE(stack->back());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
}

TEST_F(DeviceEditorTest, ACodeStoredAfterTheSaveClosedThePageShowsOnTheCard) {
    const Device block = device("Блок", "41.1");
    open(block.id);
    click("edit-card");
    auto* editor = dynamic_cast<DeviceEditScreen*>(stack->top());
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->isLoading(); }, 10000));
    // The save waits on the worker while the code dialog opens over the page.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // Occupies the worker so that the save queues behind this job. The job captures locals by
    // reference, so it has to be released before the test body ends. The predicate also covers the
    // case where the release comes before the worker starts waiting.
    reg.worker().post([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    });
    click("edit-save");
    // The page is still open at this moment because the save has not run, so the code dialog opens
    // over it.
    click("code-add");
    ASSERT_NE(find<QLineEdit>("code-input"), nullptr);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    waitLoads(2);
    ASSERT_EQ(stack->top(), card) << "the save closed the page";
    // The dialog outlived the page that opened it. It is found because find() goes on to the whole
    // window when the top page, now the card, has no such field.
    find<QLineEdit>("code-input")->setText("41.2");
    click("code-submit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("code-dialog") == nullptr; }, 10000));
    // Waits for the code itself and not for a number of loads, since what matters is that a reload
    // after the dialog brings it to the card.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const DeviceIdentifier& code : card->state().details()->summary.identifiers) {
                if (code.codeOriginal == "41.2") return true;
            }
            return false;
        },
        10000));
}

TEST_F(DeviceEditorTest, AddingACodeKeepsTheScrollAndTheFocusWhereTheUserWas) {
    makeStack(new QWidget, 900);
    // The stack is made 900 high by default; this lower height forces the form to scroll.
    stack->resize(900, 420);
    // QApplication::focusWidget() is null while the application has no active window, so the focus
    // checks below need one.
    QApplication::setActiveWindow(stack.get());
    const Device block = device("Блок", "42.1");
    DeviceEditScreen* editor = edit(block.id);
    auto* scroll = editor->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    test::drainUi();
    QScrollBar* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the form must be taller than the page";
    bar->setValue(bar->maximum());
    // The position is noted at the bottom before the list grows by a row. The value itself must
    // stay, even though the range of the bar may change.
    const int scrolled = bar->value();
    auto* add = find<QPushButton>("code-add");
    ASSERT_NE(add, nullptr);
    add->setFocus(Qt::MouseFocusReason);
    enterCode("code-add", "42.2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->codes().size() == 2; }, 10000));
    test::drainUi();
    EXPECT_EQ(bar->value(), scrolled);
    auto* name = find<QLineEdit>("edit-name");
    // A redraw that gave the focus to the form's first field would also scroll up and select the
    // name; these checks exclude both.
    EXPECT_NE(QApplication::focusWidget(), name);
    EXPECT_EQ(name->selectedText(), "");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "code-add");
}

TEST_F(DeviceEditorTest, ARefusedRetirementIsShownAsAMessageAndTheListStays) {
    // The same past clock as above: a code made in the current second could not be retired yet,
    // and the retirement below has to succeed.
    Operations earlier(db(), [] { return makeUtcInstant(2024, 1, 10, 9); });
    const Device board =
        earlier.createDevice("Плата", "13.1", std::nullopt, std::nullopt, ManufacturedDate());
    DeviceEditScreen* editor = edit(board.id);
    // A copy and not a reference, so the id stays usable whatever happens to the editor's list.
    const DeviceIdentifier code = editor->codes().front();
    // Retired elsewhere while the editor is open.
    ops().retireIdentifier(code.id);
    click("code-retire-" + QString::fromStdString(code.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<SnackBar>("snack-bar") != nullptr; }, 10000));
    EXPECT_EQ(find<SnackBar>("snack-bar")->text(), "Обозначение «13.1» уже не действует");
    // The refusal does not refresh the list, so the editor still shows the code as active. It also
    // does not count as a change made in this editor.
    EXPECT_FALSE(isRetiredIdentifier(editor->codes().front()));
    EXPECT_FALSE(editor->codesChanged());
}

TEST_F(DeviceEditorTest, ARefusedCodeStaysInTheDialogWithItsMessage) {
    const Device one = device("Первый", "50.1");
    const Device other = device("Второй", "50.2");
    DeviceEditScreen* editor = edit(one.id);
    click("code-add");
    find<QLineEdit>("code-input")->setText("50.2");
    // The code is active on the other device, so the dialog stays open with the error, and it
    // takes a cancel to close it.
    click("code-submit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("code-error"); }, 10000));
    EXPECT_TRUE(
        find<QLabel>("code-error")
            ->text()
            .startsWith("Код «50.2» уже действует у «" + QString::fromStdString(other.displayName) + "»"));
    click("code-cancel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("code-dialog") == nullptr; }, 10000));
    EXPECT_FALSE(editor->codesChanged());
    EXPECT_TRUE(stack->back());
    // Nothing was stored, so the page closes without a question and reports false.
    EXPECT_EQ(result, std::optional<bool>(false));
}

TEST_F(DeviceEditorTest, IdentifiersOfAnotherNamespaceAreShownWithoutActions) {
    const Device old = device("Старый", "60.1");
    // Written straight to the table, as the row needs a namespace of its own. The code is stored
    // twice, as typed and in the form normalizeCode gives.
    auto row = DeviceIdentifiersCompanion::insert(newUuid(), old.id, "L-9", normalizeCode("L-9"));
    row.namespace_ = std::string("legacy");
    db().deviceIdentifiers().insert(row);
    DeviceEditScreen* editor = edit(old.id);
    const DeviceIdentifier* legacy = codeOf(editor, "L-9");
    ASSERT_NE(legacy, nullptr);
    // The row itself is present and only its action is missing; the device's ordinary code keeps
    // the action, so the difference comes from the namespace.
    EXPECT_NE(find("code-" + QString::fromStdString(legacy->id)), nullptr);
    EXPECT_EQ(find("code-retire-" + QString::fromStdString(legacy->id)), nullptr);
    EXPECT_NE(find("code-retire-" + QString::fromStdString(codeOf(editor, "60.1")->id)), nullptr);
}

TEST_F(DeviceEditorTest, BackWithUnsavedEditsAsksFirst) {
    const Device unit = device("Узел", "70.1");
    DeviceEditScreen* editor = edit(unit.id);
    EXPECT_FALSE(editor->isDirty());
    find<QPlainTextEdit>("edit-notes")->setPlainText("проверить крепление");
    EXPECT_TRUE(editor->isDirty());

    // back() returns false because the page does not close yet: it first asks whether to drop the
    // edits.
    EXPECT_FALSE(stack->back());
    ASSERT_NE(find<ConfirmDialog>("confirm-dialog"), nullptr);
    click("confirm-reject");
    // Lets any work started by mistake finish before the test checks that the page is still open
    // and nothing was reported.
    test::settleWorker(reg);
    EXPECT_EQ(stack->top(), editor);
    EXPECT_FALSE(result.has_value());

    EXPECT_FALSE(stack->back());
    click("confirm-accept");
    // Accepting drops the edits and closes the page. The callback gets false, and the database
    // confirms that the notes were never written.
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    EXPECT_FALSE(*result);
    EXPECT_FALSE(reg.devices().details(unit.id)->summary.device.notes.has_value());
}

TEST_F(DeviceEditorTest, AnInvalidDateBlocksTheSaveWithItsMessage) {
    const Device unit = device("Узел", "71.1");
    DeviceEditScreen* editor = edit(unit.id);
    auto* precision = find<QComboBox>("date-precision");
    precision->setCurrentIndex(1);
    Q_EMIT precision->activated(1);
    auto* year = find<QLineEdit>("date-year");
    // Two digits are not accepted as a year, so the save has to stop at the form.
    year->setText("12");
    Q_EMIT year->textEdited("12");
    click("edit-save");
    // A save started in spite of the error would by now have closed the page, which the last check
    // would catch.
    test::settleWorker(reg);
    EXPECT_TRUE(shown("edit-error"));
    EXPECT_FALSE(find<QLabel>("edit-error")->text().isEmpty());
    EXPECT_EQ(stack->top(), editor);
}

// Gives the rack four added entries or events of its own and a board with a note, so relations,
// types and undated entries can each be told apart. The installation is done first, which makes
// the board's note a child entry of the rack.
class CardHistoryTest : public DeviceCardTest {
  protected:
    void SetUp() override {
        rack = device("Стойка", "80.1");
        board = device("Плата", "80.2");
        ops().install(board.id, rack.id, std::nullopt);
        note = entry(rack, QuickEntryKind::note, "осмотр");
        fault = entry(rack, QuickEntryKind::fault, "не включается");
        childNote = entry(board, QuickEntryKind::note, "плата заменена");
        undated(rack, "note");
    }
    // Calls the chip's click() instead of sending a mouse event, so it works even when the chip is
    // scrolled out of view.
    void toggle(const QString& key) {
        auto* chip = find<Chip>(key);
        ASSERT_NE(chip, nullptr) << key.toStdString();
        chip->click();
    }

    Device rack;
    Device board;
    DeviceEvent note;
    DeviceEvent fault;
    DeviceEvent childNote;
};

TEST_F(CardHistoryTest, AHistoryLongerThanThePageSaysHowManyOfHowManyAreShown) {
    open(rack.id);
    EXPECT_FALSE(shown("history-more")) << "a history that fits says nothing";
    // Taken from the page and not written as a number, so the total below, 100 + before, holds
    // whatever events the installation adds.
    const std::size_t before = card->state().history().entries.size();
    for (int i = 0; i < 100; ++i) entry(rack, QuickEntryKind::repair, "ремонт " + std::to_string(i));
    // The open card does not follow entries added behind its back, so a second card is opened and
    // becomes the one under test.
    open(rack.id);
    EXPECT_EQ(card->state().history().entries.size(), cardHistoryLimit);
    ASSERT_TRUE(shown("history-more"));
    EXPECT_EQ(find<QLabel>("history-more")->text(),
              "Показаны первые 100 записей из " + QString::number(100 + before));

    toggle("hf-type-fault");
    // Answers arrive through the event loop, which has not run since the toggle, so one more than
    // the present count is still to come. Only the fault entries remain, they fit on the page, and
    // the note about the limit goes.
    waitHistory(historyLoads + 1);
    EXPECT_FALSE(shown("history-more"));
}

TEST_F(CardHistoryTest, RelationChipsWidenAndNarrowTheHistory) {
    open(rack.id);
    const auto ids = shownEventIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), childNote.id), ids.end());
    auto* tile = find("history-" + QString::fromStdString(childNote.id));
    ASSERT_NE(tile, nullptr);
    bool tagged = false;
    for (QWidget* tag : tile->findChildren<QWidget*>()) {
        // The tag is read from a property, so the check does not depend on how the tag is drawn.
        if (tag->property("tag").toString() ==
            "событие вложенного устройства: " + QString::fromStdString(board.displayName))
            tagged = true;
    }
    EXPECT_TRUE(tagged);

    int applied = historyLoads;
    // Each toggle waits for its own answer, so no read is superseded and the counter rises by
    // exactly one per step.
    for (const char* key : {"relation-own", "relation-child", "relation-parent"}) {
        toggle(key);
        waitHistory(++applied);
    }
    EXPECT_TRUE(card->state().history().entries.empty());
    // With no relation chosen the list is empty without blaming a filter: the relation chips are
    // not part of the type and range filter.
    EXPECT_EQ(find<QLabel>("history-empty")->text(), "записей нет");

    // With only the child relation on, each entry has to come from the board, and its note has to
    // be among them.
    toggle("relation-child");
    waitHistory(++applied);
    const auto children = shownEventIds();
    EXPECT_NE(std::find(children.begin(), children.end(), childNote.id), children.end());
    for (const HistoryEntry& shownEntry : card->state().history().entries) {
        EXPECT_EQ(shownEntry.relation, Relation::child);
        EXPECT_EQ(shownEntry.device.id, board.id);
    }
}

TEST_F(CardHistoryTest, ATypeWithARangeCountsTheUndatedEntriesItHides) {
    open(rack.id);
    int applied = historyLoads;
    toggle("hf-type-note");
    waitHistory(++applied);
    EXPECT_TRUE(shown("hf-clear"));
    // The type alone hides no undated entry; the count appears once a range is set as well.
    EXPECT_FALSE(shown("hf-undated"));

    click("hf-range");
    auto* calendar = find<QCalendarWidget>("hf-calendar");
    ASSERT_NE(calendar, nullptr);
    const QDate today = QDate::currentDate();
    Q_EMIT calendar->clicked(today);
    // The later day is clicked first and the earlier one second. Only the second click completes
    // the range, so one history read follows, and the ends come out in calendar order.
    Q_EMIT calendar->clicked(today.addDays(-3));
    waitHistory(++applied);
    EXPECT_EQ(find<QPushButton>("hf-range")->text(),
              "с " + today.addDays(-3).toString("dd.MM.yyyy") + " по " + today.toString("dd.MM.yyyy"));
    // SetUp added one undated note to the rack; it matches the type but cannot be placed in the
    // range.
    EXPECT_EQ(find<QLabel>("hf-undated")->text(),
              "Скрыто записей без даты: 1 — их нельзя отнести к периоду.");
    for (const HistoryEntry& shownEntry : card->state().history().entries)
        EXPECT_EQ(shownEntry.event.eventType, "note");

    // Opened again, the picker shows the chosen range; a click starts a new one.
    click("hf-range");
    // Removes the first calendar, which waits for deferred deletion under the same name, so the
    // new one is found.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* again = find<QCalendarWidget>("hf-calendar");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->selectedDate(), today.addDays(-3));
    const QColor marked = ThemeController::current().primaryContainer;
    // The range runs from three days ago to today, so 0, 1 and 3 days back are marked and 4 days
    // back is not.
    for (int back : {0, 1, 3})
        EXPECT_EQ(again->dateTextFormat(today.addDays(-back)).background().color(), marked);
    EXPECT_NE(again->dateTextFormat(today.addDays(-4)).background().color(), marked);
    // The first click of a new range drops the old marking, so today is no longer marked. The
    // picker is then closed without a second click.
    Q_EMIT again->clicked(today.addDays(-1));
    EXPECT_NE(again->dateTextFormat(today).background().color(), marked);
    again->close();

    click("hf-clear");
    // One click clears the type and the range together and leads to a single history read.
    waitHistory(++applied);
    EXPECT_TRUE(card->state().filter().isEmpty());
    EXPECT_FALSE(shown("hf-clear"));
    EXPECT_EQ(find<QPushButton>("hf-range")->text(), "любой период");
}

TEST_F(CardHistoryTest, ACorrectedEntryShowsItsCorrectionsWhenExpanded) {
    // Two corrections of the same note, first the text and then the date. The expanded list is
    // expected to give the original first and then the corrections in this order.
    ops().correctEvent(newUuid(), note.id, std::nullopt, std::string("осмотр и чистка"), "опечатка");
    ops().correctEvent(newUuid(), note.id, EventDate::day(2024, 3, 1), std::nullopt, "дата");
    open(rack.id);
    const QString id = QString::fromStdString(note.id);
    auto* notes = find<Expander>("corrections-" + id);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->header()->text(), "исправлено: 2");
    EXPECT_FALSE(notes->isExpanded());
    notes->header()->click();
    EXPECT_TRUE(notes->isExpanded());
    QStringList lines;
    for (QLabel* label : notes->findChildren<QLabel*>()) {
        // Keeps only the labels visible inside the expander, which gives three lines: the original
        // and two corrections.
        if (label->isVisibleTo(notes)) lines << label->text();
    }
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("Было записано: «осмотр», ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("Исправлено (текст) ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("Исправлено (дата) ")) << lines[2].toStdString();
    auto* date = find<DateText>("history-date-" + id);
    // The entry itself carries the corrected date, 1 March 2024, while the original stays in the
    // expander.
    EXPECT_EQ(date->text(), "01.03.2024");
    bool tagged = false;
    for (QWidget* tag : find("history-" + id)->findChildren<QWidget*>()) {
        if (tag->property("tag").toString() == "дата исправлена") tagged = true;
    }
    EXPECT_TRUE(tagged);
}

TEST_F(CardHistoryTest, OfTwoQuickFilterChangesOnlyTheSecondIsShown) {
    // Only history reads are held. The card's first load is a read of another kind, so open()
    // completes without a gate being opened.
    gate(CardRead::history, 2);
    open(rack.id);
    const std::vector<std::string> before = shownEventIds();

    toggle("hf-type-fault");
    toggle("hf-type-note");
    // The filter changes at once with each click; only the entries wait for the worker.
    EXPECT_EQ(card->state().filter().types(), (std::set<std::string>{"fault", "note"}));
    // Both reads are asked for, but just one has begun, because the second waits behind it on the
    // worker.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gates->started() == 1; }, 10000));
    gates->open(0);
    // The first answer reaches the screen while the second read waits at its gate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gates->started() == 2; }, 10000));
    test::drainUi();
    EXPECT_EQ(shownEventIds(), before) << "the answer of the superseded filter was shown";
    // A dropped answer does not raise the historyApplied signal, so the counter stays at zero
    // until the second answer.
    EXPECT_EQ(historyLoads, 0);

    gates->open(1);
    waitHistory(1);
    const auto ids = shownEventIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), note.id), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), fault.id), ids.end());
    for (const HistoryEntry& shownEntry : card->state().history().entries)
        EXPECT_TRUE(shownEntry.event.eventType == "note" || shownEntry.event.eventType == "fault");
}

TEST_F(CardHistoryTest, TheCardsHistoryReadAnswersAsTheThreeHistoryQueries) {
    // The correction moves the fault to 2024, outside the range used below, and the next line adds
    // an undated fault. A type with a range then has both something to exclude and something to
    // count as hidden.
    ops().correctEvent(newUuid(), fault.id, EventDate::day(2024, 3, 1), std::nullopt, "дата");
    undated(rack, "fault");
    const CalendarDay from = calendarDayOfDate(QDate::currentDate().addDays(-2));
    const CalendarDay to = calendarDayOfDate(QDate::currentDate());
    // Covers no filter, type only, range only, both together, a range open at its start, and an
    // empty set of relations, where the answers must still agree.
    const struct {
        const char* name;
        std::set<Relation> relations;
        HistoryFilter filter;
    } cases[] = {
        {"everything", {Relation::own, Relation::child, Relation::parent}, {}},
        {"own notes", {Relation::own}, HistoryFilter({"note"}, std::nullopt, std::nullopt)},
        {"a range", {Relation::own, Relation::child}, HistoryFilter({}, from, to)},
        {"a type and a range", {Relation::own}, HistoryFilter({"fault"}, from, to)},
        {"an open range", {Relation::own}, HistoryFilter({}, std::nullopt, to)},
        {"no relation", {}, HistoryFilter({"note"}, from, to)},
    };
    HistoryQueries history = reg.history();
    for (const auto& c : cases) {
        // readHistory gives entries, types and the undated count in one page; each part must equal
        // the separate query given the same arguments. It is called directly on the test thread,
        // with no card or worker between.
        const HistoryPage page = readHistory(reg, rack, c.relations, c.filter);
        EXPECT_EQ(page.entries, history.deviceHistory(rack, c.relations, c.filter, cardHistoryLimit))
            << c.name;
        EXPECT_EQ(page.types, history.typesOf(rack, c.relations)) << c.name;
        EXPECT_EQ(page.undatedHidden, history.undatedHidden(rack, c.filter, c.relations)) << c.name;
    }
}

TEST_F(CardHistoryTest, OwnEntriesOfAnEditableCardOfferCorrection) {
    std::optional<std::string> asked;
    DeviceCardParts parts;
    parts.correct = [&asked](DeviceCard&, const HistoryEntry& picked, CardDone done) {
        asked = picked.event.id;
        // Reports that nothing was stored, so the card has no reason to load again.
        done(false);
    };
    open(rack.id, parts);
    EXPECT_TRUE(shown("correct-" + QString::fromStdString(note.id)));
    // Only the rack's own entries can be corrected here; the board's note is shown but offers no
    // action.
    EXPECT_EQ(find("correct-" + QString::fromStdString(childNote.id)), nullptr);
    click("correct-" + QString::fromStdString(note.id));
    EXPECT_EQ(asked, note.id);
    test::settleWorker(reg);
    EXPECT_EQ(loads, 1) << "a sheet that stored nothing reloads nothing";

    // Without a correction sheet the action is not offered at all.
    stack->back();
    open(rack.id);
    EXPECT_EQ(find("correct-" + QString::fromStdString(note.id)), nullptr);
}

// Has one board standing in the rack at place A1 from the day of the test. A pick in the distant
// past therefore finds nothing, and a later pick finds the board.
class CompositionOnDateTest : public DeviceCardTest {
  protected:
    void SetUp() override {
        rack = device("Стойка", "90.1");
        board = device("Плата", "90.2");
        ops().install(board.id, rack.id, std::string("A1"));
    }
    // Looked up at each call, since a redraw of the card may have put a new section in place of
    // the old one.
    CompositionOnDate* section() { return find<CompositionOnDate>("as-of"); }
    // Sends the calendar's clicked signal directly, so the day does not have to be on the month
    // shown.
    void pick(const QDate& day) {
        click("asof-pick");
        auto* calendar = find<QCalendarWidget>("asof-calendar");
        ASSERT_NE(calendar, nullptr);
        Q_EMIT calendar->clicked(day);
    }

    Device rack;
    Device board;
};

TEST_F(CompositionOnDateTest, OfTwoQuickPicksOnlyTheSecondApplies) {
    gate(CardRead::compositionOnDay, 2);
    open(rack.id);
    EXPECT_EQ(find<QPushButton>("asof-pick")->text(), "Выбрать дату");
    EXPECT_FALSE(shown("asof-reset"));

    // The two days have different answers: in 2001 nothing was installed, while tomorrow the board
    // is in place. An answer of the wrong day could not be mistaken for the right one.
    const QDate before(2001, 1, 1);
    const QDate tomorrow = QDate::currentDate().addDays(1);
    pick(before);
    pick(tomorrow);
    EXPECT_TRUE(section()->isLoading());
    gates->open(0);
    // The second read has begun, so the first has finished; after the event loop has run, its
    // answer has been delivered and must have been dropped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gates->started() == 2; }, 10000));
    test::drainUi();
    EXPECT_TRUE(section()->isLoading()) << "the first day's answer was applied";
    EXPECT_FALSE(shown("asof-result"));

    gates->open(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section()->isLoading(); }, 10000));
    test::drainUi();
    EXPECT_EQ(section()->day(), std::optional<QDate>(tomorrow));
    EXPECT_TRUE(shown("asof-result"));
    // The line gives the place and then the name, here "A1: " and the board's name.
    EXPECT_EQ(find<QLabel>("asof-stood-" + QString::fromStdString(board.id))->text(),
              "A1: " + QString::fromStdString(board.displayName));
}

TEST_F(CompositionOnDateTest, ResetWhileLoadingDropsTheLateAnswer) {
    gate(CardRead::compositionOnDay, 1);
    open(rack.id);
    pick(QDate::currentDate());
    // The read has to be under way before the reset, so that an answer is certain to arrive after
    // it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gates->started() == 1; }, 10000));
    EXPECT_TRUE(shown("asof-progress"));
    click("asof-reset");
    EXPECT_FALSE(section()->day().has_value());
    gates->open(0);
    // Gives the late answer time to arrive; otherwise the checks below would pass before it could
    // do harm.
    test::settleWorker(reg);
    EXPECT_FALSE(section()->day().has_value());
    EXPECT_FALSE(section()->isLoading());
    EXPECT_FALSE(shown("asof-result"));
    EXPECT_EQ(find<QPushButton>("asof-pick")->text(), "Выбрать дату");
}

TEST_F(CompositionOnDateTest, ADayBeforeTheInstallationShowsNothingReliable) {
    open(rack.id);
    pick(QDate(2001, 1, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("asof-result"); }, 10000));
    QStringList texts;
    for (QLabel* label : find("asof-result")->findChildren<QLabel*>()) texts << label->text();
    // Two separate statements are expected: the rack stood in no assembly that day, and nothing
    // was installed in it.
    EXPECT_TRUE(texts.contains("достоверно ни в какую сборку не входил"));
    EXPECT_TRUE(texts.contains("достоверно ничего не установлено"));
    EXPECT_EQ(find<QPushButton>("asof-pick")->text(), "01.01.2001");
}

// Puts the search screen at the root of the stack instead of an empty widget, so cards open over
// it and closing them returns to it. It builds its own stack and does not use open(), so the load
// counters stay at zero here.
class SearchToCardTest : public DeviceCardTest {
  protected:
    void openSearch() {
        stack = std::make_unique<PageStack>();
        search = new SearchScreen(reg, nullptr, stack.get());
        stack->setRoot(search);
        stack->resize(1280, 900);
        stack->show();
        settle();
    }
    void settle() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !search->isLoading(); }, 10000));
        test::drainUi();
    }
    // The rows are drawn by the view and are not widgets, so find() cannot reach them. The row is
    // scrolled into view first, because its rectangle is used as a position in the viewport, and
    // pending events are handled so that the position is current.
    void clickRow(const QString& key) {
        SearchResultsView* view = search->results();
        auto* model = static_cast<SearchResultsModel*>(view->model());
        const int row = model->rowOfKey(key);
        ASSERT_GE(row, 0) << key.toStdString();
        view->scrollTo(model->index(row));
        QApplication::processEvents();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->rectOf(key).center());
    }
    // Waits until the top page is a card with its data loaded. The page is looked up at each poll,
    // because the card may be pushed later; after a timeout the last candidate is returned and may
    // be null.
    DeviceCard* topCard() {
        DeviceCard* top = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                top = dynamic_cast<DeviceCard*>(stack->top());
                return top && top->state().body() == CardBody::card;
            },
            10000));
        return top;
    }
    SearchScreen* search = nullptr;
};

TEST_F(SearchToCardTest, ARowOpensItsCardAndClosingItSearchesAgain) {
    const Device pump = device("Насос", "95.1");
    openSearch();
    ASSERT_EQ(search->shownRows(), 1u);
    clickRow("row-" + QString::fromStdString(pump.id));
    DeviceCard* opened = topCard();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->state().deviceId(), pump.id);

    // The device is archived behind the search screen's back, so its row can disappear only if
    // closing the card starts a new search.
    ops().archiveDevice(pump.id);
    EXPECT_TRUE(stack->back());
    ASSERT_TRUE(QTest::qWaitFor([&] { return search->shownRows() == 0 && !search->isLoading(); }, 10000));
}

TEST_F(SearchToCardTest, ACreatedDeviceOpensItsCard) {
    openSearch();
    click(find("open-new-device"));
    ASSERT_NE(dynamic_cast<NewDeviceScreen*>(stack->top()), nullptr);
    // Only the code is entered, and the card's title then shows the code in place of a name.
    find<QLineEdit>("new-code")->setText("96.1");
    click("new-submit");
    DeviceCard* opened = topCard();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->state().title(), "96.1");
    EXPECT_TRUE(stack->back());
    settle();
    // The list was empty at the start; the new device appears because going back searches again.
    EXPECT_EQ(search->shownRows(), 1u);
}

TEST_F(DeviceCardTest, ACardOpenedFromACardReloadsItOnClose) {
    const Device rack = device("Стойка", "97.1");
    const Device board = device("Плата", "97.2");
    open(rack.id);
    // This card is not opened through open(), so its signals are not counted. The second load
    // waited for below can therefore only be the outer card's reload.
    card->openDevice(board.id);
    auto* inner = dynamic_cast<DeviceCard*>(stack->top());
    ASSERT_NE(inner, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return inner->state().body() == CardBody::card; }, 10000));
    EXPECT_TRUE(stack->back());
    waitLoads(2);
    EXPECT_EQ(stack->top(), card);
}

}  // namespace
}  // namespace norvane
