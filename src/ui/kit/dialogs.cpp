/*
 * Dialogs drawn inside the window itself: a child widget covers the whole window with a scrim and
 * holds a card with title, text, added content and a row of buttons. A dialog is built hidden,
 * filled through the add methods and then shown by present(), which returns at once. A button
 * press in the confirm and message dialogs goes through closeOnce(), then the signal, then the
 * callback, so the answer arrives later and at most once. Resizing the window or a layout change
 * in the card leads back to place(), which works out the geometry.
 */
#include "ui/kit/dialogs.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int cardWidth = 440;
constexpr int cardRadius = 28;
constexpr int windowMargin = 24;

// Paints its own rounded background; the corners outside it stay unpainted and show the scrim.
class DialogCard : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ThemeController::current().surfaceContainerLow);
        painter.drawRoundedRect(QRectF(rect()), cardRadius, cardRadius);
    }
};

}  // namespace

// The parent is the anchor's window rather than the anchor, so that the overlay covers everything
// in the window. The key prefixes the object names of the dialog and its parts.
OverlayDialog::OverlayDialog(QWidget* anchor, const QString& key, const QString& title, const QString& text)
    : QWidget(anchor->window()), card_(new DialogCard(this)) {
    setObjectName(key + QStringLiteral("-dialog"));
    setFocusPolicy(Qt::StrongFocus);
    card_->setObjectName(key + QStringLiteral("-card"));
    card_->setAccessibleName(title);
    layout_ = new QVBoxLayout(card_);
    layout_->setContentsMargins(24, 24, 24, 20);
    layout_->setSpacing(16);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title);
        heading->setObjectName(key + QStringLiteral("-title"));
        heading->setProperty("role", QStringLiteral("title"));
        heading->setFont(typeFont(TypeRole::title));
        heading->setWordWrap(true);
        layout_->addWidget(heading);
    }
    auto* body = new QLabel(text);
    body->setObjectName(key + QStringLiteral("-text"));
    body->setProperty("role", QStringLiteral("hint"));
    body->setWordWrap(true);
    // Markup in the text is shown as it is written, not interpreted.
    body->setTextFormat(Qt::PlainText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout_->addWidget(body);
    // A form dialog says everything in its fields.
    body->setVisible(!text.isEmpty());
    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(8);
    // The stretch comes first and pushes the buttons to the right; they then stand in the order
    // they were added.
    buttons_->addStretch(1);
    layout_->addSpacing(4);
    layout_->addLayout(buttons_);
    // No layout manages the overlay, so it has to watch the window to follow its size.
    parentWidget()->installEventFilter(this);
    // Fields grow when the style sheet reaches them, after the first placing: the card follows its layout.
    card_->installEventFilter(this);
    // Hidden explicitly, or else a window shown later would show the dialog with it before
    // present() is called.
    hide();
}

QPushButton* OverlayDialog::addButton(const QString& text, const QString& name, bool filled) {
    auto* button = new QPushButton(text, card_);
    button->setObjectName(name);
    button->setProperty("filled", filled);
    // Enter presses the focused button.
    button->setAutoDefault(true);
    buttons_->addWidget(button);
    return button;
}

// For a button made elsewhere: the card becomes its parent and so its owner.
void OverlayDialog::placeButton(QPushButton* button) {
    button->setParent(card_);
    button->setAutoDefault(true);
    buttons_->addWidget(button);
}

void OverlayDialog::addContent(QWidget* content) {
    // Before the spacing and the row of buttons.
    layout_->insertWidget(layout_->count() - 2, content);
}

// Reached through the event queue, so the dialog may have been closed since the call was queued.
void OverlayDialog::refit() {
    if (!done_ && isVisible()) place();
}

void OverlayDialog::present(QPushButton* focused) {
    // Noted before anything here moves the focus, for closeOnce() to give back.
    focusBefore_ = QApplication::focusWidget();
    place();
    QWidget::show();
    raise();
    if (focused) {
        focused->setFocus(Qt::OtherFocusReason);
    } else {
        // With no button to focus, the overlay takes the focus itself, so that keys come to it and
        // not to the page underneath.
        setFocus(Qt::OtherFocusReason);
    }
}

// Returns true for the first call only, which is how callers know that the answer is theirs to
// report. Deletion is deferred, so they can still use the dialog's members after this returns.
bool OverlayDialog::closeOnce() {
    if (done_) return false;
    done_ = true;
    hide();
    if (focusBefore_ && focusBefore_->isVisible()) focusBefore_->setFocus(Qt::OtherFocusReason);
    deleteLater();
    return true;
}

void OverlayDialog::place() {
    QWidget* window = parentWidget();
    setGeometry(window->rect());
    // Leaves at least 24 pixels on each side: a window 1000 wide gets a card of 440 at x 280, one
    // 400 wide a card of 352 at x 24.
    int width = std::min(cardWidth, window->width() - 2 * windowMargin);
    card_->setFixedWidth(width);
    // Wrapped labels grow taller as the card gets narrower, so the height is asked for at this
    // very width.
    int wanted = card_->hasHeightForWidth() ? card_->heightForWidth(width) : card_->sizeHint().height();
    // A form's fields need at least their least heights, which a height for the width can leave out.
    wanted = std::max(wanted, card_->minimumSizeHint().height());
    int height = std::min(wanted, window->height() - 2 * windowMargin);
    card_->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width, height);
}

