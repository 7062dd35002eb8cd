#include "ui/kit/popups.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QWidget>

namespace norvane {
namespace {

// Widest text of the menu's actions, with the room the style gives an item beside its text.
int menuWidthNeeded(QMenu* menu) {
    QFontMetrics metrics(menu->font());
    int widest = 0;
    bool icons = false;
    for (QAction* action : menu->actions()) {
        if (!action->isVisible() || action->isSeparator()) continue;
        QString text = action->text();
        text.remove(QLatin1Char('&'));
        int width = metrics.horizontalAdvance(text);
        QString shortcut = action->shortcut().toString(QKeySequence::NativeText);
        if (!shortcut.isEmpty()) width += metrics.horizontalAdvance(shortcut) + 24;
        widest = std::max(widest, width);
        icons = icons || !action->icon().isNull();
    }
    int icon = icons ? menu->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, menu) + 8 : 0;
    int frame = menu->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu);
    int hmargin = menu->style()->pixelMetric(QStyle::PM_MenuHMargin, nullptr, menu);
    // The item's own margins and the room for a check mark or sub-menu arrow on either side.
    return widest + icon + 2 * (frame + hmargin) + 48;
}

// The drop-down's list grows until every row of a list no longer than its visible count is in view.
void fitDropDown(QWidget* container, QComboBox* combo) {
    QAbstractItemView* view = combo->view();
    if (!view || combo->count() == 0 || combo->count() > combo->maxVisibleItems()) return;
    for (int pass = 0; pass < 3; ++pass) {
        if (container->layout()) container->layout()->activate();
        int content = 0;
        for (int row = 0; row < combo->count(); ++row) {
            QRect item = view->visualRect(combo->model()->index(row, combo->modelColumn()));
            content = std::max(content, item.bottom() + 1 + view->verticalScrollBar()->value());
        }
        int lacking = content - view->viewport()->height();
        if (lacking <= 0) break;
        container->resize(container->width(), container->height() + lacking);
    }
    view->verticalScrollBar()->setValue(0);
    view->scrollTo(combo->model()->index(combo->currentIndex(), combo->modelColumn()));
}

// Within the available area of the screen the pop-up stands on.
void keepOnScreen(QWidget* popup) {
    QScreen* screen = QGuiApplication::screenAt(popup->geometry().center());
    if (!screen) screen = popup->screen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QRect shape = popup->geometry();
    if (shape.height() > area.height()) shape.setHeight(area.height());
    if (shape.width() > area.width()) shape.setWidth(area.width());
    if (shape.bottom() > area.bottom()) shape.moveBottom(area.bottom());
    if (shape.right() > area.right()) shape.moveRight(area.right());
    if (shape.top() < area.top()) shape.moveTop(area.top());
    if (shape.left() < area.left()) shape.moveLeft(area.left());
    if (shape != popup->geometry()) popup->setGeometry(shape);
}

class PopupFitter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isWindow() || widget->windowType() != Qt::Popup) return false;
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            int needed = menuWidthNeeded(menu);
            if (menu->minimumWidth() < needed) {
                // The menu lays its items out to its minimum width only when told its look changed.
                menu->setMinimumWidth(needed);
                QEvent changed(QEvent::StyleChange);
                QCoreApplication::sendEvent(menu, &changed);
            }
        } else if (widget->inherits("QComboBoxPrivateContainer")) {
            if (auto* combo = qobject_cast<QComboBox*>(widget->parentWidget())) fitDropDown(widget, combo);
        }
        keepOnScreen(widget);
        return false;
    }
};

}  // namespace

void fitPopups(QApplication& application) {
    static const char* const installed = "norvane-popups-fitted";
    if (application.property(installed).toBool()) return;
    application.setProperty(installed, true);
    application.installEventFilter(new PopupFitter(&application));
}

}  // namespace norvane
