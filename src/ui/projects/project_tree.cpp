/*
 * Draws the rows of a ProjectPageState as a list and turns clicks into signals. The model answers
 * from the state's rows, the delegate paints them, and the list maps a point back to a row's
 * toggle, its menu button or the row itself. Painting, hit tests and rectOf() share the same
 * rectangle helpers, so what is drawn and what reacts stay aligned. After the state changes,
 * refresh() has to run before the view can follow.
 */
#include "ui/projects/project_tree.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QToolTip>
#include <algorithm>
#include <optional>

#include "ui/kit/text.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int pageIndentPerLevel = 20;
constexpr int pageToggleWidth = 40;
constexpr int menuWidth = 40;

QRect pageToggleRect(const QRect& row, int level) { return rowToggleRect(row, level, pageIndentPerLevel); }

// The button is a 36 by 36 square centred vertically. In a row spanning x 0 to 299 it covers 255
// to 290, and the text of such a row ends near 251, so the two don't overlap.
QRect menuRect(const QRect& row) {
    return QRect(row.right() - menuWidth - 4, row.top() + (row.height() - 36) / 2, 36, 36);
}

class TreeDelegate : public FixedRowDelegate {
  public:
    explicit TreeDelegate(QObject* parent) : FixedRowDelegate(ProjectTreeList::rowHeight, parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The cast is unchecked: the view must be given a ProjectTreeModel directly, since a proxy
        // model in between would make it invalid.
        const auto* model = static_cast<const ProjectTreeModel*>(index.model());
        const ProjectTreeRow* row = model->rowAt(index.row());
        if (!row) return;
        const Theme& theme = ThemeController::current();
        const QRect rect = option.rect;
        painter->save();
        if (row->header) {
            QFont font = typeFont(TypeRole::caption, option.font);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(theme.onSurfaceVariant);
            painter->drawText(rect.adjusted(16, 12, -16, 0), int(Qt::AlignLeft | Qt::AlignVCenter),
                              row->headerText);
            // This early return needs its own restore() to balance the save() above; otherwise the
            // header's font and pen would leak into the next row.
            painter->restore();
            return;
        }
        // The hover shade appears only when a click on the row would open its device.
        if (model->openable() && (option.state & QStyle::State_MouseOver)) paintHover(painter, rect);
        const int indent = rect.left() + row->level * pageIndentPerLevel;
        if (row->expandable) paintToggle(painter, pageToggleRect(rect, row->level), row->expanded);
        // Room for the toggle is kept even on rows without one, so names on the same level line
        // up. At level 2 in a row starting at 0, the indent is 40 and the text starts at 84.
        const int left = indent + pageToggleWidth + 4;
        const int right = rect.right() - (row->unassignable ? menuWidth + 8 : 12);
        // Deep levels in a narrow list could make the width negative, hence the floor of zero.
        const int width = std::max(0, right - left);
        QFont title = option.font;
        title.setWeight(QFont::DemiBold);
        const QString line = treeNodeLine(row->node);
        std::optional<RowText> second;
        if (!line.isEmpty())
            second = RowText{typeFont(TypeRole::small, option.font), theme.onSurfaceVariant, line};
        paintRowTexts(painter, rect, left, width,
                      {title, theme.onSurface, qs(row->node.summary.device.displayName)}, second);
        if (row->unassignable)
            paintIconIn(painter, menuRect(rect), LineIcon::moreVertical, theme.onSurfaceVariant);
        painter->restore();
    }
};

}  // namespace

// Absent parts are skipped before joining, so no stray separators appear. A node with none of them
// gives an empty string, and the delegate then leaves out the second line.
QString treeNodeLine(const ProjectTreeNode& node) {
    QStringList parts;
    if (node.summary.typeName) parts << qs(*node.summary.typeName);
    if (const auto code = node.summary.primaryCode()) parts << qs(code->codeOriginal);
    if (node.slotLabel) parts << QStringLiteral("позиция ") + qs(*node.slotLabel);
    if (node.summary.device.archivedAt) parts << QStringLiteral("в архиве");
    return parts.join(QStringLiteral(" · "));
}

ProjectTreeModel::ProjectTreeModel(const ProjectPageState& state, QObject* parent)
    : KeyedListModel(parent), state_(state) {}

void ProjectTreeModel::refresh() { showPaths(state_.rows()); }

const ProjectTreeRow* ProjectTreeModel::rowAt(int row) const { return shownRow(state_.rows(), row); }

