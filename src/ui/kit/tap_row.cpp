/*
 * Turns mouse and key events into the tapped() signal and paints the row in layers: the fill, the
 * highlight over it, then a tint for hover or focus. Event handlers and setters only change flags;
 * paintEvent reads them, so a change that shows must be followed by update(). pressed_ is never
 * painted and links a press to its release.
 */
#include "ui/kit/tap_row.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/shell/theme.h"

namespace norvane {

TapRow::TapRow(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void TapRow::setTappable(bool tappable) {
    tappable_ = tappable;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(tappable ? Qt::TabFocus : Qt::NoFocus);
    update();
}

void TapRow::setFill(ThemeColour fill) {
    fillRole_ = fill;
    fill_ = QColor();
    update();
}

// The two fills exclude each other: paintEvent looks at the role first, so a role left set would
// hide the fixed colour.
void TapRow::setFill(const QColor& fill) {
    fill_ = fill;
    fillRole_ = nullptr;
    update();
}

void TapRow::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    update();
}

void TapRow::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    if (fillRole_) {
        painter.fillRect(rect(), theme.*fillRole_);
    } else if (fill_.isValid()) {
        painter.fillRect(rect(), fill_);
    }
    if (highlighted_) painter.fillRect(rect(), theme.secondaryContainer);
    if (tappable_ && (hovered_ || hasFocus())) {
        QColor hover = theme.onSurface;
        hover.setAlphaF(0.06f);
        painter.fillRect(rect(), hover);
    }
}

void TapRow::mousePressEvent(QMouseEvent* event) {
    pressed_ = tappable_ && event->button() == Qt::LeftButton;
    event->accept();
}

void TapRow::mouseReleaseEvent(QMouseEvent* event) {
    bool wasPressed = pressed_;
    pressed_ = false;
    event->accept();
    // The release must also land on the row, so dragging off cancels the tap: in a row 200 pixels
    // wide, x = 199 still counts and x = 200 does not.
    if (wasPressed && tappable_ && rect().contains(event->pos())) Q_EMIT tapped();
}

void TapRow::keyPressEvent(QKeyEvent* event) {
    if (tappable_ &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        Q_EMIT tapped();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TapRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void TapRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

}  // namespace norvane
