/*
 * Exercises the widgets the screens are built from: the page stack, sheets, dialogs, snack bars,
 * chips, buttons, date fields, the file picker, labels and the state switch. The fixture shows one
 * 900 by 600 window, and a test puts widgets into it, sends real mouse and key events or calls
 * setters, and compares visible state, geometry and the answers its callbacks collected. Overlays
 * and pickers answer through a callback after the opening call has returned, so tests first check
 * that nothing was answered and then act. Several checks depend on events being processed first,
 * for layout, deferred deletion or background loading.
 */
#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFrame>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <QVBoxLayout>
#include <fstream>

#include "platform/utf8_path.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/controls.h"
#include "ui/kit/date_pickers.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/file_picker.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/row_list.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/text.h"

namespace norvane {
namespace {

// A page that keeps the user while it has unsaved text and hands its text back.
class EditorPage : public Page {
  public:
    EditorPage() {
        auto* layout = new QVBoxLayout(this);
        save = new QPushButton("Сохранить", this);
        layout->addWidget(save);
        // finish() hands over its own result, unlike a plain back, which takes the one from
        // backResult().
        connect(save, &QPushButton::clicked, this, [this] { finish(QString("сохранено")); });
    }
    // Asked on the way back and not on finish(), so saving closes the page even while it is dirty.
    bool allowBack() override {
        if (!dirty) return true;
        ++refusedBacks;
        return false;
    }
    QVariant backResult() const override { return QString("без изменений"); }

    bool dirty = false;
    int refusedBacks = 0;
    QPushButton* save;
};

// Widgets made with new belong to the window once they have it as parent. Those declared as locals
// in a test are destroyed before the fixture, so they leave the window before it deletes its
// children.
class KitTest : public testing::Test {
  protected:
    void SetUp() override {
        window.resize(900, 600);
        window.show();
        // Clicks, focus and visibility are dependable once the window system has exposed the
        // window, so no test starts earlier.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};

TEST_F(KitTest, PageStackReturnsResultsAndLetsAPageInterceptBack) {
    auto* stack = new PageStack(&window);
    stack->resize(window.size());
    stack->setRoot(new QLabel("корень"));
    // A child added to a window that is already shown stays hidden until it is shown itself.
    stack->show();
    std::vector<QString> results;
    auto* page = new EditorPage;
    stack->push(page, [&](const QVariant& result) { results.push_back(result.toString()); });
    // The root is not counted, so one pushed page gives a depth of 1.
    EXPECT_EQ(stack->depth(), 1);

    page->dirty = true;
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_EQ(page->refusedBacks, 1);
    EXPECT_EQ(stack->depth(), 1);
    EXPECT_TRUE(results.empty());

    // The page is still dirty here, yet it closes: finish() does not ask allowBack().
    QTest::mouseClick(page->save, Qt::LeftButton);
    EXPECT_EQ(stack->depth(), 0);
    EXPECT_EQ(results, std::vector<QString>{"сохранено"});

    auto* second = new EditorPage;
    stack->push(second, [&](const QVariant& result) { results.push_back(result.toString()); });
    QTest::keyClick(second, Qt::Key_Escape);
    EXPECT_EQ(stack->depth(), 0);
    EXPECT_EQ(results.back(), "без изменений");
    // Back on the root alone does nothing.
    EXPECT_FALSE(stack->back());
}

TEST_F(KitTest, SheetCannotBeDismissedWhileBusy) {
    auto* anchor = new QWidget(&window);
    auto* sheet = new BottomSheet(anchor, "Новая запись", new QLabel("Содержимое листа"));
    std::vector<QVariant> results;
    sheet->open([&](const QVariant& result) { results.push_back(result); });
    ASSERT_TRUE(sheet->isVisible());
    // The sheet covers the whole window although it was given a small anchor widget, so a click
    // beside the panel lands on the sheet itself.
    EXPECT_EQ(sheet->geometry(), window.rect());
    // With a window 900 wide this is (450, 10), near the top edge. The check below makes sure the
    // panel does not reach it, or the clicks would test the panel instead of the dimmed area.
    QPoint outside(window.width() / 2, 10);
    ASSERT_FALSE(sheet->panel()->geometry().contains(outside));

    // Busy blocks both ways out, Esc and a click outside, so work under way cannot lose its sheet.
    sheet->setBusy(true);
    QTest::keyClick(sheet, Qt::Key_Escape);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, outside);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(results.empty());

    // A click on the panel itself never dismisses.
    sheet->setBusy(false);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->panel()->geometry().center());
    EXPECT_TRUE(results.empty());

    QTest::mouseClick(sheet, Qt::LeftButton, {}, outside);
    ASSERT_EQ(results.size(), 1u);
    // A dismissal answers with an invalid QVariant, which a caller can tell from any value given
    // to finish().
    EXPECT_FALSE(results.front().isValid());
    EXPECT_FALSE(sheet->isVisible());