// A row's own key, its toggle key and its menu key all lead to the same row; rectOf() then picks
// the part by the key's prefix.
int ProjectTreeModel::rowOfKey(const QString& key) const {
    return rowWithKey(key, {keyRole, toggleKeyRole, menuKeyRole});
}

QVariant ProjectTreeModel::data(const QModelIndex& index, int role) const {
    const ProjectTreeRow* row = rowAt(index.row());
    if (!row) return {};
    // A header's node is default-constructed, so each role that applies to headers checks the
    // header flag before using this id.
    const QString id = qs(row->node.summary.device.id);
    switch (role) {
        case keyRole:
            return row->header ? QStringLiteral("group-") + QString::fromUtf8(row->title.c_str())
                               : QStringLiteral("tree-node-") + id;
        case toggleKeyRole:
            return row->expandable ? QStringLiteral("tree-toggle-") + id : QString();
        case menuKeyRole:
            return row->unassignable ? QStringLiteral("tree-menu-") + id : QString();
        case pathRole:
            // The keys above hold only the device id, while the path also tells apart two rows of
            // the same device.
            return qs(row->path);
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row->header ? row->headerText : qs(row->node.summary.device.displayName);
        case Qt::ToolTipRole:
            return row->header ? QVariant() : QVariant(qs(row->node.summary.device.displayName));
        default:
            return {};
    }
}

ProjectTreeList::ProjectTreeList(ProjectTreeModel& model, QWidget* parent)
    : QListView(parent), model_(model) {
    setObjectName(QStringLiteral("project-tree"));
    setModel(&model_);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted along with the list.
    setItemDelegate(new TreeDelegate(this));
    setUniformItemSizes(true);
    // The list does not scroll by itself: its fixed vertical policy and sizeHint() give it the
    // height of all its rows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    styleRowList(this);
    // Makes the layout ask for sizeHint() again whenever the row count changes; without it, newly
    // opened rows would be cut off.
    const auto grow = [this]() { updateGeometry(); };
    connect(&model_, &QAbstractItemModel::rowsInserted, this, grow);
    connect(&model_, &QAbstractItemModel::rowsRemoved, this, grow);
    connect(&model_, &QAbstractItemModel::modelReset, this, grow);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Headers count like any other row, because the delegate gives every row the same fixed height.
QSize ProjectTreeList::sizeHint() const { return {320, model_.rowCount() * rowHeight}; }

QRect ProjectTreeList::rectOf(const QString& key) const {
    const int row = model_.rowOfKey(key);
    if (row < 0) return {};
    const QRect rect = visualRect(model_.index(row));
    const ProjectTreeRow* shown = model_.rowAt(row);
    if (!shown) return {};
    if (key.startsWith(QStringLiteral("tree-toggle-"))) return pageToggleRect(rect, shown->level);
    if (key.startsWith(QStringLiteral("tree-menu-"))) return menuRect(rect);
    return rect;
}

void ProjectTreeList::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // Mouse events of the viewport arrive in its coordinates, the same ones indexAt() and
    // visualRect() use.
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const ProjectTreeRow* row = model_.rowAt(index.row());
    if (!row || row->header) return;
    const QRect rect = visualRect(index);
    // The toggle and the menu button are tested before the row as a whole, so hitting them doesn't
    // also open the device. On a row without children the toggle's area counts as part of the row.
    if (row->expandable && pageToggleRect(rect, row->level).contains(at)) {
        // A slot may toggle the state and rebuild its rows, leaving row dangling, so nothing reads
        // it after the signal.
        Q_EMIT toggleRequested(row->path);
        return;
    }
    if (row->unassignable && menuRect(rect).contains(at)) {
        Q_EMIT menuRequested(row->path, viewport()->mapToGlobal(menuRect(rect).bottomLeft()));
        return;
    }
    if (model_.openable()) Q_EMIT opened(row->node.summary.device.id);
}

bool ProjectTreeList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const QPoint at = static_cast<QHelpEvent*>(event)->pos();
        const QModelIndex index = indexAt(at);
        const ProjectTreeRow* row = model_.rowAt(index.row());
        if (row && row->expandable && pageToggleRect(visualRect(index), row->level).contains(at)) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                               row->expanded ? QStringLiteral("Свернуть") : QStringLiteral("Раскрыть состав"),
                               this);
            // Returning true ends the handling here; elsewhere the base class shows the device
            // name from the model's tooltip role.
            return true;
        }
    }
    return QListView::viewportEvent(event);
}

}  // namespace norvane
