/*
 * Builds the bar of a pushed page and the scrolling column that can hold its body. pageWithBar
 * lays the page out with a PageBar on top and returns the layout, to which the caller adds the
 * body. The back arrow closes nothing itself: it has the page ask its stack, so allowBack can
 * still refuse. The scroll area corrects its own right margin whenever its bar's range or the
 * style changes.
 */
#include "ui/kit/page_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/kit/page_stack.h"
#include "ui/kit/text.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The viewport is as wide without the vertical bar as with it: the column does not move sideways when the
// bar comes or goes as the content grows or shrinks.
class SteadyScrollArea : public QScrollArea {
  public:
    SteadyScrollArea() {
        connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { reserveBarRoom(); });
        // No range change has come yet, so the room for a bar that starts hidden is set here.
        reserveBarRoom();
    }

  protected:
    void changeEvent(QEvent* event) override {
        QScrollArea::changeEvent(event);
        if (event->type() == QEvent::StyleChange) reserveBarRoom();
    }

  private:
    // With a bar 14 wide in an area 400 wide, the viewport is 386 either way: the margin takes the
    // 14 while the bar is hidden, the bar itself while it is shown. Setting a margin lays the area
    // out again, which can change the range and lead back here, so an unchanged margin is left
    // alone.
    void reserveBarRoom() {
        QScrollBar* bar = verticalScrollBar();
        const bool shown =
            verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn ||
            (verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded && bar->maximum() > bar->minimum());
        const int room = shown ? 0 : bar->sizeHint().width();
        if (viewportMargins().right() != room) setViewportMargins(0, 0, room, 0);
    }
};

}  // namespace

PageBar::PageBar(const QString& title, Page* page) : QWidget(page) {
    setObjectName(QStringLiteral("page-bar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 16, 8);
    layout->setSpacing(8);
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("page-back"));
    back->setText(QStringLiteral("←"));
    back->setToolTip(QStringLiteral("Назад"));
    back->setAutoRaise(true);
    back->setMinimumSize(40, 40);
    back->setFont(typeFont(TypeRole::symbol, back->font()));
    connect(back, &QToolButton::clicked, page, &Page::requestBack);
    layout->addWidget(back);
    // A long name is cut with "…" rather than widening the page or pushing its buttons out.
    title_ = new ElidedLabel(title);
    title_->setProperty("role", QStringLiteral("title"));
    title_->setFont(typeFont(TypeRole::title));
    title_->setObjectName(QStringLiteral("page-title"));
    layout->addWidget(title_, 1);
}

// The title has the only stretch, so buttons gather at the right end in the order they are added.
// Setting the margin again for a second button changes nothing.
void PageBar::addButton(QWidget* button) {
    // A button's own padding stands in for part of the bar's right margin.
    QMargins margins = layout()->contentsMargins();
    margins.setRight(12);
    layout()->setContentsMargins(margins);
    layout()->addWidget(button);
}

QLabel* titleLabel(const QString& text) {
    auto* title = new QLabel(text);
    title->setProperty("role", QStringLiteral("title"));
    title->setFont(typeFont(TypeRole::title));
    return title;
}

// The page must not have a layout yet, since a widget takes only one.
QVBoxLayout* pageWithBar(Page* page, const QString& title) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new PageBar(title, page));
    return outer;
}

// The caller must place scroll in a layout or give it a parent; body, column and layout belong to
// it. The body follows the viewport's width. With 1000 pixels, side margins of 20 and a maximum of
// 600, the column gets 600 of the 960 left and has 180 free on each side.
ScrolledColumn scrolledColumn(int maximumWidth, const QMargins& margins, int spacing) {
    ScrolledColumn made;
    made.scroll = new SteadyScrollArea;
    made.scroll->setWidgetResizable(true);
    made.scroll->setFrameShape(QFrame::NoFrame);
    made.body = new QWidget;
    auto* centre = new QHBoxLayout(made.body);
    centre->setContentsMargins(margins);
    made.column = new QWidget;
    made.column->setMaximumWidth(maximumWidth);
    centre->addWidget(made.column);
    made.layout = new QVBoxLayout(made.column);
    made.layout->setContentsMargins(0, 0, 0, 0);
    made.layout->setSpacing(spacing);
    made.scroll->setWidget(made.body);
    return made;
}

}  // namespace norvane
