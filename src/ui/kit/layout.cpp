/*
 * Wraps items into rows, folds content under a header, switches stack pages and empties layouts.
 * FlowLayout measures and places with the same arrange pass, so the height it reports for a width
 * matches the rows it later sets. In Expander, a click on the header and a call from code both end
 * in setExpanded, which keeps the flag, the arrow and the content in step.
 */
#include "ui/kit/layout.h"

#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace norvane {

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout is its own item, so the delete below destroys it. It is emptied first,
        // or its widgets would stay on the page.
        if (QLayout* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // The layout owns the items but not the widgets in them, which belong to their parent widget.
    for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[std::size_t(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[std::size_t(index)];
    items_.erase(items_.begin() + index);
    return item;
}

// A dry run: nothing moves, and the rectangle's height can be 0 because arrange reads only its
// position and width.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const { return minimumSize(); }

// Wide enough for the widest item and high enough for the tallest, as if there were one row; the
// height of wrapped rows comes from heightForWidth.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Returns the height used, margins included. With width 200, spacing 8 and three items of 90x30,
// the first two start at x 0 and 98; the third would end at 286, so it moves to y 38 and the
// result is 68.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    for (QLayoutItem* item : items_) {
        // Hidden widgets take neither room nor a gap.
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint();
        // An item longer than a whole row gets the row: a label that cuts itself then shows its "…".
        size.setWidth(std::max(std::min(size.width(), area.width()), item->minimumSize().width()));
        // The first item of a row stays even when it is too wide, otherwise an empty row would
        // come before it. QRect::right() is one less than the true edge, hence the 1.
        if (x > area.x() && x + size.width() > area.right() + 1) {
            x = area.x();
            y += rowHeight + spacing_;
            rowHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + spacing_;
        rowHeight = std::max(rowHeight, size.height());
    }
    return y + rowHeight - rect.y() + contentsMargins().bottom();
}

Expander::Expander(const QString& title, QWidget* content, bool expanded, QWidget* parent)
    : QWidget(parent), header_(new QToolButton(this)), content_(content), expanded_(expanded) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    header_->setText(title);
    header_->setObjectName(QStringLiteral("expander-header"));
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setAutoRaise(true);
    header_->setCheckable(true);
    header_->setChecked(expanded_);
    header_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_->setCursor(Qt::PointingHandCursor);
    layout->addWidget(header_);
    content_->setParent(this);
    layout->addWidget(content_);
    content_->setVisible(expanded_);
    connect(header_, &QToolButton::toggled, this, &Expander::setExpanded);
}

void Expander::setExpanded(bool expanded) {
    // setChecked below emits toggled, which calls this method again. The flag is already set by
    // then, so that inner call stops here and expandedChanged goes out once.
    if (expanded == expanded_) return;
    expanded_ = expanded;
    header_->setChecked(expanded_);
    header_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(expanded_);
    Q_EMIT expandedChanged(expanded_);
}

void showStackPage(QStackedWidget* stack, int index) {
    stack->setCurrentIndex(index);
    for (int page = 0; page < stack->count(); ++page) {
        // A stack ignores the height of a page whose vertical policy is Ignored. The horizontal
        // policy stays Preferred, so hidden pages still count towards the width.
        stack->widget(page)->setSizePolicy(QSizePolicy::Preferred,
                                           page == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    // The layout above takes the new height; resizing the stack itself would also shrink it to its hint's
    // width.
    stack->updateGeometry();
}

}  // namespace norvane
