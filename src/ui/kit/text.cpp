/*
 * Fits text to a width in pixels for two labels and stops ordinary labels from reading their text
 * as markup. ElidedLabel cuts its one line afresh whenever it is asked or painted, and text()
 * stays whole. ClampLabel measures, paints and decides on its tool tip through wrap(), so these
 * agree for the same width and font. No wrapped lines are stored, so a change of text, font or
 * width has to refresh the tool tip, and one of text or font also the geometry.
 */
#include "ui/kit/text.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace norvane {
namespace {

// The widest a label asks for before it wraps; a layout may give it more.
constexpr int preferredWidth = 360;

struct Wrapped {
    std::vector<QString> lines;
    bool cut = false;
};

// Lays the text out line by line until the last allowed line, which gets all the remaining text,
// cut to the width. With a limit of 2 and text that needs three lines, line one comes from the
// layout and line two is the rest with an ellipsis, so cut is true. A limit of zero or less means
// no limit; no width or no text gives no lines.
Wrapped wrap(const QString& text, const QFont& font, int width, int maximumLines) {
    Wrapped result;
    if (width <= 0 || text.isEmpty()) return result;
    QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width decides how many characters the line takes, so it must be set before
        // textLength() is read or the next line is created.
        line.setLineWidth(width);
        if (maximumLines > 0 && int(result.lines.size()) + 1 == maximumLines) {
            QString rest = text.mid(line.textStart()).trimmed();
            QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
            result.cut = shown != rest;
            result.lines.push_back(shown);
            break;
        }
        result.lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return result;
}

// Qt's default lets a label guess rich text from its content; the guess is taken back when it is polished.
class PlainLabels : public QObject {
  public:
    using QObject::QObject;

  protected:
    // A label whose format was set before polishing is no longer AutoText and keeps it. Returning
    // false lets the event go on to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            auto* label = qobject_cast<QLabel*>(watched);
            if (label && label->textFormat() == Qt::AutoText) label->setTextFormat(Qt::PlainText);
        }
        return false;
    }
};

}  // namespace

void keepLabelsPlain(QApplication& application) {
    static const QString name = QStringLiteral("plain-labels");
    // The named child marks the filter as installed, so a second call adds nothing.
    if (application.findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* filter = new PlainLabels(&application);
    filter->setObjectName(name);
    application.installEventFilter(filter);
}

QString elideText(const QString& text, const QFont& font, int width) {
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(0, width));
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

// Takes the margin off both sides, as paintEvent does, so isElided() speaks of the painted line:
// contents 100 wide with a margin of 4 leave 92.
QString ElidedLabel::shownText() const {
    return elideText(text(), font(), contentsRect().width() - 2 * std::max(0, margin()));
}

// Two ellipses are enough to shrink to; QLabel's own minimum would hold the layout to the whole
// unwrapped text.
QSize ElidedLabel::minimumSizeHint() const {
    const QMargins frame = contentsMargins();
    const int room = fontMetrics().horizontalAdvance(QStringLiteral("…")) * 2 + 2 * std::max(0, margin());
    return {room + frame.left() + frame.right(), QLabel::minimumSizeHint().height()};
}

bool ElidedLabel::event(QEvent* event) {
    // A tool tip of its own wins; otherwise a cut line shows the whole text.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (isElided()) {
            QToolTip::showText(help->globalPos(), text(), this);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, room, int(QStyle::visualAlignment(layoutDirection(), alignment())),
                          palette(), isEnabled(), shownText(), foregroundRole());
}

ClampLabel::ClampLabel(const QString& text, int maximumLines, QWidget* parent)
    : QWidget(parent), text_(text), maximumLines_(maximumLines) {
    // Ignored lets the layout give a width regardless of the hint, and height-for-width makes it
    // ask for the height that width needs.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text);
}

void ClampLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    refreshTip();
    updateGeometry();
    update();
}

void ClampLabel::setColour(ThemeColour colour) {
    // paintEvent dereferences the role unchecked, so null must not be stored.
    colour_ = colour ? colour : &Theme::onSurface;
    update();
}

void ClampLabel::setTypeRole(TypeRole role) {
    typeRole_ = role;
    // setFont() brings a FontChange to changeEvent, which renews the tool tip and geometry.
    setFont(typeFont(role));
}

void ClampLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

std::vector<QString> ClampLabel::lines(int width) const {
    return wrap(text_, font(), width, maximumLines_).lines;
}

bool ClampLabel::isClamped() const { return wrap(text_, font(), width(), maximumLines_).cut; }

int ClampLabel::heightForWidth(int width) const {
    // Empty text still takes one line: with a spacing of 18, no lines give 18 and three give 54.
    return std::max<int>(1, int(lines(width).size())) * fontMetrics().lineSpacing();
}

QSize ClampLabel::sizeHint() const {
    // Text 100 wide asks for 102; text 500 wide asks for 360 and the height of its wrapped lines.
    int width = std::min(fontMetrics().horizontalAdvance(text_) + 2, preferredWidth);
    return {width, heightForWidth(width)};
}

QSize ClampLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 2, fontMetrics().lineSpacing()};
}

void ClampLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(ThemeController::current().*colour_);
    int lineHeight = fontMetrics().lineSpacing();
    int y = 0;
    for (const QString& line : lines(width())) {
        painter.drawText(QRect(0, y, width(), lineHeight), int(alignment_) | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}

void ClampLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refreshTip();
}

void ClampLabel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        refreshTip();
        updateGeometry();
    }
    // The application font changed: the role's size follows it.
    if (event->type() == QEvent::ApplicationFontChange && typeRole_) setFont(typeFont(*typeRole_));
}

// The empty string removes a tool tip left from when the text was cut.
void ClampLabel::refreshTip() { setToolTip(isClamped() ? text_ : QString()); }

}  // namespace norvane
