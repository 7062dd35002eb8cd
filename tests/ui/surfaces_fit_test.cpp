#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "ui/kit/overlays.h"

namespace norvane {
namespace {

class SurfacesFitTest : public testing::Test {
  protected:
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
    const Case cases[] = {
        {precision, 0, 10}, {precision, 2, 400}, {months, 0, 10}, {months, 12, 200}, {status, 1, 440}};
    for (const Case& c : cases) {
        QComboBox combo(&window);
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
    menu.popup(window.mapToGlobal(QPoint(600, 10)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QFontMetrics metrics(menu.font());
    for (QAction* action : menu.actions()) {
        QRect item = menu.actionGeometry(action);
        int text = metrics.horizontalAdvance(action->text());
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
    const Case cases[] = {{1, {700, 500}}, {3, {520, 600}}, {40, {520, 400}}};
    for (const Case& c : cases) {
        window.resize(c.window);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        for (int i = 0; i < c.paragraphs; ++i) {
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
        QTest::qWait(0);
        QApplication::processEvents();
        QWidget* panel = sheet->panel();
        EXPECT_LE(panel->height(), window.height());
        if (c.paragraphs < 10) {
            // The content's parent is the part of the sheet that shows it.
            QWidget* shown = content->parentWidget();
            QRect button(save->mapTo(shown, QPoint(0, 0)), save->size());
            EXPECT_TRUE(shown->rect().contains(button))
                << c.paragraphs << ": the button at " << button.y() << "+" << button.height() << " in "
                << shown->height();
        } else {
            EXPECT_LT(panel->height(), content->height()) << "the long content is to scroll";
        }
        sheet->finish(QVariant());
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace norvane
