/*
 * Draws a bottom sheet on a scrim and a short-lived notice bar over the window's pages. Both are
 * direct children of the top-level window, outside its layouts, so each filters the window's
 * events and places itself again on a resize. A sheet is opened with a callback and ends in
 * finish, which delivers one result; Esc and a click on the scrim get there through dismiss,
 * unless the sheet is busy. A bar is made by show, which removes its predecessor, and goes away by
 * its timer or its action. Both hide first and are deleted later, since their own handlers may
 * still be running.
 */
#include "ui/kit/overlays.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/text.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The sheet's visible surface, with its top corners rounded and a small handle drawn in the middle
// near the top.
class SheetPanel : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        const Theme& theme = ThemeController::current();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.surfaceContainerLow);
        // The shape runs 28 pixels past the widget's foot, where it is clipped, so the lower
        // corners come out square against the window's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 28), 28, 28);
        QColor handle = theme.onSurfaceVariant;
        handle.setAlphaF(0.4f);
        painter.setBrush(handle);
        painter.drawRoundedRect(QRectF(width() / 2.0 - 16, 10, 32, 4), 2, 2);
    }
};

}  // namespace

// The anchor only serves to find the window, which becomes the parent. The sheet stays hidden
// until open.
BottomSheet::BottomSheet(QWidget* anchor, const QString& title, QWidget* content)
    : QWidget(anchor->window()), panel_(new SheetPanel(this)) {
    setObjectName(QStringLiteral("bottom-sheet"));
    setFocusPolicy(Qt::StrongFocus);
    panel_->setObjectName(QStringLiteral("sheet-panel"));
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(24, 28, 24, 24);
    layout->setSpacing(12);
    if (!title.isEmpty()) {
        // One line: a long name in the title is cut with "…" rather than at the sheet's edge.
        auto* heading = new ElidedLabel(title);
        heading->setProperty("role", QStringLiteral("title"));
        heading->setFont(typeFont(TypeRole::title));
        heading->setObjectName(QStringLiteral("sheet-title"));
        layout->addWidget(heading);
    }
    // A content taller than the window scrolls inside the sheet instead of running past its foot.
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("sheet-scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    // The panel paints the background itself, so the scroll area and its content must let it show
    // through.
    scroll_->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    content->setAutoFillBackground(false);
    // The content takes the sheet's width, whatever a long unwrapped line inside would ask for.
    if (content->layout()) content->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    content->setSizePolicy(QSizePolicy::Ignored, content->sizePolicy().verticalPolicy());
    // The scroll area owns the content from here on, so it is destroyed together with the sheet.
    scroll_->setWidget(content);
    layout->addWidget(scroll_, 1);
    parentWidget()->installEventFilter(this);
    hide();
}

// The size is settled before the sheet becomes visible, and the focus moves to the sheet so that
// Esc reaches keyPressEvent.
void BottomSheet::open(std::function<void(const QVariant&)> onResult) {
    onResult_ = std::move(onResult);
    place();
    show();
    raise();
    setFocus();
}

// Blocks dismiss only: finish still closes a busy sheet, so the work that made it busy can deliver
// its result.
void BottomSheet::setBusy(bool busy) { busy_ = busy; }

// The flag is set before anyone is told, so a handler that calls finish again changes nothing. The
// callback is moved out and runs after the closed signal, while the sheet is hidden but still
// exists.
void BottomSheet::finish(const QVariant& result) {
    if (done_) return;
    done_ = true;
    hide();
    auto onResult = std::move(onResult_);
    Q_EMIT closed(result);
    if (onResult) onResult(result);
    deleteLater();
}

// True when this call closed the sheet. The result is then an invalid QVariant, which is how the
// receiver can recognise a dismissal.
bool BottomSheet::dismiss() {
    if (busy_ || done_) return false;
    finish(QVariant());
    return true;
}

// In a 1000x700 window the panel is 640 wide and the content gets 592. A 24-pixel heading and a
// 300-pixel content give 52 + 24 + 12 + 300 = 388, so the panel sits at x 180, y 312. At a window
// width of 400 the panel is 368 wide.
void BottomSheet::place() {
    QWidget* window = parentWidget();
    setGeometry(window->rect());
    int width = std::min(640, window->width() - 32);
    panel_->setFixedWidth(width);
    // Wrapped texts grow taller as the sheet gets narrower: the content is measured at the width it gets.
    QMargins margins = panel_->layout()->contentsMargins();
    int inner = width - margins.left() - margins.right();
    QWidget* content = scroll_->widget();
    int contentHeight = content->hasHeightForWidth() ? content->heightForWidth(inner) : -1;
    // A content without height-for-width brings -1 here, so its hints decide.
    contentHeight =
        std::max({contentHeight, content->sizeHint().height(), content->minimumSizeHint().height()});
    int above = margins.top() + margins.bottom();
    if (auto* heading = panel_->findChild<QLabel*>(QStringLiteral("sheet-title"), Qt::FindDirectChildrenOnly))
        above += heading->heightForWidth(inner) > 0 ? heading->heightForWidth(inner)
                                                    : heading->sizeHint().height();
    // The gap counts only when there is a heading above the scroll area.
    if (panel_->layout()->count() > 1) above += panel_->layout()->spacing();
    // At most nine tenths of the window's height; the scroll area absorbs the rest.
    int height = std::min(above + contentHeight, int(window->height() * 0.9));
    panel_->setGeometry((window->width() - width) / 2, window->height() - height, width, height);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ThemeController::current().scrim);
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
    if (!panel_->geometry().contains(event->pos())) dismiss();
    // Accepted wherever it lands, even when a busy sheet refuses to close, so the press does not
    // travel on to the window.
    event->accept();
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// One bar at a time per window: earlier ones are hidden at once, because their deletion waits for
// the event loop. The returned bar deletes itself, so a caller must not count on the pointer
// later.
SnackBar* SnackBar::show(QWidget* anchor, const QString& text, const QString& actionText,
                         std::function<void()> action, int milliseconds) {
    QWidget* window = anchor->window();
    for (auto* shown : window->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly)) {
        shown->hide();
        shown->deleteLater();
    }
    return new SnackBar(window, text, actionText, std::move(action), milliseconds);
}

