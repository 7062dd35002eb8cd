/*
 * Checks the geometry of the kit's surfaces on a real window: drop-downs, menus, bottom sheets,
 * page titles, scrolled columns and the calendar. Each test shows the surface, lets Qt lay it out,
 * then compares rectangles brought into one coordinate system. The order matters, because sizes
 * and positions are final only after the widget is shown and its events are processed. Cases that
 * share the window take their surface down before the next one starts.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/kit/date_pickers.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/text.h"

namespace norvane {
namespace {

class SurfacesFitTest : public testing::Test {
  protected:
    // The window must be exposed before a test starts, because popups and global positions are
    // worked out from where it really stands on the screen.
    void SetUp() override {
        window.resize(700, 500);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};

// A short drop-down opens with all its items in view, whichever item is current and wherever the field
// stands.
TEST_F(SurfacesFitTest, ShortDropDownShowsEveryItem) {
    const QStringList precision{"только год", "месяц и год", "полная дата"};
    const QStringList months{"не выбран", "январь", "февраль",  "март",    "апрель", "май",    "июнь",
                             "июль",      "август", "сентябрь", "октябрь", "ноябрь", "декабрь"};
    const QStringList status{"исправен", "неисправен", "в ремонте"};
    struct Case {
        QStringList items;
        int current;
        int top;
    };
    // The last number is the field's top in a window 500 high, so 10 stands near the upper edge
    // and 440 near the foot. Index 12 is the last of the thirteen months, the choice most likely
    // to leave the first rows scrolled away.
    const Case cases[] = {
        {precision, 0, 10}, {precision, 2, 400}, {months, 0, 10}, {months, 12, 200}, {status, 1, 440}};
    for (const Case& c : cases) {
        QComboBox combo(&window);
        // Qt shows ten items by default, so the thirteen months would scroll without this.
        combo.setMaxVisibleItems(int(c.items.size()));
        combo.addItems(c.items);
        combo.setCurrentIndex(c.current);
        combo.move(20, c.top);
        combo.show();
        combo.showPopup();
        QAbstractItemView* view = combo.view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        QRect viewport = view->viewport()->rect();
        for (int row = 0; row < combo.count(); ++row) {
            QRect item = view->visualRect(combo.model()->index(row, 0));
            // Item rectangles are relative to the viewport, so a list scrolled down by a row would
            // give row 0 a negative top, and a list too short would put the last row's bottom
            // below the viewport's.
            EXPECT_TRUE(item.top() >= viewport.top() && item.bottom() <= viewport.bottom())
                << c.items.at(row).toStdString() << " at " << item.y() << "+" << item.height() << " in "
                << viewport.height();
        }
        combo.hidePopup();
    }
}

// The card's and the project's menus carry long Russian items; none of them is cut.
TEST_F(SurfacesFitTest, MenuIsAsWideAsItsWidestItem) {
    QMenu menu(&window);
    for (const char* text :
         {"Править карточку", "Убрать в архив", "Новый заказ в проект «Северная линия»", "Сменить тип"})
        menu.addAction(QString::fromUtf8(text));
    // The menu opens 100 pixels from the window's right edge, so its long items reach past the
    // window; only the screen limits it. Unlike exec(), popup() returns at once and lets the test
    // go on.
    menu.popup(window.mapToGlobal(QPoint(600, 10)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QFontMetrics metrics(menu.font());
    for (QAction* action : menu.actions()) {
        QRect item = menu.actionGeometry(action);
        int text = metrics.horizontalAdvance(action->text());
        // Beyond the bare text width the item must have at least 24 pixels to spare; an item
        // exactly as wide as its text would have no room for padding.
        EXPECT_GE(item.width(), text + 24) << action->text().toStdString();
        EXPECT_LE(item.right(), menu.width()) << action->text().toStdString();
    }
    QRect screen = menu.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(menu.geometry()));
    menu.hide();
}

// A sheet whose wrapped text grows at a narrow window still shows its buttons; one taller than the window
// scrolls its content instead of running past the window's foot.
TEST_F(SurfacesFitTest, SheetFitsItsWrappedContentOrScrollsIt) {
    struct Case {
        int paragraphs;
        QSize window;
    };
    // One and three paragraphs are to fit with the button in view, the latter in a narrower but
    // taller window. Forty cannot fit into 400 pixels and must scroll; the check below tells the
    // two kinds apart by the limit of 10.
    const Case cases[] = {{1, {700, 500}}, {3, {520, 600}}, {40, {520, 400}}};
    for (const Case& c : cases) {
        window.resize(c.window);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        for (int i = 0; i < c.paragraphs; ++i) {
            // The repeated name alone has 156 characters, so each label wraps and its height
            // depends on the width it is given.
            auto* text = new QLabel(QString("Сейчас стоит в «%1»; будет снят оттуда и установлен сюда. ")
                                        .arg(QString("Блок питания ").repeated(12)));
            text->setWordWrap(true);
            layout->addWidget(text);
        }
        auto* buttons = new QHBoxLayout;
        auto* save = new QPushButton("Установить");
        buttons->addStretch();
        buttons->addWidget(save);
        layout->addLayout(buttons);
        auto* sheet = new BottomSheet(&window, "Установить сюда", content);
        sheet->open();
        // The sheet's size follows from the wrapped text, so pending layout events have to run
        // before anything is measured.
        QTest::qWait(0);
        QApplication::processEvents();
        QWidget* panel = sheet->panel();
        EXPECT_LE(panel->height(), window.height());
        if (c.paragraphs < 10) {
            // The content's parent is the part of the sheet that shows it.
            QWidget* shown = content->parentWidget();
            // The button's rectangle is moved into the coordinates of the widget that shows the
            // content, so a button below the visible part fails even though it lies within the
            // content.
            QRect button(save->mapTo(shown, QPoint(0, 0)), save->size());
            EXPECT_TRUE(shown->rect().contains(button))
                << c.paragraphs << ": the button at " << button.y() << "+" << button.height() << " in "
                << shown->height();
        } else {
            EXPECT_LT(panel->height(), content->height()) << "the long content is to scroll";
        }
        // The sheet is finished and its events are run before the next case resizes the same
        // window and opens another.
        sheet->finish(QVariant());
        QApplication::processEvents();
    }
}

// A title longer than its bar is cut with "…" before the bar's buttons; the page keeps its width and the
// label its whole text for the tool tip and for assistive tools.
TEST_F(SurfacesFitTest, PageTitleIsCutBeforeTheBarsButtons) {
    // Fifty characters forty times make 2000, far more than either width below can hold.
    const QString name = QString("Шкаф управления насосной станцией второго подъёма ").repeated(40);
    for (const int width : {800, 420}) {
        auto* page = new Page(&window);
        QVBoxLayout* layout = pageWithBar(page, name);
        layout->addStretch();
        auto* bar = page->findChild<PageBar*>();
        ASSERT_NE(bar, nullptr);
        auto* menu = new QToolButton;
        menu->setMinimumSize(40, 40);
        bar->addButton(menu);
        // Measured before the page gets its geometry: a label that asked for room for its whole
        // text would push this minimum far beyond 800 or 420.
        EXPECT_LT(page->minimumSizeHint().width(), width) << "the title widens the page";
        page->setGeometry(0, 0, width, 300);
        page->show();
        QApplication::processEvents();
        ElidedLabel* title = bar->title();
        EXPECT_EQ(title->text(), name);
        EXPECT_TRUE(title->isElided());
        EXPECT_TRUE(title->shownText().endsWith(QStringLiteral("…"))) << title->shownText().toStdString();
        // The shortened text is measured in the label's own font, so that the ellipsis itself is
        // inside the label and not clipped.
        EXPECT_LE(title->fontMetrics().horizontalAdvance(title->shownText()), title->contentsRect().width());
        EXPECT_LE(title->geometry().right(), menu->geometry().left()) << width;
        EXPECT_LE(menu->geometry().right(), bar->width()) << width;
        delete page;
    }
    // A sheet's title is cut the same way, inside the sheet.
    window.resize(700, 500);
    auto* sheet = new BottomSheet(&window, QStringLiteral("Установить в «") + name + QStringLiteral("»"),
                                  new QLabel(QStringLiteral("Что установить")));
    sheet->open();
    QApplication::processEvents();
    auto* heading = sheet->panel()->findChild<ElidedLabel*>(QStringLiteral("sheet-title"));
    ASSERT_NE(heading, nullptr);
    EXPECT_TRUE(heading->isElided());
    // Maps the heading's right edge into the panel, since the two need not be parent and child.
    EXPECT_LE(heading->mapTo(sheet->panel(), QPoint(heading->width(), 0)).x(), sheet->panel()->width());
    sheet->finish({});
    QApplication::processEvents();

    // The opposite case: at its preferred size a label has room for its text and must not shorten
    // it.
    ElidedLabel fits(QStringLiteral("Насос"));
    fits.resize(fits.sizeHint());
    EXPECT_FALSE(fits.isElided());
    EXPECT_EQ(fits.shownText(), QStringLiteral("Насос"));
}

// A page's column stays where it is when the content grows past the window and the scroll bar appears.
TEST_F(SurfacesFitTest, ColumnKeepsItsPlaceWhenTheScrollBarAppears) {
    // The first limit is narrower than the 700 pixels of the area and the second wider, so the
    // column is tried both held at its maximum and filling the room it has.
    for (const int maximumWidth : {400, 2000}) {
        const ScrolledColumn page = scrolledColumn(maximumWidth, QMargins(24, 8, 24, 24), 10);
        page.scroll->setParent(&window);
        page.scroll->setGeometry(0, 0, 700, 400);
        page.layout->addWidget(new QLabel(QStringLiteral("Операции")));
        // Giving a widget a new parent hides it, so it is shown only after setParent().
        page.scroll->show();
        QApplication::processEvents();
        const QRect before(page.column->mapTo(&window, QPoint(0, 0)), page.column->size());
        ASSERT_FALSE(page.scroll->verticalScrollBar()->isVisible());
        for (int row = 0; row < 40; ++row) page.layout->addWidget(new QLabel(QString::number(row)));
        // The bar appears in a later layout pass, so the column is measured again only once the
        // bar is visible.
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.scroll->verticalScrollBar()->isVisible(); }, 5000));
        const QRect after(page.column->mapTo(&window, QPoint(0, 0)), page.column->size());
        EXPECT_EQ(after.x(), before.x()) << maximumWidth;
        EXPECT_EQ(after.width(), before.width()) << maximumWidth;
        QScrollBar* bar = page.scroll->verticalScrollBar();
        // The viewport has to end left of the bar; a bar lying over the content would also leave
        // the column in place.
        EXPECT_LT(page.scroll->viewport()->geometry().right(), bar->mapTo(page.scroll, QPoint()).x());
        delete page.scroll;
    }
}

// The calendar of a date field opens within the screen and never over its field: under it, or above it
// when the screen ends below.
TEST_F(SurfacesFitTest, CalendarOpensWithinTheScreenBesideItsField) {
    const QRect screen = window.screen()->availableGeometry();
    struct Case {
        const char* where;
        QPoint at;
        bool above;
    };
    // The field is 50 by 36. Starting 50 pixels above the screen's bottom it leaves about 15 below
    // itself, too little for a calendar, so that one must open above. Starting 60 from the right
    // edge it leaves about 10 beside it, so the calendar has to shift left to stay on the screen.
    const Case cases[] = {{"top left", screen.topLeft() + QPoint(10, 10), false},
                          {"bottom left", screen.bottomLeft() + QPoint(10, -50), true},
                          {"bottom right", screen.bottomRight() + QPoint(-60, -50), true},
                          {"top right", screen.topRight() + QPoint(-60, 10), false}};
    for (const Case& c : cases) {
        DateField field(QStringLiteral("дата"));
        // The field has no parent and is therefore a window itself. Without a frame its geometry
        // is exactly the given rectangle, with no title bar to move it.
        field.setWindowFlags(Qt::FramelessWindowHint);
        field.setGeometry(QRect(c.at, QSize(50, 36)));
        field.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
        field.click();
        QCalendarWidget* calendar = field.calendar();
        ASSERT_NE(calendar, nullptr) << c.where;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(calendar)) << c.where;
        const QRect place = calendar->geometry();
        // The calendar is a window, so its geometry is in screen coordinates, and the field's
        // rectangle is mapped to them as well.
        const QRect own(field.mapToGlobal(QPoint(0, 0)), field.size());
        EXPECT_TRUE(screen.contains(place)) << c.where;
        EXPECT_FALSE(place.intersects(own)) << c.where;
        // Compares the two truth values, so a calendar above its field fails in the upper cases
        // just as one below fails in the lower cases.
        EXPECT_EQ(place.bottom() < own.top(), c.above) << c.where;
        calendar->close();
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace norvane