    auto* saved = new BottomSheet(anchor, "", new QLabel("ещё"));
    saved->open([&](const QVariant& result) { results.push_back(result); });
    // The sheet gets more calls after this one, so finish() may hide it at once but has to leave
    // its deletion for later.
    saved->finish(true);
    saved->finish(false);  // a second finish changes nothing
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results.back().toBool());
    QTest::keyClick(saved, Qt::Key_Escape);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(KitTest, SnackBarOutlivesThePageThatShowedIt) {
    auto* page = new QWidget(&window);
    page->show();
    bool acted = false;
    // The long time of 60000 ms keeps the bar from running out in the middle of the test.
    SnackBar* snack = SnackBar::show(
        page, "Запись сохранена", "Отменить", [&] { acted = true; }, 60000);
    // The bar has to belong to the window and not to the page, or it would be deleted here
    // together with its action.
    delete page;
    QApplication::processEvents();
    // Looked up afresh from the window, so the old pointer is compared and not followed.
    auto* shown = window.findChild<SnackBar*>("snack-bar");
    ASSERT_EQ(shown, snack);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->text(), "Запись сохранена");
    QTest::mouseClick(shown->findChild<QPushButton*>("snack-action"), Qt::LeftButton);
    EXPECT_TRUE(acted);

    // A second one replaces the first.
    SnackBar::show(&window, "Первая", {}, {}, 60000);
    SnackBar::show(&window, "Вторая", {}, {}, 60000);
    // A replaced bar may still be a child of the window while it waits for deletion, so the
    // visible ones are counted.
    std::vector<SnackBar*> visible;
    for (SnackBar* bar : window.findChildren<SnackBar*>()) {
        if (bar->isVisible()) visible.push_back(bar);
    }
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible.front()->text(), "Вторая");
}

TEST_F(KitTest, ChipsActAsActionFilterInputAndMenu) {
    auto* layout = new QVBoxLayout(&window);
    auto* filter = new Chip(Chip::Kind::filter, "Исправные");
    auto* input = new Chip(Chip::Kind::input, "Ячейка 7");
    auto* menu = new Chip(Chip::Kind::menu, "Положение");
    menu->setObjectName("chip-placement");
    for (Chip* chip : {filter, input, menu}) layout->addWidget(chip);
    // Lets the layout give the chips their sizes, which the click positions below are worked out
    // from.
    QApplication::processEvents();

    int widthBefore = filter->sizeHint().width();
    QTest::mouseClick(filter, Qt::LeftButton);
    EXPECT_TRUE(filter->isChecked());
    // The room of the check mark was kept while unchecked: nothing beside the chip moves.
    EXPECT_EQ(filter->sizeHint().width(), widthBefore);

    int removals = 0;
    int clicks = 0;
    QObject::connect(input, &Chip::removeRequested, [&] { ++removals; });
    QObject::connect(input, &Chip::clicked, [&] { ++clicks; });
    // Twelve pixels from the right edge is the remove mark. Such a click has to ask for the
    // removal alone, without the chip's ordinary clicked, or one press would act twice.
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(input->width() - 12, input->height() / 2));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(10, input->height() / 2));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(clicks, 1);

    menu->setChoices({"Любое положение", "Не установлены", "Установлены в сборку"});
    // The click returns with the menu still open, so the menu does not block and its actions can
    // be triggered from here.
    QTest::mouseClick(menu, Qt::LeftButton);
    ASSERT_NE(menu->menu(), nullptr);
    EXPECT_TRUE(menu->menu()->isVisible());
    menu->menu()->actions().at(1)->trigger();
    EXPECT_EQ(menu->chosen(), 1);
    // -1 stands for no choice; otherwise chosen() is the position in the list, so the second
    // action gave 1.
    menu->setChosen(-1);
    EXPECT_EQ(menu->chosen(), -1);
}

// A chip keeps its measured text: each change of what it shows must measure it again, as a new chip would.
TEST_F(KitTest, ChipSizeFollowsItsTextChoiceLimitAndFont) {
    QFont larger = QApplication::font();
    larger.setPixelSize(22);
    struct Change {
        const char* what;
        std::function<void(Chip&)> apply;
        // Whether the change must alter the size. Without this, a setter that did nothing would
        // pass, as the used and the fresh chip would still agree.
        bool resizes;
    };
    const std::vector<Change> changes = {
        {"a longer text", [](Chip& chip) { chip.setText("Положение в сборке и на складе"); }, true},
        {"a choice", [](Chip& chip) { chip.setChosen(1); }, true},
        {"the choice taken back",
         [](Chip& chip) {
             // Back at no choice the chip shows its caption again, so its size has to return to
             // the first one and not stay at that of the choice.
             chip.setChosen(1);
             chip.setChosen(-1);
         },
         false},
        {"a tighter limit", [](Chip& chip) { chip.setMaximumTextWidth(40); }, true},
        {"a larger font", [larger](Chip& chip) { chip.setFont(larger); }, true},
    };
    auto made = [](Chip& chip) {
        chip.setChoices({"Любое", "Установлены в сборку на объекте"});
        chip.setMaximumTextWidth(220);
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        Chip used(Chip::Kind::menu, "Положение");
        made(used);
        // Asking for the size here fills the kept measurement. Without it the change would come
        // before the first measuring and a stale value could not show.
        const QSize before = used.sizeHint();
        change.apply(used);
        // The reference chip gets the change before it is measured for the first time, so it
        // cannot hold an old size.
        Chip fresh(Chip::Kind::menu, "Положение");
        made(fresh);
        change.apply(fresh);
        EXPECT_EQ(used.sizeHint(), fresh.sizeHint());
        EXPECT_EQ(used.sizeHint() != before, change.resizes);
    }
}

