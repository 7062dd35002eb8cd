#pragma once

// What the lists of drawn rows share: a model over rows known by keys, which tells its view only the block
// of rows that changed, and the look of a list whose delegate draws everything on the surface below it.

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QStyledItemDelegate>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/icons.h"

class QListView;
class QPainter;

namespace norvane {

class KeyedListModel : public QAbstractListModel {
  public:
    int rowCount(const QModelIndex& parent = {}) const override;

  protected:
    using QAbstractListModel::QAbstractListModel;
    // Takes the keys of the rows now shown and whether a footer row follows them: rows added or taken away
    // in one block (an opened or closed entry, a page) are inserted or removed and the footer comes and goes
    // on its own; any other change draws the list anew. Every row is drawn again afterwards.
    void showKeys(std::vector<std::string> keys, bool footer = false);
    const std::vector<std::string>& keys() const { return keys_; }
    bool isFooterRow(int row) const { return footer_ && row == int(keys_.size()); }
    // rows[row] while the model shows it, else null.
    template <class Row>
    const Row* shownRow(const std::vector<Row>& rows, int row) const {
        if (row < 0 || row >= int(keys_.size()) || row >= int(rows.size())) return nullptr;
        return &rows[std::size_t(row)];
    }
    // showKeys with the rows' paths.
    template <class Row>
    void showPaths(const std::vector<Row>& rows) {
        std::vector<std::string> paths;
        paths.reserve(rows.size());
        for (const Row& row : rows) paths.push_back(row.path);
        showKeys(std::move(paths));
    }
    // The first row whose data under one of the roles is key; -1 when none is shown.
    int rowWithKey(const QString& key, std::initializer_list<int> roles) const;

  private:
    std::vector<std::string> keys_;
    bool footer_ = false;
};

// No frame, selection or horizontal scroll bar, hover tracked for the delegate, and a transparent
// background, so the rows lie on whatever surface holds the view.
void styleRowList(QListView* view);

// A delegate whose rows are all one height; the subclass paints them.
class FixedRowDelegate : public QStyledItemDelegate {
  public:
    FixedRowDelegate(int rowHeight, QObject* parent) : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), rowHeight_};
    }

  private:
    int rowHeight_;
};

// The 36-pixel box of the toggle of a row at depth, each level indented by indentPerLevel.
QRect rowToggleRect(const QRect& row, int depth, int indentPerLevel);
// The toggle's chevron in its box: down while the row is open.
void paintToggle(QPainter* painter, const QRect& box, bool expanded);

// The 2-pixel accent ring drawn along ring while the row has the keyboard's focus.
void paintFocusRing(QPainter* painter, const QStyleOptionViewItem& option, const QRect& ring);
// Answers a view's tool-tip event with the text tipAt gives for the pointer's place, hiding the tip where
// it gives none; false for any other event, which the view then handles itself.
bool showRowToolTip(QEvent* event, QWidget* viewport, const std::function<QString(const QPoint&)>& tipAt);
// The hover shade of a row that reacts to a tap.
void paintHover(QPainter* painter, const QRect& rect);
// A 20-pixel icon in the middle of box (a toggle's chevron, a menu's dots).
void paintIconIn(QPainter* painter, const QRect& box, LineIcon icon, const QColor& colour);

struct RowText {
    QFont font;
    QColor colour;
    QString text;
};
// The title over the second line when there is one, each cut to width from left, the two together
// centred in the height of rect.
void paintRowTexts(QPainter* painter, const QRect& rect, int left, int width, const RowText& title,
                   const std::optional<RowText>& second);

}  // namespace norvane
