#include "ui/kit/chips.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <utility>
#include <vector>

#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr qreal kCorner = 8;
// Each end piece holds a corner and the antialiased start of the straight edges beside it.
constexpr int kEnd = 10;

struct BoxLook {
    QRgb fill;
    QRgb outline;
    bool outlined;
    int height;
    bool operator==(const BoxLook&) const = default;
};

// The box at its narrowest: both ends and one column of the straight middle between them. Antialiasing a
// rounded outline costs more than the rest of a chip's drawing, and the box differs from chip to chip only in
// the length of its straight edges, so the ends are drawn once per look.
const QImage& narrowBox(const BoxLook& look) {
    static std::vector<std::pair<BoxLook, QImage>> drawn;
    for (const auto& [key, image] : drawn) {
        if (key == look) return image;
    }
    // A theme change brings new looks; the old ones are not needed again.
    if (drawn.size() >= 16) drawn.clear();
    QImage image(2 * kEnd + 1, look.height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(look.outlined ? QPen(QColor::fromRgba(look.outline), 1) : QPen(Qt::NoPen));
    painter.setBrush(QColor::fromRgba(look.fill));
    painter.drawRoundedRect(QRectF(image.rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCorner, kCorner);
    painter.end();
    drawn.emplace_back(look, std::move(image));
    return drawn.back().second;
}

}  // namespace

void drawChipBox(QPainter& painter, const QRect& rect, const QColor& fill,
                 const std::optional<QColor>& outline) {
    const QImage& box =
        narrowBox(BoxLook{fill.rgba(), outline ? outline->rgba() : 0u, outline.has_value(), rect.height()});
    const int h = rect.height();
    painter.drawImage(QRect(rect.left(), rect.top(), kEnd, h), box, QRect(0, 0, kEnd, h));
    painter.drawImage(QRect(rect.left() + kEnd, rect.top(), rect.width() - 2 * kEnd, h), box,
                      QRect(kEnd, 0, 1, h));
    painter.drawImage(QRect(rect.right() + 1 - kEnd, rect.top(), kEnd, h), box, QRect(kEnd + 1, 0, kEnd, h));
}

Chip::Chip(Kind kind, const QString& text, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), label_(text) {
    setText(text);
    setCheckable(kind_ == Kind::filter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (kind_ == Kind::menu) connect(this, &QAbstractButton::clicked, this, &Chip::openMenu);
}

const Chip::Shown& Chip::shown() const {
    const QString& source =
        kind_ == Kind::menu && chosen_ >= 0 && chosen_ < choices_.size() ? choices_.at(chosen_) : text();
    if (shown_.measured && shown_.limit == maximumTextWidth_ && shown_.source == source &&
        shown_.font == font())
        return shown_;
    QFontMetrics metrics(font());
    QString text = source;
    int width = metrics.horizontalAdvance(text);
    // A text narrower than the limit comes back whole from the elision, which would shape it once more.
    if (maximumTextWidth_ > 0 && width >= maximumTextWidth_) {
        text = metrics.elidedText(source, Qt::ElideRight, maximumTextWidth_);
        width = metrics.horizontalAdvance(text);
    }
    shown_ = Shown{true, source, font(), maximumTextWidth_, text, width};
    return shown_;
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
    int width = shown().width + 24;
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
    QColor fill = selected ? theme.secondaryContainer : theme.surface;
    if (isDown() || underMouse()) fill = fill.darker(theme.dark ? 80 : 104);
    if (!isEnabled()) fill.setAlphaF(0.5f);
    // The pieces are whole device pixels only where a pixel of the chip is one of the device.
    if (painter.device()->devicePixelRatio() == 1 && painter.transform().type() == QTransform::TxNone &&
        width() > 2 * kEnd) {
        drawChipBox(painter, rect(), fill, selected ? std::nullopt : std::optional<QColor>(theme.outline));
    } else {
        painter.setPen(selected ? Qt::NoPen : QPen(theme.outline, 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(box, kCorner, kCorner);
    }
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
    painter.drawText(QRect(left, 0, width() - left, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     shown().text);
    if (kind_ == Kind::input) {
        painter.drawText(removeMark(), Qt::AlignCenter, QStringLiteral("×"));
    } else if (kind_ == Kind::menu) {
        painter.drawText(QRect(width() - 26, 0, 20, height()), Qt::AlignCenter, QStringLiteral("▾"));
    }
}

}  // namespace norvane
