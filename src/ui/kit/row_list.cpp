/*
 * Gives lists of drawn rows a model that follows a vector of keys, and the drawing helpers their
 * delegates share. A subclass hands showKeys the new keys after its rows change; the model
 * compares them with the old ones and announces the smallest step it can, so the view need not
 * start over for one opened entry. The helpers keep no state, and those that choose a colour
 * themselves read the current theme at each call.
 */
#include "ui/kit/row_list.h"

#include <QHelpEvent>
#include <QListView>
#include <QPainter>
#include <QToolTip>

#include "ui/kit/keyed_rows.h"
#include "ui/shell/theme.h"

namespace norvane {

int KeyedListModel::rowCount(const QModelIndex& parent) const {
    // The rows have no children, so a valid parent has none; the footer counts as one row after
    // the keys.
    return parent.isValid() ? 0 : int(keys_.size()) + (footer_ ? 1 : 0);
}

void KeyedListModel::showKeys(std::vector<std::string> keys, bool footer) {
    const KeyedRowsChange change = changeBetween(keys_, keys);
    // A change that both removes and adds is not one block, so the view is reset; it then reads
    // every row afresh and needs no dataChanged.
    if (change.removed > 0 && change.added > 0) {
        beginResetModel();
        keys_ = std::move(keys);
        footer_ = footer;
        endResetModel();
        return;
    }
    // Views take inclusive row numbers: a block with first 3 and removed 2 is announced as rows 3
    // to 4. The keys must change between begin and end, as rowCount is read from them.
    if (change.removed > 0) {
        beginRemoveRows({}, int(change.first), int(change.first) + change.removed - 1);
        keys_ = std::move(keys);
        endRemoveRows();
    } else if (change.added > 0) {
        beginInsertRows({}, int(change.first), int(change.first) + change.added - 1);
        keys_ = std::move(keys);
        endInsertRows();
    }
    // Handled after the keys, so that the footer's row is counted from the new number of keys.
    if (footer_ != footer) {
        const int at = int(keys_.size());
        if (footer) {
            beginInsertRows({}, at, at);
            footer_ = true;
            endInsertRows();
        } else {
            beginRemoveRows({}, at, at);
            footer_ = false;
            endRemoveRows();
        }
    }
    // A row may keep its key while its contents change, so all rows are repainted. An empty list
    // has no valid index to report.
    if (rowCount() > 0) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

// Asks data for each row in turn, the footer included, so the cost grows with the list. The upper
// row wins, whichever role matched.
int KeyedListModel::rowWithKey(const QString& key, std::initializer_list<int> roles) const {
    for (int row = 0; row < rowCount(); ++row) {
        const QModelIndex at = index(row);
        for (int role : roles) {
            if (at.data(role).toString() == key) return row;
        }
    }
    return -1;
}

void styleRowList(QListView* view) {
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setMouseTracking(true);
    view->viewport()->setAttribute(Qt::WA_Hover);
    view->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
}

void paintHover(QPainter* painter, const QRect& rect) {
    QColor hover = ThemeController::current().onSurface;
    hover.setAlphaF(0.06f);
    painter->fillRect(rect, hover);
}

// At depth 2 with 20 per level, in a row at 0, 0 that is 56 high, the box starts at x 42 and y 10.
QRect rowToggleRect(const QRect& row, int depth, int indentPerLevel) {
    return QRect(row.left() + depth * indentPerLevel + 2, row.top() + (row.height() - 36) / 2, 36, 36);
}

void paintToggle(QPainter* painter, const QRect& box, bool expanded) {
    paintIconIn(painter, box, expanded ? LineIcon::chevronDown : LineIcon::chevronRight,
                ThemeController::current().onSurface);
}

// The pen is centred on the edge of ring, so a ring as large as the row would lose part of its
// stroke to clipping.
void paintFocusRing(QPainter* painter, const QStyleOptionViewItem& option, const QRect& ring) {
    if (!(option.state & QStyle::State_HasFocus)) return;
    painter->setPen(QPen(ThemeController::current().primary, 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(ring);
}

// QRect's centre rounds down for even sizes, hence 9 and not 10: in a box of 36 from 0 the centre
// is 17, and the icon covers 8 to 27 with 8 free on both sides.
void paintIconIn(QPainter* painter, const QRect& box, LineIcon icon, const QColor& colour) {
    painter->drawPixmap(QRect(box.center().x() - 9, box.center().y() - 9, 20, 20),
                        linePixmap(icon, colour, 20));
}

void paintRowTexts(QPainter* painter, const QRect& rect, int left, int width, const RowText& title,
                   const std::optional<RowText>& second) {
    const QFontMetrics titleMetrics(title.font);
    const QFontMetrics secondMetrics(second ? second->font : title.font);
    const int height = titleMetrics.lineSpacing() + (second ? secondMetrics.lineSpacing() : 0);
    int y = rect.top() + (rect.height() - height) / 2;
    painter->setFont(title.font);
    painter->setPen(title.colour);
    painter->drawText(QRect(left, y, width, titleMetrics.lineSpacing()),
                      int(Qt::AlignLeft | Qt::AlignVCenter),
                      titleMetrics.elidedText(title.text, Qt::ElideRight, width));
    y += titleMetrics.lineSpacing();
    if (!second) return;
    painter->setFont(second->font);
    painter->setPen(second->colour);
    painter->drawText(QRect(left, y, width, secondMetrics.lineSpacing()),
                      int(Qt::AlignLeft | Qt::AlignVCenter),
                      secondMetrics.elidedText(second->text, Qt::ElideRight, width));
}

// The tip is looked up by the position within the widget but shown at the screen position. An
// event without a tip also counts as handled, so the view does not answer it too.
bool showRowToolTip(QEvent* event, QWidget* viewport, const std::function<QString(const QPoint&)>& tipAt) {
    if (event->type() != QEvent::ToolTip) return false;
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = tipAt(help->pos());
    if (tip.isEmpty()) {
        QToolTip::hideText();
    } else {
        QToolTip::showText(help->globalPos(), tip, viewport);
    }
    return true;
}

}  // namespace norvane
