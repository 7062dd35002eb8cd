#include "ui/kit/chips.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include "ui/shell/theme.h"

namespace norvane {

Chip::Chip(Kind kind, const QString& text, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), label_(text) {
    setText(text);
    setCheckable(kind_ == Kind::filter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (kind_ == Kind::menu) connect(this, &QAbstractButton::clicked, this, &Chip::openMenu);
}

QString Chip::shownText() const {
    QString shown =
        kind_ == Kind::menu && chosen_ >= 0 && chosen_ < choices_.size() ? choices_.at(chosen_) : text();
    if (maximumTextWidth_ > 0)
        shown = QFontMetrics(font()).elidedText(shown, Qt::ElideRight, maximumTextWidth_);
    return shown;
}

void Chip::setSelected(bool selected) {
    selected_ = selected;
    update();
}

void Chip::setMaximumTextWidth(int width) {
    maximumTextWidth_ = width;
    updateGeometry();
    update();
}

QSize Chip::sizeHint() const {
    QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(shownText()) + 24;
    // The check mark's room is kept while unchecked, so a chip never widens under the pointer.
    if (kind_ == Kind::filter) width += 18;
    if (kind_ == Kind::input || kind_ == Kind::menu) width += 20;
    if (!icon().isNull()) width += 24;
    return {width, 32};
}

QRect Chip::removeMark() const { return QRect(width() - 26, 4, 22, height() - 8); }

void Chip::setChoices(const QStringList& choices) {
    choices_ = choices;
    if (chosen_ >= choices_.size()) chosen_ = -1;
    updateGeometry();
    update();
}

void Chip::setChosen(int index) {
    int next = index >= 0 && index < choices_.size() ? index : -1;
    if (next == chosen_) return;
    chosen_ = next;
    updateGeometry();
    update();
    Q_EMIT chosenChanged(chosen_);
}

void Chip::openMenu() {
    if (!menu_) {
        menu_ = new QMenu(this);
        menu_->setObjectName(objectName() + QStringLiteral("-menu"));
        // Items 48 pixels high, as touch targets.
        menu_->setStyleSheet(QStringLiteral("QMenu::item { padding: 14px 28px 14px 16px; }"));
    }
    menu_->clear();
    for (int index = 0; index < choices_.size(); ++index) {
        QAction* action = menu_->addAction(choices_.at(index));
        action->setCheckable(true);
        action->setChecked(index == chosen_);
        connect(action, &QAction::triggered, this, [this, index]() {
            setChosen(index);
            Q_EMIT picked(index);
        });
    }
    menu_->popup(mapToGlobal(QPoint(0, height())));
}

void Chip::nextCheckState() {
    QAbstractButton::nextCheckState();
    updateGeometry();
}

void Chip::mouseReleaseEvent(QMouseEvent* event) {
    if (kind_ == Kind::input && event->button() == Qt::LeftButton && removeMark().contains(event->pos())) {
        setDown(false);
        event->accept();
        Q_EMIT removeRequested();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void Chip::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    bool selected =
        (kind_ == Kind::filter && isChecked()) || (kind_ == Kind::menu && chosen_ >= 0) || selected_;
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(selected ? Qt::NoPen : QPen(theme.outline, 1));
    QColor fill = selected ? theme.secondaryContainer : theme.surface;
    if (isDown() || underMouse()) fill = fill.darker(theme.dark ? 80 : 104);
    if (!isEnabled()) fill.setAlphaF(0.5f);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 8, 8);
    if (hasFocus()) {
        painter.setPen(QPen(theme.primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 7, 7);
    }
    QColor ink = selected ? theme.onSecondaryContainer : theme.onSurface;
    if (!isEnabled()) ink.setAlphaF(0.38f);
    painter.setPen(ink);
    int left = 12;
    if (!icon().isNull()) {
        icon().paint(&painter, QRect(left - 2, (height() - 18) / 2, 18, 18));
        left += 22;
    }
    if (kind_ == Kind::filter && isChecked()) {
        painter.drawText(QRect(left, 0, 16, height()), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("✓"));
        left += 18;
    } else if (kind_ == Kind::filter) {
        left += 9;
    }
    painter.drawText(QRect(left, 0, width() - left, height()), Qt::AlignVCenter | Qt::AlignLeft, shownText());
    if (kind_ == Kind::input) {
        painter.drawText(removeMark(), Qt::AlignCenter, QStringLiteral("×"));
    } else if (kind_ == Kind::menu) {
        painter.drawText(QRect(width() - 26, 0, 20, height()), Qt::AlignCenter, QStringLiteral("▾"));
    }
}

}  // namespace norvane