// The box drawn from its cached ends against the antialiased rounded rectangle it stands for, on an opaque
// page as in the window: widths from the narrowest the ends allow to a long chip, each look a chip takes.
TEST_F(KitTest, ChipBoxMatchesTheRoundedRectangleItStandsFor) {
    struct Look {
        const char* what;
        QColor page;
        QColor fill;
        std::optional<QColor> outline;
    };
    QColor halfFill(0x3a, 0x5f, 0x8c);
    // A half-transparent fill shows up overlaps: where two pieces covered the same pixel, the
    // colour would be laid on twice and come out denser.
    halfFill.setAlphaF(0.5f);
    const std::vector<Look> looks = {
        {"outlined on a light page", QColor(0xfd, 0xfc, 0xff), QColor(0xfd, 0xfc, 0xff),
         QColor(0x74, 0x77, 0x7f)},
        {"selected, no outline", QColor(0xfd, 0xfc, 0xff), QColor(0xd7, 0xe3, 0xf7), std::nullopt},
        {"outlined on a dark page", QColor(0x1a, 0x1c, 0x1e), QColor(0x22, 0x24, 0x27),
         QColor(0x8e, 0x90, 0x99)},
        {"disabled, half the fill", QColor(0xff, 0xff, 0xff), halfFill, QColor(0x74, 0x77, 0x7f)},
    };
    for (const Look& look : looks) {
        for (int width : {21, 22, 40, 97, 260}) {
            SCOPED_TRACE(std::string(look.what) + ", " + std::to_string(width) + " wide");
            // The image leaves 3 pixels free on the left and right and 2 above and below (2 + 32 +
            // 2 = 36), so paint that strays outside the box is compared too.
            const QRect box(3, 2, width, 32);
            QImage direct(width + 6, 36, QImage::Format_RGB32);
            direct.fill(look.page);
            // Copied after the fill, so both drawings start from the same page colour.
            QImage pieces = direct.copy();
            {
                // The block ends the painter before the pixels are read.
                QPainter painter(&direct);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.setPen(look.outline ? QPen(*look.outline, 1) : QPen(Qt::NoPen));
                painter.setBrush(look.fill);
                // A pen one pixel wide is centred on its path, so the half-pixel inset puts the
                // outline on whole pixels inside the box. For a width of 21 the path runs from x
                // 3.5 to 23.5.
                painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            }
            {
                QPainter painter(&pieces);
                painter.setRenderHint(QPainter::Antialiasing);
                drawChipBox(painter, box, look.fill, look.outline);
            }
            // The largest difference in any colour channel of any pixel, so one bad pixel at a
            // joint is not averaged away.
            int worst = 0;
            for (int y = 0; y < direct.height(); ++y) {
                for (int x = 0; x < direct.width(); ++x) {
                    const QRgb a = direct.pixel(x, y);
                    const QRgb b = pieces.pixel(x, y);
                    worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                      std::abs(qBlue(a) - qBlue(b))});
                }
            }
            // Two steps out of 255 leave room for rounding in the blending, but not for a visible
            // seam.
            EXPECT_LE(worst, 2);
        }
    }
}

TEST_F(KitTest, SegmentedChoiceCanBeLeftEmptyOnlyWhenAllowed) {
    // The second argument says whether a click on the chosen segment may clear it.
    SegmentedChoice open({"Год", "Месяц", "День"}, true, &window);
    SegmentedChoice strict({"Год", "Месяц"}, false, &window);
    std::vector<int> changes;
    QObject::connect(&open, &SegmentedChoice::selectedChanged, [&](int index) { changes.push_back(index); });
    QTest::mouseClick(open.segment(1), Qt::LeftButton);
    QTest::mouseClick(open.segment(1), Qt::LeftButton);
    QTest::mouseClick(open.segment(2), Qt::LeftButton);
    // The first click chooses 1, the same segment again clears the choice and reports -1, and the
    // third chooses 2.
    EXPECT_EQ(changes, (std::vector<int>{1, -1, 2}));
    EXPECT_TRUE(open.segment(2)->isChecked());
    EXPECT_FALSE(open.segment(1)->isChecked());

    QTest::mouseClick(strict.segment(0), Qt::LeftButton);
    // Where empty is not allowed, the second click has to leave the segment checked, although a
    // checkable button would by itself turn off.
    QTest::mouseClick(strict.segment(0), Qt::LeftButton);
    EXPECT_EQ(strict.selected(), 0);
    EXPECT_TRUE(strict.segment(0)->isChecked());
}

