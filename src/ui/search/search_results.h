#pragma once

// The result list of the home screen as model and view: one model row per shown device row (and the footer
// with "Показать ещё" when more matches exist), drawn by a delegate as a table row (wide) or a tile
// (narrow). Nothing here holds a widget per row, so a list of thousands of rows costs only the rows in view.

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ui/kit/row_list.h"
#include "ui/search/search_state.h"

namespace norvane {

// Shown at 900 px and more; tiles below.
inline constexpr int searchTableWidth = 900;

// What a row shows, as text, in the layout given: the delegate paints these, and a reader of the screen (a
// test) reads the same.
struct SearchRowTexts {
    QString name;
    // "позиция " + the slot label of a child.
    std::optional<QString> slot;
    // The table's cells; none draws "—".
    std::optional<QString> code;
    // "прежний код " + the retired code the query matched.
    std::optional<QString> retired;
    std::optional<QString> serial;
    std::optional<QString> type;
    std::optional<QString> path;
    // Empty in a tile for an unknown status.
    QString status;
    std::optional<QString> lastEvent;
    std::optional<QString> inside;
    // A tile's lines: type, code and retired code joined with " · ", then the manufacturing date.
    QString tileLead;
    QString made;
    bool madeDoubtful = false;
    QString place;
    bool placeMuted = false;
};

SearchRowTexts searchRowTexts(const SearchRow& row, const QString& query, bool wide);

class SearchResultsModel : public KeyedListModel {
    Q_OBJECT

  public:
    enum Role {
        // "row-" + path, or "show-more" for the footer.
        keyRole = Qt::UserRole + 1,
        // "expand-" + path when the row has children, else empty.
        expandKeyRole,
        deviceIdRole,
        pathRole,
        footerRole,
    };

    explicit SearchResultsModel(const SearchState& state, QObject* parent = nullptr);

    // Takes the state's rows again: rows added at the end or inside (a page, a composition) are inserted,
    // rows taken away are removed, and only a list of other rows is reset.
    void refresh();

    QVariant data(const QModelIndex& index, int role) const override;

    const SearchState& state() const { return state_; }
    // The shown row behind a model row; null for the footer.
    const SearchRow* rowAt(int row) const;
    bool isFooter(int row) const { return isFooterRow(row); }
    // The model row of a key ("row-" + path or "show-more"); -1 when none is shown.
    int rowOfKey(const QString& key) const;

  private:
    const SearchState& state_;
};

// Where a row's parts lie, shared by the painting, the clicks and the header.
struct SearchRowGeometry {
    static std::array<QRect, 8> tableCells(const QRect& row);
    static QRect toggle(const QRect& row, int depth, bool wide);
    static QRect moreButton(const QRect& row);
    static int tableRowHeight(const QFontMetrics& metrics);
    static int tileHeight(const QFontMetrics& metrics);
    static int footerHeight(const QFontMetrics& metrics);
};

class SearchRowDelegate : public QStyledItemDelegate {
  public:
    explicit SearchRowDelegate(QObject* parent = nullptr);
    void setWide(bool wide) { wide_ = wide; }
    bool wide() const { return wide_; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the pending mark of a row is drawn in rect; empty when the row has none.
    QRect pendingMark(const QRect& rect, const SearchRow& row, const SearchState& state,
                      const QFont& font) const;

  private:
    void paintTableRow(QPainter* painter, const QRect& rect, const SearchRow& row,
                       const SearchState& state) const;
    void paintTile(QPainter* painter, const QRect& rect, const SearchRow& row,
                   const SearchState& state) const;
    void paintFooter(QPainter* painter, const QRect& rect, const SearchState& state) const;

    bool wide_ = true;
};

// The header strip of the table, its cells where the rows' cells are.
class SearchTableHeader : public QWidget {
  public:
    explicit SearchTableHeader(QWidget* parent = nullptr);
    // The width of the list's rows, without its scroll bar.
    void setRowWidth(int width);
    QSize sizeHint() const override;
    // Where a header cell's text begins, for the tests of the alignment.
    QRect textRect(int column) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int rowWidth_ = 0;
};

class SearchResultsView : public QListView {
    Q_OBJECT

  public:
    explicit SearchResultsView(SearchResultsModel& model, QWidget* parent = nullptr);

    void setWide(bool wide);
    bool wide() const { return delegate_->wide(); }
    // Where the row of a key ("row-" + path, "expand-" + path, "show-more") is drawn, in viewport
    // coordinates; empty when the key is not shown.
    QRect rectOf(const QString& key) const;
    // The tool tip at a point of the viewport: the expand control's and the pending mark's, else the name.
    QString toolTipAt(const QPoint& at) const;
    SearchTableHeader* header() const { return header_; }

  Q_SIGNALS:
    void deviceActivated(const QString& deviceId);
    void toggleRequested(const std::string& path);
    void moreRequested();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void activate(const QModelIndex& index, const QPoint& at, bool byKey);

    SearchResultsModel& model_;
    SearchRowDelegate* delegate_;
    SearchTableHeader* header_;
};

}  // namespace norvane