bool OverlayDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && !done_) place();
    // The filter sees the request before the card does. Queuing the refit lets the card's layout
    // take in the change first, so that the measured height is the new one.
    if (watched == card_ && event->type() == QEvent::LayoutRequest && !done_ && isVisible())
        QMetaObject::invokeMethod(this, &OverlayDialog::refit, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void OverlayDialog::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ThemeController::current().scrim);
}

void OverlayDialog::mousePressEvent(QMouseEvent* event) {
    // Presses that the card's own widgets leave unhandled arrive here too, hence the check of the
    // position. Accepting every press keeps it from the window underneath.
    if (!card_->geometry().contains(event->pos())) dismiss();
    event->accept();
}

void OverlayDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        event->accept();
        return;
    }
    // Keys for the page underneath stop here while the dialog is shown.
    event->accept();
}

// Tab and Shift+Tab go round the card's buttons and never reach the page underneath.
bool OverlayDialog::focusNextPrevChild(bool next) {
    // The stops follow the order of the object tree. They are collected anew each time, since
    // buttons may have been hidden or disabled meanwhile.
    std::vector<QWidget*> stops;
    for (QWidget* child : card_->findChildren<QWidget*>()) {
        if (child->isVisible() && child->isEnabled() && (child->focusPolicy() & Qt::TabFocus)) {
            stops.push_back(child);
        }
    }
    // True tells Qt that the move is dealt with, so the focus stays where it is.
    if (stops.empty()) return true;
    auto at = std::find(stops.begin(), stops.end(), QApplication::focusWidget());
    // A focus outside the stops counts as -1, which leads to the first stop going forward and the
    // last going back. With three stops, forward from 2 gives 3 % 3 = 0 and back from 0 gives 2.
    std::ptrdiff_t index = at == stops.end() ? -1 : at - stops.begin();
    std::ptrdiff_t count = std::ptrdiff_t(stops.size());
    index = next ? (index + 1) % count : (index <= 0 ? count - 1 : index - 1);
    stops[std::size_t(index)]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

ConfirmDialog* ConfirmDialog::ask(QWidget* anchor, const QString& title, const QString& text,
                                  const QString& acceptText, const QString& rejectText,
                                  std::function<void(bool)> onAnswer) {
    auto* dialog = new ConfirmDialog(anchor, title, text, acceptText, rejectText, std::move(onAnswer));
    // The accept button has the focus from the start, so Enter accepts.
    dialog->present(dialog->accept_);
    return dialog;
}

ConfirmDialog::ConfirmDialog(QWidget* anchor, const QString& title, const QString& text,
                             const QString& acceptText, const QString& rejectText,
                             std::function<void(bool)> onAnswer)
    : OverlayDialog(anchor, QStringLiteral("confirm"), title, text), onAnswer_(std::move(onAnswer)) {
    reject_ = addButton(rejectText, QStringLiteral("confirm-reject"), false);
    accept_ = addButton(acceptText, QStringLiteral("confirm-accept"), true);
    connect(reject_, &QPushButton::clicked, this, [this]() { answer(false); });
    connect(accept_, &QPushButton::clicked, this, [this]() { answer(true); });
}

void ConfirmDialog::answer(bool accepted) {
    if (!closeOnce()) return;
    // The callback is moved out before the signal, so it can still run whatever a listener does to
    // the dialog. By now the dialog is hidden and the focus given back, so the callback may open
    // another dialog.
    auto onAnswer = std::move(onAnswer_);
    Q_EMIT answered(accepted);
    if (onAnswer) onAnswer(accepted);
}

// Hides QWidget::show() for this class by having the same name; this one creates the dialog and
// presents it.
MessageDialog* MessageDialog::show(QWidget* anchor, const QString& title, const QString& text,
                                   std::function<void()> onClosed) {
    auto* dialog = new MessageDialog(anchor, title, text, std::move(onClosed));
    dialog->present(dialog->button_);
    return dialog;
}

MessageDialog::MessageDialog(QWidget* anchor, const QString& title, const QString& text,
                             std::function<void()> onClosed)
    : OverlayDialog(anchor, QStringLiteral("message"), title, text), onClosed_(std::move(onClosed)) {
    button_ = addButton(QStringLiteral("Понятно"), QStringLiteral("message-ok"), true);
    connect(button_, &QPushButton::clicked, this, &MessageDialog::acknowledge);
}

// Runs in the order of ConfirmDialog::answer(): close, signal, then the callback, if one was
// given.
void MessageDialog::acknowledge() {
    if (!closeOnce()) return;
    auto onClosed = std::move(onClosed_);
    Q_EMIT acknowledged();
    if (onClosed) onClosed();
}

}  // namespace norvane