TEST_F(KitTest, SwitchRowBusyButtonBadgeAndExpanderReactAsShown) {
    auto* layout = new QVBoxLayout(&window);
    auto* row = new SwitchRow("Показывать архив", "Карточки, убранные в архив");
    auto* busy = new BusyButton("Сохранить");
    auto* badge = new BadgeButton("Ждут");
    auto* expander = new Expander("Подробнее", new QLabel("Скрытый текст"));
    // The list type is spelled out because the four pointers have different types and a plain
    // braced list could not deduce one.
    for (QWidget* widget : std::initializer_list<QWidget*>{row, busy, badge, expander})
        layout->addWidget(widget);
    QApplication::processEvents();

    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    EXPECT_TRUE(row->isChecked());
    // The switch lies inside the row, so this click must turn it once. If both the row and the
    // switch acted on it, the state would end up on again.
    QTest::mouseClick(row->toggle(), Qt::LeftButton);
    EXPECT_FALSE(row->isChecked());

    int pressed = 0;
    QObject::connect(busy, &QPushButton::clicked, [&] { ++pressed; });
    busy->setBusy(true);
    EXPECT_EQ(busy->text(), "…");
    // While busy the click is swallowed, so an action cannot be started twice; the counter stays
    // at 0 until busy ends.
    QTest::mouseClick(busy, Qt::LeftButton);
    EXPECT_EQ(pressed, 0);
    busy->setBusy(false);
    EXPECT_EQ(busy->text(), "Сохранить");
    QTest::mouseClick(busy, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);

    // With a busy text of its own; a text set while busy shows once the action ends.
    BusyButton replace("Заменить", "Замена…", &window);
    // Measured before the text changes, to compare with the width while the longer or shorter busy
    // text is shown.
    int idleWidth = replace.sizeHint().width();
    replace.setBusy(true);
    EXPECT_EQ(replace.text(), "Замена…");
    EXPECT_FALSE(replace.isEnabled());
    EXPECT_EQ(replace.sizeHint().width(), idleWidth);  // the row around it does not move
    // The new text is kept aside while busy and replaces "Заменить" when busy ends, so it neither
    // hides the progress text nor gets lost.
    replace.setIdleText("Заменить ещё");
    EXPECT_EQ(replace.text(), "Замена…");
    replace.setBusy(false);
    EXPECT_EQ(replace.text(), "Заменить ещё");
    EXPECT_TRUE(replace.isEnabled());

    EXPECT_FALSE(badge->badgeShown());
    badge->setCount(7);
    EXPECT_EQ(badge->badgeText(), "7");
    // This badge shortens what is above its limit: 7 is shown as it is, 150 becomes "99+".
    badge->setCount(150);
    EXPECT_EQ(badge->badgeText(), "99+");
    badge->setCount(0);
    // With a count of 0 the badge would be hidden; the dot shows it again, with no text.
    badge->setDot(true);
    EXPECT_TRUE(badge->badgeShown());
    EXPECT_EQ(badge->badgeText(), "");

    // Found by type alone, so this counts on the content being the first QLabel in the expander.
    auto* hidden = expander->findChild<QLabel*>();
    EXPECT_FALSE(hidden->isVisible());
    QTest::mouseClick(expander->header(), Qt::LeftButton);
    EXPECT_TRUE(expander->isExpanded());
    EXPECT_TRUE(hidden->isVisible());
}

TEST_F(KitTest, FlowLayoutWrapsIntoRowsAsWideAsItIsGiven) {
    auto* holder = new QWidget(&window);
    auto* flow = new FlowLayout(holder, 8);
    std::vector<QWidget*> buttons;
    for (int index = 0; index < 6; ++index) {
        // The fixed size makes the row arithmetic below independent of fonts and style.
        auto* button = new QFrame;
        button->setFixedSize(100, 30);
        flow->addWidget(button);
        buttons.push_back(button);
    }
    holder->setGeometry(0, 0, 330, 200);
    holder->show();
    QApplication::processEvents();
    // Three of 100 with gaps of 8 fit into 330: two rows.
    EXPECT_EQ(buttons[2]->y(), buttons[0]->y());
    // The fourth would need 4 * 100 + 3 * 8 = 424, so it starts a new row at 30 + 8 = 38.
    EXPECT_EQ(buttons[3]->y(), buttons[0]->y() + 38);
    EXPECT_EQ(buttons[3]->x(), 0);
    // Two rows of 30 with one gap of 8 give 68. At 1000 all six fit in one row, as they need 640;
    // at 150 each takes a row of its own, which makes 220.
    EXPECT_EQ(flow->heightForWidth(330), 68);
    EXPECT_EQ(flow->heightForWidth(1000), 30);
    EXPECT_EQ(flow->heightForWidth(150), 6 * 30 + 5 * 8);
}

TEST_F(KitTest, DatePickersTakeTheClickedDaysInOrder) {
    DateField single("Дата", &window);
    EXPECT_EQ(single.text(), "Дата");
    single.setDate(QDate(2021, 3, 15));
    EXPECT_EQ(single.text(), "15.03.2021");

    DateRangeField range("Период", &window);
    range.show();
    QTest::mouseClick(&range, Qt::LeftButton);
    ASSERT_NE(range.calendar(), nullptr);
    // The calendar's signal is sent directly, so the test need not find the cell of a day on the
    // screen.
    Q_EMIT range.calendar()->clicked(QDate(2024, 2, 10));
    // The first click is held back: a range with one end is not yet reported through start().
    EXPECT_FALSE(range.start().isValid());
    Q_EMIT range.calendar()->clicked(QDate(2024, 2, 1));
    // The later day was clicked first, so the two ends had to be put in order.
    EXPECT_EQ(range.start(), QDate(2024, 2, 1));
    EXPECT_EQ(range.end(), QDate(2024, 2, 10));
    EXPECT_EQ(range.text(), "01.02.2024 – 10.02.2024");
    range.clear();
    EXPECT_EQ(range.text(), "Период");
}

