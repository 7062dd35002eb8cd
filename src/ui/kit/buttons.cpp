/*
 * Provides push buttons styled as text, a button that swaps its text while work runs, a tool
 * button with a badge, and a button floating over its parent's corner. Each class turns its state
 * into geometry ahead of painting: the busy button reserves the wider of its texts, the badge
 * button pads itself for its digits, and the floating button sets its size and position. The two
 * classes that paint themselves read the theme at each paint, so a repaint is enough to take new
 * colours.
 */
#include "ui/kit/buttons.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionToolButton>

#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {

// An invalid colour or empty padding leaves its rule out; with padding 4px and no colour the sheet
// is QPushButton { border: none; padding: 4px; }.
void makeTextButton(QPushButton* button, const QString& padding, const QColor& colour) {
    button->setFlat(true);
    QString rules = QStringLiteral("border: none;");
    if (colour.isValid()) rules += QStringLiteral(" color: %1;").arg(colour.name());
    if (!padding.isEmpty()) rules += QStringLiteral(" padding: %1;").arg(padding);
    button->setStyleSheet(QStringLiteral("QPushButton { %1 }").arg(rules));
}

QPushButton* plusTextButton(const QString& text, const QString& key) {
    auto* button = new QPushButton(text);
    button->setObjectName(key);
    button->setIcon(lineIcon(LineIcon::plus, &Theme::primary));
    button->setProperty("text-button", true);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : BusyButton(text, QStringLiteral("…"), parent) {}

BusyButton::BusyButton(const QString& text, const QString& busyText, QWidget* parent)
    : QPushButton(text, parent), text_(text), busyText_(busyText) {}

void BusyButton::setBusy(bool busy) {
    // Without this a second setBusy(true) would store the busy text as the idle one, and the
    // button could not return to its own text.
    if (busy == busy_) return;
    busy_ = busy;
    if (busy_) {
        text_ = text();
        setText(busyText_);
    } else {
        setText(text_);
    }
    // Ending busy enables the button, so a caller with another reason to keep it disabled must
    // call setEnabled(false) afterwards.
    setEnabled(!busy_);
}

void BusyButton::setIdleText(const QString& text) {
    text_ = text;
    if (!busy_) setText(text);
}

// As wide as the wider of its two texts, so that the row around it does not move when it turns busy.
QSize BusyButton::sizeHint() const {
    QSize shown = QPushButton::sizeHint();
    auto widthOf = [this](const QString& text) {
        return fontMetrics().size(Qt::TextShowMnemonic, text).width();
    };
    int wider = std::max(widthOf(text_), widthOf(busyText_));
    // Swaps the shown text's width for the wider one. With texts 80 and 100 wide and 30 of frame,
    // idle gives 110 - 80 + 100 and busy 130 - 100 + 100, both 130.
    return {shown.width() - widthOf(text()) + wider, shown.height()};
}

BadgeButton::BadgeButton(const QString& text, QWidget* parent) : QToolButton(parent) {
    setText(text);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setAutoRaise(true);
    setMinimumSize(40, 36);
    makeRoom();
}

// Room on the right and at the top for the badge, so that it never covers the text or the icon, however
// many digits it shows.
void BadgeButton::makeRoom() {
    QString text = badgeText();
    int right = 22;
    if (!text.isEmpty()) {
        // A digit 7 wide keeps the minimum pill of 16 and padding of 22; text 20 wide gives a pill
        // of 28 and padding of 30.
        int pill = std::max(16, QFontMetrics(typeFont(TypeRole::badge, font())).horizontalAdvance(text) + 8);
        right = std::max(right, pill + 2);
    }
    if (right == roomRight_) return;
    roomRight_ = right;
    setStyleSheet(QStringLiteral("QToolButton { padding: 10px %1px 4px 8px; }").arg(right));
    updateGeometry();
}

void BadgeButton::setCount(int count) {
    count_ = std::max(0, count);
    makeRoom();
    update();
}

void BadgeButton::setDot(bool dot) {
    dot_ = dot;
    update();
}

void BadgeButton::setCapped(bool capped) {
    capped_ = capped;
    makeRoom();
    update();
}

QString BadgeButton::badgeText() const {
    if (count_ <= 0) return {};
    // A count of 150 reads 99+ when capped and 150 otherwise; 99 is shown as it is.
    return capped_ && count_ > 99 ? QStringLiteral("99+") : QString::number(count_);
}

void BadgeButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    if (!badgeShown()) return;
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.error);
    QString text = badgeText();
    // A positive count wins over the dot; without one a plain 8-pixel circle is drawn.
    if (text.isEmpty()) {
        painter.drawEllipse(QRectF(width() - 10, 2, 8, 8));
        return;
    }
    QFont small = typeFont(TypeRole::badge, font());
    painter.setFont(small);
    int textWidth = QFontMetrics(small).horizontalAdvance(text);
    // Must match the width makeRoom() reserves: both use max(16, text + 8), and the room has 2
    // pixels more, 1 of them left free at the right edge.
    QRectF pill(width() - std::max(16, textWidth + 8) - 1, 1, std::max(16, textWidth + 8), 16);
    painter.drawRoundedRect(pill, 8, 8);
    painter.setPen(theme.onError);
    painter.drawText(pill, Qt::AlignCenter, text);
}

FloatingActionButton::FloatingActionButton(const QString& symbol, const QString& tip, QWidget* parent)
    : QPushButton(symbol, parent) {
    setToolTip(tip);
    setAccessibleName(tip);
    setFixedSize(56, 56);
    setCursor(Qt::PointingHandCursor);
    // The parent's resizes come in through this filter, so that place() can keep the button in the
    // corner.
    if (parent) parent->installEventFilter(this);
    place();
    raise();
}

void FloatingActionButton::setLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    const QFontMetrics metrics(typeFont(TypeRole::body, font()));
    // Left margin 16, icon 24, gap 12, the text and 20 on the right; paintEvent() starts the text
    // at 52, the sum of the first three.
    setFixedSize(16 + 24 + 12 + metrics.horizontalAdvance(label) + 20, 56);
    place();
}

bool FloatingActionButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QPushButton::eventFilter(watched, event);
}

void FloatingActionButton::place() {
    if (!parentWidget()) return;
    // In an 800 by 600 parent a 56-pixel button goes to 720, 520.
    move(parentWidget()->width() - width() - 24, parentWidget()->height() - height() - 24);
}

void FloatingActionButton::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor shadow = palette().color(QPalette::Shadow);
    shadow.setAlpha(40);
    painter.setBrush(shadow);
    // Drawn first and reaching 2 pixels lower than the body, so a strip of shadow shows below it.
    painter.drawRoundedRect(QRectF(1, 3, width() - 2, height() - 3), 16, 16);
    QColor fill = underMouse() ? theme.primaryContainer.darker(105) : theme.primaryContainer;
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(0, 0, width(), height() - 2), 16, 16);
    if (!label_.isEmpty()) {
        painter.drawPixmap(QRect(16, (height() - 2 - 24) / 2, 24, 24),
                           linePixmap(LineIcon::plus, theme.onPrimaryContainer, 24));
        QFont font = typeFont(TypeRole::body, this->font());
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(theme.onPrimaryContainer);
        painter.drawText(QRectF(52, 0, width() - 52 - 16, height() - 2), Qt::AlignVCenter | Qt::AlignLeft,
                         label_);
        return;
    }
    painter.setFont(typeFont(TypeRole::largeSymbol, font()));
    painter.setPen(theme.onPrimaryContainer);
    painter.drawText(QRectF(0, 0, width(), height() - 2), Qt::AlignCenter, text());
}

}  // namespace norvane
