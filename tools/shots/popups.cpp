// Open pop-ups: a short drop-down, the months of a date, and a menu of long items, each one drawn on its own.

#include <QAbstractItemView>
#include <QComboBox>
#include <QLocale>
#include <QMenu>
#include <QVBoxLayout>

#include "shots.h"

namespace norvane::shots {

// Draws three pop-ups, each saved from its own window. Two combo boxes sit in a plain window, and
// view()->window() gives the separate top-level widget that holds an open list, which a picture of
// the parent would miss. The month list has thirteen items, "не выбран" and twelve months, so
// thirteen visible items fit without scrolling and index 12 is the last month. Each pop-up is
// hidden after its picture, and short waits let it be painted first.
NORVANE_SHOTS {
    QWidget window;
    window.resize(600, 500);
    auto* layout = new QVBoxLayout(&window);
    auto* precision = new QComboBox;
    precision->addItems({QStringLiteral("только год"), QStringLiteral("месяц и год"), QStringLiteral("полная дата")});
    auto* months = new QComboBox;
    months->addItem(QStringLiteral("не выбран"));
    for (int month = 1; month <= 12; ++month)
        months->addItem(QLocale().standaloneMonthName(month, QLocale::LongFormat).toLower());
    months->setMaxVisibleItems(13);
    months->setCurrentIndex(12);
    layout->addWidget(precision);
    layout->addWidget(months);
    layout->addStretch();
    window.show();
    QTest::qWait(60);
    precision->showPopup();
    QTest::qWait(60);
    save(precision->view()->window(), QStringLiteral("popup-precision"));
    precision->hidePopup();
    months->showPopup();
    QTest::qWait(60);
    save(months->view()->window(), QStringLiteral("popup-months"));
    months->hidePopup();

    QMenu menu(&window);
    for (const char* text : {"Править карточку", "Убрать в архив", "Новый заказ в проекте", "Сменить тип"})
        menu.addAction(QString::fromUtf8(text));
    menu.popup(window.mapToGlobal(QPoint(400, 10)));
    QTest::qWait(60);
    save(&menu, QStringLiteral("popup-menu"));
    menu.hide();
}

}  // namespace norvane::shots