// The ways a confirmation ends, each with its one answer.
TEST_F(KitTest, ConfirmDialogAnswersOnceWithoutAnEventLoopOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(ConfirmDialog*)> act;
        bool answer;
    };
    const Case cases[] = {
        {"accept", [](ConfirmDialog* d) { QTest::mouseClick(d->acceptButton(), Qt::LeftButton); }, true},
        {"reject", [](ConfirmDialog* d) { QTest::mouseClick(d->rejectButton(), Qt::LeftButton); }, false},
        {"escape", [](ConfirmDialog* d) { QTest::keyClick(d->acceptButton(), Qt::Key_Escape); }, false},
        {"enter", [](ConfirmDialog* d) { QTest::keyClick(d->acceptButton(), Qt::Key_Return); }, true},
        {"scrim", [](ConfirmDialog* d) { QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(5, 5)); }, false},
    };
    auto* field = new QLineEdit(&window);
    field->show();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Set anew in each round, so that the return of the focus afterwards is checked for each
        // way of closing.
        field->setFocus();
        std::vector<bool> answers;
        ConfirmDialog* dialog =
            ConfirmDialog::ask(field, "Выйти без сохранения?", "Введённое пропадёт.", "Выйти", "Остаться",
                               [&](bool accepted) { answers.push_back(accepted); });
        // ask came back before any answer: nothing waited for the user.
        EXPECT_TRUE(answers.empty());
        // Becomes null when the dialog is deleted, which shows that a closed dialog does not pile
        // up in the window.
        QPointer<ConfirmDialog> alive(dialog);
        // The lookup by name finds this dialog because the previous round waited until its own was
        // deleted.
        ASSERT_EQ(window.findChild<ConfirmDialog*>("confirm-dialog"), dialog);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->geometry(), window.rect());
        EXPECT_EQ(dialog->findChild<QLabel*>("confirm-title")->text(), "Выйти без сохранения?");
        EXPECT_EQ(dialog->findChild<QLabel*>("confirm-text")->text(), "Введённое пропадёт.");
        EXPECT_EQ(dialog->acceptButton()->objectName(), "confirm-accept");
        EXPECT_EQ(dialog->rejectButton()->text(), "Остаться");
        EXPECT_TRUE(window.rect().contains(dialog->card()->geometry()));
        // The accept button has the focus from the start, so the keys of the escape and enter
        // cases go where a user's would.
        EXPECT_EQ(QApplication::focusWidget(), dialog->acceptButton());
        item.act(dialog);
        EXPECT_EQ(answers, std::vector<bool>{item.answer});
        EXPECT_FALSE(dialog->isVisible());
        // The focus goes back to where it was.
        EXPECT_EQ(QApplication::focusWidget(), field);
        // A late answer, the opposite of the first, has to be ignored. The dialog still exists
        // here because closing leaves its deletion to the event loop.
        dialog->answer(!item.answer);
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 2000));
    }
}

TEST_F(KitTest, DialogKeepsTheKeysFromThePageUnderIt) {
    auto* stack = new PageStack(&window);
    stack->resize(window.size());
    stack->setRoot(new QLabel("корень"));
    stack->show();
    // This page is not dirty, so an Esc that reached it would close it.
    stack->push(new EditorPage);
    bool answered = false;
    ConfirmDialog* dialog = ConfirmDialog::ask(stack, "Удалить черновик?", "Черновик будет удалён.",
                                               "Удалить", "Отмена", [&](bool) { answered = true; });
    // Tab goes round the two buttons only.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The focus began on the accept button. Two Tabs bring it back there, and Backtab from it
    // wraps round to the reject button.
    EXPECT_EQ(QApplication::focusWidget(), dialog->rejectButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), dialog->acceptButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), dialog->rejectButton());
    // Esc answers the dialog and does not close the page underneath.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(answered);
    // A depth of 1 means the page under the dialog is still open, so Esc stopped at the dialog.
    EXPECT_EQ(stack->depth(), 1);
}

