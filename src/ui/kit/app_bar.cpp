/*
 * Paints a flat bar and a divider line in the colours of the current theme; the bar lays out its
 * title, a stretch and its actions in one row and renews its palette when a style or palette
 * change reaches it.
 */
#include "ui/kit/app_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

#include "ui/shell/theme.h"

namespace norvane {

AppBar::AppBar(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("app-bar"));
    layout_->setContentsMargins(16, 8, 12, 8);
    layout_->setSpacing(4);
    // The stretch stays between title and actions: the title goes in at index 0, and actions are
    // appended after it.
    layout_->addStretch(1);
    restyle();
}

void AppBar::setTitle(QWidget* title) {
    delete title_;
    title_ = title;
    if (title_) layout_->insertWidget(0, title_);
}

void AppBar::addAction(QWidget* action) { layout_->addWidget(action); }

void AppBar::addActionAfter(QWidget* existing, QWidget* action) {
    // The existing widget must be in the bar: indexOf() gives -1 for a stranger, and the action
    // would land at index 0, before the title.
    layout_->insertWidget(layout_->indexOf(existing) + 1, action);
}

void AppBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ThemeController::current().surface);
}

void AppBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
}

// Texts and icons inside the bar take the on-surface colour through the bar's palette.
void AppBar::restyle() {
    const Theme& theme = ThemeController::current();
    QPalette colours = palette();
    // setPalette() itself sends a PaletteChange, which calls restyle() again; this test ends that
    // second round.
    if (colours.color(QPalette::WindowText) == theme.onSurface &&
        colours.color(QPalette::Window) == theme.surface)
        return;
    colours.setColor(QPalette::Window, theme.surface);
    colours.setColor(QPalette::WindowText, theme.onSurface);
    colours.setColor(QPalette::ButtonText, theme.onSurface);
    setPalette(colours);
    update();
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("divider"));
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ThemeController::current().divider);
}

}  // namespace norvane
