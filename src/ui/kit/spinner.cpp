/*
 * Draws two busy indicators, each moved by a timer of about 60 ticks a second. A tick only
 * advances a counter and asks for a repaint; paintEvent works out the picture from the counter.
 * The timers stop while the widget is hidden, and the strip's also while it shows a known value.
 */
#include "ui/kit/spinner.h"

#include <QPainter>
#include <QTimer>

#include "ui/shell/theme.h"

namespace norvane {

Spinner::Spinner(int size, double stroke, QWidget* parent)
    : QWidget(parent), size_(size), stroke_(stroke), timer_(new QTimer(this)) {
    setFixedSize(size_, size_);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, [this]() {
        // Six degrees a tick makes a full turn in 60 ticks, just under a second.
        angle_ = (angle_ + 6) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = ThemeController::current();
    // The lighter brand blue reads on the dark surface; the brand blue itself does not.
    QPen pen(theme.dark ? theme.secondary : theme.primary, stroke_, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen lies outside the arc's path, so a stroke of 3 needs an inset of 2.5 to stay
    // unclipped.
    double inset = stroke_ / 2 + 1;
    QRectF box(inset, inset, width() - 2 * inset, height() - 2 * inset);
    // Qt counts sixteenths of a degree counter-clockwise; the minus makes the arc turn clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

ProgressStrip::ProgressStrip(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    timer_->setInterval(16);
    connect(timer_, &QTimer::timeout, this, [this]() {
        phase_ = (phase_ + 1) % 120;
        update();
    });
}

void ProgressStrip::setValue(double value) {
    value_ = value;
    // A hidden strip does not start ticking here; showEvent starts it later.
    if (value_ < 0 && isVisible()) {
        timer_->start();
    } else {
        timer_->stop();
    }
    update();
}

void ProgressStrip::showEvent(QShowEvent*) {
    if (value_ < 0) timer_->start();
}
void ProgressStrip::hideEvent(QHideEvent*) { timer_->stop(); }

void ProgressStrip::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.fillRect(rect(), theme.primaryContainer);
    if (value_ >= 0) {
        painter.fillRect(QRectF(0, 0, width() * std::min(value_, 1.0), height()), theme.primary);
        return;
    }
    // At width 200 the bar is 60 wide: it starts at -60 in phase 0, at 70 in phase 60 and near 198
    // in phase 119, so it slides in from the left and out at the right before starting over.
    double part = width() * 0.3;
    double start = (width() + part) * phase_ / 120.0 - part;
    painter.fillRect(QRectF(start, 0, part, height()), theme.primary);
}

}  // namespace norvane