TEST_F(KitTest, MessageDialogClosesOnceWithItsSingleButton) {
    int closed = 0;
    MessageDialog* message =
        MessageDialog::show(&window, "Снять нельзя", "Экземпляр установлен в сборку.", [&] { ++closed; });
    // show() returns with the message still open; the callback has to wait for the button or Esc.
    EXPECT_EQ(closed, 0);
    ASSERT_EQ(window.findChild<MessageDialog*>("message-dialog"), message);
    EXPECT_EQ(message->button()->text(), "Понятно");
    EXPECT_EQ(message->button()->objectName(), "message-ok");
    EXPECT_EQ(message->card()->findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(message->findChild<QLabel*>("message-text")->text(), "Экземпляр установлен в сборку.");
    QTest::mouseClick(message->button(), Qt::LeftButton);
    // The message was closed by the click, so Esc must not call back a second time.
    QTest::keyClick(message, Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(message->isVisible());

    // Without a title the card holds only the text and the button.
    MessageDialog* plain = MessageDialog::show(&window, "", "Готово.");
    // The title label is not created at all, so no empty line is left above the text.
    EXPECT_EQ(plain->findChild<QLabel*>("message-title"), nullptr);
    QTest::keyClick(plain->button(), Qt::Key_Escape);
    EXPECT_FALSE(plain->isVisible());
}

// A dialog over a sheet: both over the window, the dialog on top, and the sheet still there afterwards.
TEST_F(KitTest, DialogOpensOverASheet) {
    auto* sheet = new BottomSheet(&window, "Новая запись", new QLabel("Содержимое"));
    sheet->open();
    bool discard = false;
    ConfirmDialog* dialog = ConfirmDialog::ask(sheet->panel(), "Не сохранять запись?", "Текст пропадёт.",
                                               "Не сохранять", "Вернуться", [&](bool yes) { discard = yes; });
    // Although asked from the sheet's panel, the dialog is a child of the window and so covers the
    // sheet as well.
    EXPECT_EQ(dialog->parentWidget(), &window);
    // childAt gives the deepest widget at the point, which may be something inside the dialog, so
    // its descendants are accepted too.
    QWidget* onTop = window.childAt(window.rect().center());
    EXPECT_TRUE(onTop == dialog || dialog->isAncestorOf(onTop));
    QTest::mouseClick(dialog->rejectButton(), Qt::LeftButton);
    EXPECT_FALSE(discard);
    EXPECT_TRUE(sheet->isVisible());
}

// Stands in for the system's file dialog: it records what was asked and keeps the callback, so the
// test decides when the user answers and with what.
class FakePicker : public FilePicker {
  public:
    void pick(QWidget*, const QString& title, const QString& filter,
              std::function<void(std::optional<QString>)> done) override {
        titles.push_back(title);
        filters.push_back(filter);
        pending = std::move(done);
    }
    std::vector<QString> titles;
    std::vector<QString> filters;
    std::function<void(std::optional<QString>)> pending;
};

TEST_F(KitTest, FilePickerCanBeReplacedAndItsDefaultDoesNotBlock) {
    FakePicker fake;
    setFilePicker(&fake);
    std::vector<std::optional<QString>> answers;
    filePicker().pick(&window, "Фото", "Изображения (*.png *.jpg)",
                      [&](std::optional<QString> path) { answers.push_back(path); });
    // The request reached the replacement and is still open; no answer has been given yet.
    ASSERT_TRUE(fake.pending);
    EXPECT_EQ(fake.filters, std::vector<QString>{"Изображения (*.png *.jpg)"});
    // The path is passed on as it is, so the file need not exist.
    fake.pending(QString("/tmp/фото.png"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.back(), QString("/tmp/фото.png"));
    // Null brings back the default picker. The replacement is a local, so it must not stay
    // registered once the test ends.
    setFilePicker(nullptr);
    EXPECT_NE(&filePicker(), &fake);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString chosen = folder.filePath("акт.pdf");
    std::ofstream(chosen.toStdString()) << "pdf";
    // The dialog opens in the user's pictures folder (as the desktop's folder list names it), or else the
    // documents one, never in the current folder (the program's own when started from its installation).
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString pictures = home.filePath("Изображения");
    const QString documents = home.filePath("Документы");
    QDir().mkpath(home.filePath("config"));
    // On Linux, Qt's standard locations come from this file in the configuration folder. It points
    // both folders into a temporary home, so the user's own are not touched.
    std::ofstream(home.filePath("config/user-dirs.dirs").toStdString())
        << "XDG_PICTURES_DIR=\"" << pictures.toStdString() << "\"\nXDG_DOCUMENTS_DIR=\""
        << documents.toStdString() << "\"\n";
    // Kept as an optional, because a variable that was not set has to be removed afterwards and
    // not set to an empty value.
    const std::optional<QByteArray> savedConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME")
                                                      ? std::optional(qgetenv("XDG_CONFIG_HOME"))
                                                      : std::nullopt;
    const QString savedCurrent = QDir::currentPath();
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    // The current folder is made different from both expected ones, so a dialog that fell back to
    // it would be noticed.
    QDir::setCurrent(folder.path());
    std::vector<std::string> opened;
    answers.clear();
    // In the first round the pictures folder is named in the settings but does not exist, so
    // documents is expected; in the second it exists and comes first.
    for (const bool picturesExist : {false, true}) {
        QDir().mkpath(documents);
        if (picturesExist) QDir().mkpath(pictures);
        filePicker().pick(&window, "Фото", "", [&](std::optional<QString> path) { answers.push_back(path); });
        auto* dialog = window.findChild<QFileDialog*>("file-dialog");
        ASSERT_NE(dialog, nullptr);
        opened.push_back(dialog->directory().absolutePath().toStdString());
        dialog->reject();
        // Deleted at once, so the lookup by name in the next round cannot find this one.
        delete dialog;
    }
    // Put back before the results are compared, so a failed comparison leaves the process as it
    // was.
    if (savedConfig) {
        qputenv("XDG_CONFIG_HOME", *savedConfig);
    } else {
        qunsetenv("XDG_CONFIG_HOME");
    }
    QDir::setCurrent(savedCurrent);
    EXPECT_EQ(opened, (std::vector<std::string>{documents.toStdString(), pictures.toStdString()}));
    // A rejected dialog still answers, with nullopt, once for each round.
    EXPECT_EQ(answers, (std::vector<std::optional<QString>>{std::nullopt, std::nullopt}));

    answers.clear();
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        filePicker().pick(&window, "Выберите файл", "Документы (*.pdf)",
                          [&](std::optional<QString> path) { answers.push_back(path); });
        // The dialog is up and the call has returned: it runs no event loop of its own.
        QFileDialog* dialog = nullptr;
        // A dialog closed in the previous round may still be a child of the window, so the visible
        // one is taken.
        for (auto* candidate : window.findChildren<QFileDialog*>("file-dialog")) {
            if (candidate->isVisible()) dialog = candidate;
        }
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->windowTitle(), "Выберите файл");
        if (accept) {
            dialog->setDirectory(folder.path());
            dialog->selectFile(chosen);
            // QFileDialog keeps its accept() protected, while QDialog's is public. The call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
        QApplication::processEvents();
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], chosen);
    EXPECT_EQ(answers[1], std::nullopt);
}

TEST_F(KitTest, TheFileDialogSpeaksRussianAndHasRoomForItsDates) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir("Акты"));
    // The name is Cyrillic, so it goes through the UTF-8 conversion instead of relying on the
    // system's encoding.
    std::ofstream(pathOfUtf8(folder.filePath("акт.pdf").toStdString())) << "pdf";
    filePicker().pick(&window, "Выбрать файл", "", [](std::optional<QString>) {});
    auto* dialog = window.findChild<QFileDialog*>("file-dialog");
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder.path());
    auto* model = dialog->findChild<QFileSystemModel*>();
    // The model is a child of Qt's own file dialog, so finding it also shows that the system's
    // native one is not used.
    ASSERT_NE(model, nullptr);
    const QModelIndex sub = model->index(folder.filePath("Акты"));
    // The model gathers file details in the background, and the type column stays empty until they
    // arrive. Column 2 is the type and column 3 the date of change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->data(sub.siblingAtColumn(2)).toString() != ""; }, 5000));
    EXPECT_EQ(model->data(sub.siblingAtColumn(2)).toString(), "Папка");
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), "Тип");
    EXPECT_EQ(model->headerData(3, Qt::Horizontal).toString(), "Дата изменения");

    // This is the name Qt's file dialog gives its detailed list.
    auto* details = dialog->findChild<QTreeView*>("treeView");
    ASSERT_NE(details, nullptr);
    const QString date = model->data(model->index(folder.filePath("акт.pdf"), 3)).toString();
    ASSERT_FALSE(date.isEmpty());
    // The column has to be wider than the text of a real date in the list's own font, or the date
    // would be cut.
    EXPECT_GT(details->header()->sectionSize(3), details->fontMetrics().horizontalAdvance(date));
    EXPECT_GE(dialog->width(), 640);
    dialog->reject();
    delete dialog;
}