SnackBar::SnackBar(QWidget* window, const QString& text, const QString& actionText,
                   std::function<void()> action, int milliseconds)
    : QWidget(window), label_(new QLabel(text, this)) {
    setObjectName(QStringLiteral("snack-bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 8, 6);
    layout->setSpacing(12);
    label_->setObjectName(QStringLiteral("snack-text"));
    label_->setWordWrap(true);
    layout->addWidget(label_, 1);
    if (!actionText.isEmpty()) {
        auto* button = new QPushButton(actionText, this);
        action_ = button;
        button->setObjectName(QStringLiteral("snack-action"));
        // The action may show another bar in the same window. That call already hides this one and
        // schedules its deletion, and repeating both here does no harm.
        connect(button, &QPushButton::clicked, this, [this, action]() {
            if (action) action();
            hide();
            deleteLater();
        });
        layout->addWidget(button);
    }
    restyle();
    window->installEventFilter(this);
    place();
    QWidget::show();
    raise();
    // The bar is the timer's context, so nothing fires if it is destroyed earlier.
    QTimer::singleShot(milliseconds, this, [this]() {
        hide();
        deleteLater();
    });
}

QString SnackBar::text() const { return label_->text(); }

// The bar is painted in the inverse surface colour, so its text and button need matching colours
// of their own, set again whenever the palette changes.
void SnackBar::restyle() {
    const Theme& theme = ThemeController::current();
    label_->setStyleSheet(QStringLiteral("color: %1;").arg(theme.inverseOnSurface.name()));
    if (action_) {
        makeTextButton(action_, QStringLiteral("6px 10px"), theme.primaryContainer);
    }
}

void SnackBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) restyle();
}

// The width is fixed first because the wrapped text's height depends on it. In an 800x600 window a
// bar needing 40 pixels still gets 48, at x 120 and y 528, which leaves 24 below it.
void SnackBar::place() {
    QWidget* window = parentWidget();
    int width = std::min(560, window->width() - 32);
    setFixedWidth(width);
    int height = std::max(48, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
    setGeometry((window->width() - width) / 2, window->height() - height - 24, width, height);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void SnackBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Read from the theme at each paint, so restyle has no background to renew.
    painter.setBrush(ThemeController::current().inverseSurface);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

}  // namespace norvane
