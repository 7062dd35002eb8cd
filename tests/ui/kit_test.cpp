#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/controls.h"
#include "ui/kit/date_pickers.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"

namespace norvane {
namespace {

// A page that keeps the user while it has unsaved text and hands its text back.
class EditorPage : public Page {
  public:
    EditorPage() {
        auto* layout = new QVBoxLayout(this);
        save = new QPushButton("Сохранить", this);
        layout->addWidget(save);
        connect(save, &QPushButton::clicked, this, [this] { finish(QString("сохранено")); });
    }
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

class KitTest : public testing::Test {
  protected:
    void SetUp() override {
        window.resize(900, 600);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};

TEST_F(KitTest, PageStackReturnsResultsAndLetsAPageInterceptBack) {
    auto* stack = new PageStack(&window);
    stack->resize(window.size());
    stack->setRoot(new QLabel("корень"));
    stack->show();
    std::vector<QString> results;
    auto* page = new EditorPage;
    stack->push(page, [&](const QVariant& result) { results.push_back(result.toString()); });
    EXPECT_EQ(stack->depth(), 1);

    page->dirty = true;
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_EQ(page->refusedBacks, 1);
    EXPECT_EQ(stack->depth(), 1);
    EXPECT_TRUE(results.empty());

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
    EXPECT_EQ(sheet->geometry(), window.rect());
    QPoint outside(window.width() / 2, 10);
    ASSERT_FALSE(sheet->panel()->geometry().contains(outside));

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
    EXPECT_FALSE(results.front().isValid());
    EXPECT_FALSE(sheet->isVisible());

    auto* saved = new BottomSheet(anchor, "", new QLabel("ещё"));
    saved->open([&](const QVariant& result) { results.push_back(result); });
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
    SnackBar* snack = SnackBar::show(
        page, "Запись сохранена", "Отменить", [&] { acted = true; }, 60000);
    delete page;
    QApplication::processEvents();
    auto* shown = window.findChild<SnackBar*>("snack-bar");
    ASSERT_EQ(shown, snack);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->text(), "Запись сохранена");
    QTest::mouseClick(shown->findChild<QPushButton*>("snack-action"), Qt::LeftButton);
    EXPECT_TRUE(acted);

    // A second one replaces the first.
    SnackBar::show(&window, "Первая", {}, {}, 60000);
    SnackBar::show(&window, "Вторая", {}, {}, 60000);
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
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(input->width() - 12, input->height() / 2));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(10, input->height() / 2));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(clicks, 1);

    menu->setChoices({"Любое положение", "Не установлены", "Установлены в сборку"});
    QTest::mouseClick(menu, Qt::LeftButton);
    ASSERT_NE(menu->menu(), nullptr);
    EXPECT_TRUE(menu->menu()->isVisible());
    menu->menu()->actions().at(1)->trigger();
    EXPECT_EQ(menu->chosen(), 1);
    menu->setChosen(-1);
    EXPECT_EQ(menu->chosen(), -1);
}

TEST_F(KitTest, SegmentedChoiceCanBeLeftEmptyOnlyWhenAllowed) {
    SegmentedChoice open({"Год", "Месяц", "День"}, true, &window);
    SegmentedChoice strict({"Год", "Месяц"}, false, &window);
    std::vector<int> changes;
    QObject::connect(&open, &SegmentedChoice::selectedChanged, [&](int index) { changes.push_back(index); });
    QTest::mouseClick(open.segment(1), Qt::LeftButton);
    QTest::mouseClick(open.segment(1), Qt::LeftButton);
    QTest::mouseClick(open.segment(2), Qt::LeftButton);
    EXPECT_EQ(changes, (std::vector<int>{1, -1, 2}));
    EXPECT_TRUE(open.segment(2)->isChecked());
    EXPECT_FALSE(open.segment(1)->isChecked());

    QTest::mouseClick(strict.segment(0), Qt::LeftButton);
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
    for (QWidget* widget : std::initializer_list<QWidget*>{row, busy, badge, expander})
        layout->addWidget(widget);
    QApplication::processEvents();

    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    EXPECT_TRUE(row->isChecked());
    QTest::mouseClick(row->toggle(), Qt::LeftButton);
    EXPECT_FALSE(row->isChecked());

    int pressed = 0;
    QObject::connect(busy, &QPushButton::clicked, [&] { ++pressed; });
    busy->setBusy(true);
    EXPECT_EQ(busy->text(), "…");
    QTest::mouseClick(busy, Qt::LeftButton);
    EXPECT_EQ(pressed, 0);
    busy->setBusy(false);
    EXPECT_EQ(busy->text(), "Сохранить");
    QTest::mouseClick(busy, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);

    EXPECT_FALSE(badge->badgeShown());
    badge->setCount(7);
    EXPECT_EQ(badge->badgeText(), "7");
    badge->setCount(150);
    EXPECT_EQ(badge->badgeText(), "99+");
    badge->setCount(0);
    badge->setDot(true);
    EXPECT_TRUE(badge->badgeShown());
    EXPECT_EQ(badge->badgeText(), "");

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
    EXPECT_EQ(buttons[3]->y(), buttons[0]->y() + 38);
    EXPECT_EQ(buttons[3]->x(), 0);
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
    Q_EMIT range.calendar()->clicked(QDate(2024, 2, 10));
    EXPECT_FALSE(range.start().isValid());
    Q_EMIT range.calendar()->clicked(QDate(2024, 2, 1));
    EXPECT_EQ(range.start(), QDate(2024, 2, 1));
    EXPECT_EQ(range.end(), QDate(2024, 2, 10));
    EXPECT_EQ(range.text(), "01.02.2024 – 10.02.2024");
    range.clear();
    EXPECT_EQ(range.text(), "Период");
}

}  // namespace
}  // namespace norvane