TEST_F(KitTest, RowToolTipShowsThePlacesTextAndHidesWhereThereIsNone) {
    QWidget viewport(&window);
    viewport.setGeometry(0, 0, 200, 100);
    window.show();
    // The left half of the 200 pixels has a text and the right half has none, like a row with a
    // button in one place.
    auto tipAt = [](const QPoint& at) { return at.x() < 100 ? QStringLiteral("Свернуть") : QString(); };
    auto ask = [&](QPoint at) {
        // The event carries the place twice: in the viewport's coordinates, which choose the text,
        // and in the screen's, where the tip appears.
        QHelpEvent help(QEvent::ToolTip, at, viewport.mapToGlobal(at));
        return showRowToolTip(&help, &viewport, tipAt);
    };
    EXPECT_TRUE(ask(QPoint(10, 10)));
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Свернуть");
    // Where there is no text the event still counts as handled, and the tip left from the other
    // half is taken away.
    EXPECT_TRUE(ask(QPoint(150, 10)));
    // QToolTip hides with a short delay, so its disappearance is awaited.
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
    // Any other event is left to the view.
    QEvent resize(QEvent::Resize);
    EXPECT_FALSE(showRowToolTip(&resize, &viewport, tipAt));
}

TEST_F(KitTest, ClampLabelWrapsToItsLinesAndCutsTheLast) {
    const QString text = "Кабельная сборка КС-40 длинная, с разъёмами с обеих сторон и с маркировкой";
    ClampLabel label(text, 2, &window);
    QFontMetrics metrics(label.font());
    // Twenty pixels more than the text needs, so one line is enough whatever the font.
    int wide = metrics.horizontalAdvance(text) + 20;
    label.resize(wide, 40);
    label.show();
    EXPECT_EQ(label.lines(wide), std::vector<QString>{text});
    EXPECT_FALSE(label.isClamped());
    EXPECT_TRUE(label.toolTip().isEmpty());
    EXPECT_EQ(label.heightForWidth(wide), metrics.lineSpacing());

    // A quarter of that width cannot hold the text in the two lines allowed, so the second has to
    // end in an ellipsis.
    int narrow = wide / 4;
    std::vector<QString> lines = label.lines(narrow);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].endsWith("…"));
    EXPECT_LE(metrics.horizontalAdvance(lines[1]), narrow);
    // The first line is the text's own beginning, not shortened: the cut belongs to the last line.
    EXPECT_TRUE(text.startsWith(lines[0]));
    EXPECT_EQ(label.heightForWidth(narrow), 2 * metrics.lineSpacing());
    label.resize(narrow, 40);
    EXPECT_TRUE(label.isClamped());
    // The full text moves to the tool tip while the label is cut; when all of it fits, the tip
    // stays empty.
    EXPECT_EQ(label.toolTip(), text);

    // One word longer than a line is broken inside it, never drawn past the edge.
    ClampLabel code("SN-4481200000000000000000000000000000", 3, &window);
    for (const QString& line : code.lines(60))
        EXPECT_LE(QFontMetrics(code.font()).horizontalAdvance(line), 60);

    EXPECT_EQ(elideText(text, label.font(), wide), text);
    QString cut = elideText(text, label.font(), narrow);
    EXPECT_TRUE(cut.endsWith("…"));
    EXPECT_LE(metrics.horizontalAdvance(cut), narrow);
    // A width below zero, as a narrow layout can produce, gives an empty text and not a lone
    // ellipsis.
    EXPECT_EQ(elideText(text, label.font(), -5), "");
}

