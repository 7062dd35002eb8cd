/*
 * Paints an on/off switch by hand, wraps it in a row that can be clicked anywhere, and builds a
 * one-of-several choice from checkable push buttons. The row keeps no state of its own: it asks
 * its switch and passes the switch's toggled signal on as its own, so a click on the switch, a
 * click on the row and setChecked() all report the same way. In the segmented choice selected_ is
 * what counts, and restyle() copies it into the buttons' checked state, colours and text. User
 * clicks and calls from code both end in setSelected(), which emits only on a real change.
 */
#include "ui/kit/controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/shell/theme.h"

namespace norvane {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is 2 pixels wide and centred on its path, so the inset of 1 keeps it whole
    // inside the widget: 44 by 26 gives a track of 42 by 24.
    QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(isChecked() ? Qt::NoPen : QPen(theme.outline, 2));
    painter.setBrush(isChecked() ? theme.primary : theme.surfaceContainerHighest);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // With the track 24 high, the knob is 18 wide when on and 14 when off. The side gaps of 3 and
    // 5 equal the gaps above and below it, so x is 43 - 3 - 18 = 22 when on and 1 + 5 = 6 when
    // off.
    double knob = isChecked() ? track.height() - 6 : track.height() - 10;
    double x = isChecked() ? track.right() - 3 - knob : track.left() + 5;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? theme.onPrimary : theme.outline);
    painter.drawEllipse(QRectF(x, track.center().y() - knob / 2, knob, knob));
}

SwitchRow::SwitchRow(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), switch_(new Switch(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("switch-title"));
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto* subtitleLabel = new QLabel(subtitle);
        subtitleLabel->setProperty("role", QStringLiteral("hint"));
        subtitleLabel->setWordWrap(true);
        texts->addWidget(subtitleLabel);
    }
    layout->addLayout(texts, 1);
    layout->addWidget(switch_, 0, Qt::AlignVCenter);
    connect(switch_, &QAbstractButton::toggled, this, &SwitchRow::toggled);
    setCursor(Qt::PointingHandCursor);
}

bool SwitchRow::isChecked() const { return switch_->isChecked(); }
void SwitchRow::setChecked(bool checked) { switch_->setChecked(checked); }

// Toggling goes through the switch, so its signal reaches the row's listeners. A release outside
// the row, after dragging away, changes nothing, and neither does a click while the switch is
// disabled.
void SwitchRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && switch_->isEnabled()) {
        switch_->toggle();
    }
    QWidget::mouseReleaseEvent(event);
}

SegmentedChoice::SegmentedChoice(const QStringList& segments, bool allowEmpty, QWidget* parent)
    : QWidget(parent), allowEmpty_(allowEmpty) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int index = 0; index < segments.size(); ++index) {
        auto* button = new QPushButton(segments.at(index), this);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setObjectName(QStringLiteral("segment-%1").arg(index));
        connect(button, &QPushButton::clicked, this, [this, index]() { clicked(index); });
        layout->addWidget(button);
        buttons_.push_back(button);
    }
    restyle();
}

// The button has already flipped its own checked state when this runs. Clicking the selected
// segment while empty is not allowed passes the same index on, so that restyle() checks the button
// again.
void SegmentedChoice::clicked(int index) {
    if (index == selected_) {
        setSelected(allowEmpty_ ? -1 : index);
    } else {
        setSelected(index);
    }
    restyle();
}

// An index out of range means none. When empty is not allowed, none is refused once something is
// selected: with three segments and 1 selected, setSelected(7) leaves 1 and emits nothing. Before
// the first selection it stays -1.
void SegmentedChoice::setSelected(int index) {
    int next = index >= 0 && index < int(buttons_.size()) ? index : -1;
    if (next == -1 && !allowEmpty_ && selected_ != -1) next = selected_;
    bool changed = next != selected_;
    selected_ = next;
    // Runs even without a change, to undo a button's own toggling, and before the signal, so
    // listeners find the buttons already matching selected_.
    restyle();
    if (changed) Q_EMIT selectedChanged(selected_);
}

// The buttons' style sheets hold the theme's colours as fixed text, so they have to be written
// anew when the palette changes.
void SegmentedChoice::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

void SegmentedChoice::restyle() {
    const Theme& theme = ThemeController::current();
    auto colour = [](const QColor& c) { return c.name(QColor::HexRgb); };
    for (std::size_t index = 0; index < buttons_.size(); ++index) {
        bool first = index == 0;
        bool last = index + 1 == buttons_.size();
        // Only the outer ends are rounded: of three segments the first gets 18 on the left, the
        // middle 0 on both sides, the last 18 on the right. A single segment is both first and
        // last and is rounded all round.
        QString radius = QStringLiteral(
                             "border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                             "border-top-right-radius: %2px; border-bottom-right-radius: %2px;")
                             .arg(first ? 18 : 0)
                             .arg(last ? 18 : 0);
        bool on = int(index) == selected_;
        buttons_[index]->setChecked(on);
        // Every segment but the last drops its right border, so neighbours share one line. That
        // rule comes after the general border in the sheet, since the later one wins.
        buttons_[index]->setStyleSheet(
            QStringLiteral("QPushButton { %1 border: 1px solid %2; padding: 7px 16px; min-height: 20px;"
                           " background: %3; color: %4; %5 }")
                .arg(radius, colour(theme.outline),
                     on ? colour(theme.secondaryContainer) : QStringLiteral("transparent"),
                     on ? colour(theme.onSecondaryContainer) : colour(theme.onSurface),
                     last ? QString() : QStringLiteral("border-right: none;")));
        // The mark is removed before it is put back, otherwise each call would add another to the
        // selected segment.
        buttons_[index]->setText(buttons_[index]
                                     ->text()
                                     .remove(QStringLiteral("✓ "))
                                     .prepend(on ? QStringLiteral("✓ ") : QString()));
    }
}

}  // namespace norvane