TEST_F(KitTest, FieldRowShowsItsErrorUnderTheField) {
    auto* field = new QLineEdit;
    // The name is set before the row is built, because the row names its caption and error line
    // after it: "new-code-caption" and "new-code-error".
    field->setObjectName("new-code");
    FieldRow row("Код", field, &window);
    row.show();
    EXPECT_EQ(row.field(), field);
    EXPECT_EQ(row.findChild<QLabel*>("new-code-caption"), row.caption());
    EXPECT_EQ(row.caption()->text(), "Код");
    // The buddy ties the caption to its field, and the accessible name gives a screen reader the
    // same text.
    EXPECT_EQ(row.caption()->buddy(), field);
    EXPECT_EQ(field->accessibleName(), "Код");
    QLabel* error = row.findChild<QLabel*>("new-code-error");
    ASSERT_EQ(error, row.errorLine());
    EXPECT_FALSE(error->isVisible());
    EXPECT_LT(row.caption()->y(), field->y());

    row.setError("Такой код уже есть");
    EXPECT_TRUE(error->isVisible());
    EXPECT_TRUE(row.hasError());
    EXPECT_GT(error->y(), field->y());
    // Compared with the light theme's colour, so the test counts on the light theme being on.
    EXPECT_EQ(error->palette().color(QPalette::WindowText), buildLightTheme().error);
    // The error also becomes the field's description, so it is not conveyed by colour and position
    // alone.
    EXPECT_EQ(field->accessibleDescription(), "Такой код уже есть");
    row.clearError();
    EXPECT_FALSE(error->isVisible());
    EXPECT_FALSE(row.hasError());

    // A field without an object name falls back to the common prefix "field".
    FieldRow unnamed("Наименование", new QLineEdit, &window);
    EXPECT_NE(unnamed.findChild<QLabel*>("field-caption"), nullptr);
    EXPECT_NE(unnamed.findChild<QLabel*>("field-error"), nullptr);
}

TEST_F(KitTest, StateSwitchShowsLoadingFailureEmptyAndContent) {
    auto* layout = new QVBoxLayout(&window);
    auto* rows = new QLabel("строки");
    rows->setObjectName("rows");
    auto* states = new StateSwitch(rows);
    layout->addWidget(states);
    QApplication::processEvents();
    // A new switch starts in loading, so the content stays hidden until someone says it is ready.
    EXPECT_EQ(states->state(), StateSwitch::State::loading);
    EXPECT_TRUE(states->findChild<QWidget*>("state-spinner")->isVisible());
    EXPECT_FALSE(rows->isVisible());

    int retries = 0;
    QObject::connect(states, &StateSwitch::retryRequested, [&] { ++retries; });
    states->showFailure("Не удалось загрузить: диск недоступен");
    EXPECT_EQ(states->state(), StateSwitch::State::failure);
    EXPECT_EQ(states->failureText()->text(), "Не удалось загрузить: диск недоступен");
    EXPECT_TRUE(states->failureText()->isVisible());
    QPushButton* retry = states->findChild<QPushButton*>("state-retry");
    ASSERT_EQ(retry, states->retryButton());
    EXPECT_EQ(retry->text(), "Повторить");
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_EQ(retries, 1);
    // The switch goes back to loading by itself on a retry, so the listener has to start the work
    // but not change the state.
    EXPECT_EQ(states->state(), StateSwitch::State::loading);

    auto* create = new QPushButton("Создать экземпляр");
    create->setObjectName("create-from-query");
    states->setEmptyAction(create);
    states->showEmpty("Ничего не найдено");
    EXPECT_EQ(states->emptyText()->text(), "Ничего не найдено");
    EXPECT_TRUE(create->isVisible());
    // The action given for the empty state is placed under its text.
    EXPECT_GT(create->y(), states->emptyText()->y());

    states->showContent();
    EXPECT_TRUE(rows->isVisible());
    EXPECT_FALSE(states->emptyText()->isVisible());
    // Follows the old content, to see whether the switch deletes what it replaces.
    QPointer<QLabel> old(rows);
    auto* other = new QLabel("другие строки");
    states->setContent(other);
    // Already null without any events processed, so the old content is deleted at once and
    // pointers to it must not be used after setContent().
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(states->content(), other);
    // The switch was showing content, so the replacement is visible without another showContent().
    EXPECT_TRUE(other->isVisible());
}

}  // namespace
}  // namespace norvane
