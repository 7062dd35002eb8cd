/*
 * Shows a tree that is read level by level as a flat list of rows, or search hits in its place.
 * NodeTreeState holds the roots, the children read so far and the set of open paths, and rebuilds
 * its row vector whenever one of its setters changes them. NodeTreeModel hands those rows to the
 * delegate, which paints them, and to the list, which turns clicks and keys into signals.
 * NodeTreeView answers the signals: it reads the register asynchronously, puts the result into the
 * state and then calls redraw. That order matters, because the model looks rows up in the state,
 * and a row pointer lasts only until the next rebuild.
 */
#include "ui/search/node_tree_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "common/text.h"
#include "ui/kit/row_list.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int treeIndentPerLevel = 16;
constexpr int treeToggleWidth = 40;
constexpr int treeRowHeight = 48;

// The kind is part of the key, so a project and an order with equal ids stay distinct. It is a
// string_view, so its length is passed instead of relying on a terminating zero.
QString keyOf(const char* prefix, const TreeEntry& entry) {
    const std::string_view kind = entryKindCode(entry.kind);
    return QString::fromUtf8(prefix) + QString::fromUtf8(kind.data(), qsizetype(kind.size())) +
           QStringLiteral("-") + qs(entry.id);
}

// The switch has no default, which lets a compiler warn about a kind added later; the last return
// covers values outside the enumeration.
LineIcon iconOf(EntryKind kind) {
    switch (kind) {
        case EntryKind::project:
            return LineIcon::folder;
        case EntryKind::order:
            return LineIcon::order;
        case EntryKind::device:
            return LineIcon::chip;
        case EntryKind::outside:
            return LineIcon::box;
    }
    return LineIcon::box;
}

// Painting, hit testing, tool tips and rectOf all take the toggle's place from here, so the drawn
// arrow and the area that reacts agree.
QRect treeToggleRect(const QRect& row, int depth) { return rowToggleRect(row, depth, treeIndentPerLevel); }

// Draws a row: indent, toggle, icon, title over subtitle, the count at the end.
class NodeTreeDelegate : public FixedRowDelegate {
  public:
    explicit NodeTreeDelegate(QObject* parent) : FixedRowDelegate(treeRowHeight, parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The cast is unchecked: this delegate may only be installed on a view whose model is a
        // NodeTreeModel, as NodeTreeList does.
        const auto* model = static_cast<const NodeTreeModel*>(index.model());
        const NodeTreeRow* row = model->rowAt(index.row());
        if (!row) return;
        const Theme& theme = ThemeController::current();
        const TreeEntry& entry = row->entry;
        // A row with count 0 is dimmed but can still be picked; only the pickable flag decides
        // that.
        const bool muted = entry.count == 0 || !row->pickable;
        const QColor ink = muted ? theme.onSurfaceVariant : theme.onSurface;
        painter->save();
        if (row->pickable && (option.state & QStyle::State_MouseOver)) paintHover(painter, option.rect);
        const QRect rect = option.rect;
        int left = rect.left() + 8;
        // Tree rows reserve the toggle's width even when they have no toggle, so siblings line up.
        // At depth 2 the icon starts at 2 * 16 + 40 + 8 = 80 px and the text at 80 + 20 + 8 = 108
        // px. A found row has no indent: icon at 8 px, text at 40 px.
        if (!row->found) {
            left = rect.left() + row->depth * treeIndentPerLevel;
            if (row->expandable) paintToggle(painter, treeToggleRect(rect, row->depth), row->expanded);
            left += treeToggleWidth + 8;
        }
        painter->drawPixmap(QRect(left, rect.top() + (rect.height() - 20) / 2, 20, 20),
                            linePixmap(iconOf(entry.kind), ink, 20));
        left += 20 + (row->found ? 12 : 8);

        const QString count = row->found ? QString() : QString::number(entry.count);
        QFont base = option.font;
        // Measured with the same font the count is drawn in below; the extra 8 px become the gap
        // between the texts and the number.
        const QFontMetrics metrics(base);
        const int countWidth = count.isEmpty() ? 0 : metrics.horizontalAdvance(count) + 8;
        const int right = rect.right() - 8 - countWidth;
        // In a narrow list or at a deep level the left edge can pass the right one, so the width
        // is held at zero.
        const int textWidth = std::max(0, right - left);
        // A missing subtitle and an empty one both become no value, so no second line is passed on
        // for either.
        const std::optional<QString> subtitle =
            row->found ? row->foundLine
                       : (entry.subtitle && !entry.subtitle->empty() ? std::optional(qs(*entry.subtitle))
                                                                     : std::nullopt);
        QFont titleFont = base;
        if (entry.kind != EntryKind::device) titleFont.setWeight(QFont::DemiBold);
        std::optional<RowText> second;
        if (subtitle) second = RowText{typeFont(TypeRole::small, base), theme.onSurfaceVariant, *subtitle};
        paintRowTexts(painter, rect, left, textWidth,
                      {titleFont, row->found ? theme.onSurface : ink, qs(entry.title)}, second);
        if (!count.isEmpty()) {
            painter->setFont(base);
            painter->setPen(theme.onSurfaceVariant);
            // The box starts where the texts end and is right-aligned, so numbers of different
            // lengths share one right edge.
            painter->drawText(QRect(right, rect.top(), countWidth, rect.height()),
                              int(Qt::AlignRight | Qt::AlignVCenter), count);
        }
        paintFocusRing(painter, option, rect.adjusted(1, 1, -1, -1));
        painter->restore();
    }
};

}  // namespace

// The whole chain of parents goes into the path, so the same entry under two parents opens and
// caches separately. Roots get an empty parent and start with "/", which keeps them apart from the
// "found:" paths of search hits.
std::string treePath(const std::string& parentPath, const TreeEntry& entry) {
    return parentPath + "/" + std::string(entryKindCode(entry.kind)) + ":" + entry.id;
}

// --- state ---

NodeTreeState::NodeTreeState(IsPickable isPickable) : isPickable_(std::move(isPickable)) {}

// Two cases fall back to true: no function was given, or the function returned no answer for this
// entry.
bool NodeTreeState::pickable(const TreeEntry& entry) const {
    if (!isPickable_) return true;
    return isPickable_(entry).value_or(true);
}

// Also clears an earlier failure. Open paths and cached children are kept, so a root whose path is
// still in the open set shows its children at once.
void NodeTreeState::setRoots(std::vector<TreeEntry> roots) {
    roots_ = std::move(roots);
    loading_ = false;
    failure_.reset();
    flatten();
}

// Ending the loading state here is what lets the view leave the spinner; while a failure is set,
// the tree gives no rows.
void NodeTreeState::fail(const QString& message) {
    failure_ = message;
    loading_ = false;
    flatten();
}

// An open path closes, a closed one with cached children opens, and otherwise nothing changes and
// the caller must read the children and pass them to applyChildren. Closing keeps the cache, so
// opening again needs no read. The path may refer to a string inside a row, which flatten
// destroys, so it is not used after that call.
bool NodeTreeState::toggle(const std::string& path) {
    if (expanded_.erase(path) > 0) {
        flatten();
        return false;
    }
    if (childrenByPath_.count(path)) {
        expanded_.insert(path);
        flatten();
        return false;
    }
    return true;
}

// Storing and opening happen together, so a path is open only once its children are known. If two
// reads of one path are under way, the later answer replaces the earlier and the path stays open.
void NodeTreeState::applyChildren(const std::string& path, std::vector<TreeEntry> children) {
    childrenByPath_[path] = std::move(children);
    expanded_.insert(path);
    flatten();
}

// An empty vector still means searching, with no hits; only an absent value returns to the tree.
void NodeTreeState::setFound(std::optional<std::vector<DeviceSummary>> found) {
    found_ = std::move(found);
    flatten();
}

// The pointer leads into the row vector and is dead after the next flatten; copy what must outlive
// it.
const NodeTreeRow* NodeTreeState::rowAt(const std::string& path) const {
    for (const NodeTreeRow& row : rows_) {
        if (row.path == path) return &row;
    }
    return nullptr;
}

void NodeTreeState::flatten() {
    rows_.clear();
    // Search hits come before the loading and failure checks, so they are shown even when the
    // roots are still being read or could not be.
    if (found_) {
        for (const DeviceSummary& summary : *found_) {
            NodeTreeRow row;
            row.entry.kind = EntryKind::device;
            row.entry.id = summary.device.id;
            row.entry.title = summary.device.displayName;
            row.entry.count = 1;
            row.entry.hasChildren = false;
            row.path = "found:" + summary.device.id;
            row.found = true;
            // Asked only after the entry is filled, because the caller's function decides from its
            // fields.
            row.pickable = pickable(row.entry);
            QStringList second;
            if (summary.typeName) second << qs(*summary.typeName);
            auto code = summary.primaryCode();
            // The code part is always present, so a device without a type name shows its code
            // alone, and one without a code shows the placeholder text.
            second << (code ? qs(code->codeOriginal) : QStringLiteral("без кода"));
            row.foundLine = second.join(QStringLiteral(" · "));
            rows_.push_back(std::move(row));
        }
        return;
    }
    if (!loading_ && !failure_) flattenInto(roots_, 0, "");
}

// Goes depth first and adds each parent before its children, so the vector's order is the order on
// screen.
void NodeTreeState::flattenInto(const std::vector<TreeEntry>& entries, int depth,
                                const std::string& parentPath) {
    for (const TreeEntry& entry : entries) {
        NodeTreeRow row;
        row.entry = entry;
        row.depth = depth;
        row.path = treePath(parentPath, entry);
        // Bounds the recursion: rows at depths 0 to 11 can open, one at depth 12 cannot, even if
        // it has children.
        row.expandable = entry.hasChildren && depth < maximumDepth;
        row.expanded = expanded_.count(row.path) > 0;
        row.pickable = pickable(entry);
        // Both values are taken before the row is moved into the vector, since the moved-from path
        // can no longer be relied on.
        const std::string path = row.path;
        const bool open = row.expandable && row.expanded;
        rows_.push_back(std::move(row));
        if (!open) continue;
        auto cached = childrenByPath_.find(path);
        if (cached != childrenByPath_.end()) flattenInto(cached->second, depth + 1, path);
    }
}

// --- model ---

NodeTreeModel::NodeTreeModel(const NodeTreeState& state, QObject* parent)
    : KeyedListModel(parent), state_(state) {}

// Must follow each change of the state; until then the list has not been told about the new rows.
void NodeTreeModel::refresh() { showPaths(state_.rows()); }

const NodeTreeRow* NodeTreeModel::rowAt(int row) const { return shownRow(state_.rows(), row); }

int NodeTreeModel::rowOfKey(const QString& key) const {
    return rowWithKey(key, {keyRole, toggleKeyRole, countKeyRole});
}

QVariant NodeTreeModel::data(const QModelIndex& index, int role) const {
    const NodeTreeRow* row = rowAt(index.row());
    if (!row) return {};
    switch (role) {
        case keyRole:
            // Rows that cannot be picked have no key, which is how NodeTreeView::keys leaves them
            // out.
            if (!row->pickable) return QString();
            return row->found ? QStringLiteral("node-found-") + qs(row->entry.id)
                              : keyOf("node-", row->entry);
        case toggleKeyRole:
            return row->expandable ? keyOf("node-toggle-", row->entry) : QString();
        case countKeyRole:
            // A found row draws no count and so has no count key, though countRole still gives its
            // fixed count of 1.
            return row->found ? QString() : keyOf("node-count-", row->entry);
        case countRole:
            return QString::number(row->entry.count);
        case pathRole:
            return qs(row->path);
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return qs(row->entry.title);
        default:
            return {};
    }
}

// --- list ---

NodeTreeList::NodeTreeList(NodeTreeModel& model, QWidget* parent) : QListView(parent), model_(model) {
    setObjectName(QStringLiteral("node-area"));
    setModel(&model_);
    // A view does not take ownership of its delegate, so the list is made its parent to have it
    // deleted.
    setItemDelegate(new NodeTreeDelegate(this));
    // Holds because the delegate gives each row the same fixed height; rows of differing height
    // would be laid out wrongly.
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    styleRowList(this);
}

// An unknown key gives an empty rectangle. A pick key or a count key gives the whole row.
QRect NodeTreeList::rectOf(const QString& key) const {
    const int row = model_.rowOfKey(key);
    if (row < 0) return {};
    const QRect rect = visualRect(model_.index(row));
    const NodeTreeRow* shown = model_.rowAt(row);
    if (key.startsWith(QStringLiteral("node-toggle-")) && shown) return treeToggleRect(rect, shown->depth);
    return rect;
}

QString NodeTreeList::toolTipAt(const QPoint& at) const {
    const QModelIndex index = indexAt(at);
    const NodeTreeRow* row = index.isValid() ? model_.rowAt(index.row()) : nullptr;
    if (!row) return {};
    // The tip names what a tap would do, so it depends on whether the row is open now.
    if (row->expandable && treeToggleRect(visualRect(index), row->depth).contains(at))
        return row->expanded ? QStringLiteral("Свернуть") : QStringLiteral("Раскрыть");
    return qs(row->entry.title);
}

bool NodeTreeList::viewportEvent(QEvent* event) {
    if (showRowToolTip(event, viewport(), [this](const QPoint& at) { return toolTipAt(at); })) return true;
    return QListView::viewportEvent(event);
}

// Inside the toggle's area a click opens or closes, elsewhere it picks; with byKey the point is
// ignored and the row is picked. The signals pass references into the state's rows, and a receiver
// may rebuild those, so the row is not touched after an emit.
void NodeTreeList::activate(const QModelIndex& index, const QPoint& at, bool byKey) {
    const NodeTreeRow* row = model_.rowAt(index.row());
    if (!row) return;
    const QRect rect = visualRect(index);
    if (row->expandable && (byKey ? false : treeToggleRect(rect, row->depth).contains(at))) {
        Q_EMIT toggleRequested(row->path);
        return;
    }
    if (row->pickable) Q_EMIT picked(row->entry);
}

void NodeTreeList::mouseReleaseEvent(QMouseEvent* event) {
    // The base class goes first to finish its own handling of the press and release; then the
    // place of release decides which row is meant.
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    activate(indexAt(at), at, false);
}

void NodeTreeList::keyPressEvent(QKeyEvent* event) {
    const NodeTreeRow* row = model_.rowAt(currentIndex().row());
    // Enter is consumed even on a row that cannot be picked, where activate emits nothing.
    if (row && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        activate(currentIndex(), {}, true);
        return;
    }
    // Right acts only on a closed row and Left only on an open one; in other cases the key goes on
    // to the list's own navigation.
    if (row && row->expandable &&
        ((event->key() == Qt::Key_Right && !row->expanded) ||
         (event->key() == Qt::Key_Left && row->expanded))) {
        Q_EMIT toggleRequested(row->path);
        return;
    }
    QListView::keyPressEvent(event);
}

// --- view ---

NodeTreeView::NodeTreeView(Register& reg, OnPick onPick, DeviceFilter filter, bool archived,
                           IsPickable isPickable, const QString& hintText, int height, QWidget* parent)
    : QWidget(parent),
      reg_(&reg),
      onPick_(std::move(onPick)),
      filter_(std::move(filter)),
      archived_(archived),
      state_(std::move(isPickable)) {
    setObjectName(QStringLiteral("node-tree"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("node-search"));
    search_->setPlaceholderText(hintText);
    search_->addAction(lineIcon(LineIcon::search, ThemeController::current().onSurfaceVariant),
                       QLineEdit::LeadingPosition);
    layout->addWidget(search_);

    body_ = new QStackedWidget;
    // The height is fixed so that swapping the spinner, message and list pages does not move the
    // layout around the picker.
    body_->setFixedHeight(height);
    loadingPage_ = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loadingPage_);
    auto* spinner = new Spinner(24, 2.5);
    spinner->setObjectName(QStringLiteral("node-loading"));
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    body_->addWidget(loadingPage_);
    message_ = new QLabel;
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    message_->setProperty("role", QStringLiteral("hint"));
    message_->setContentsMargins(8, 48, 8, 8);
    body_->addWidget(message_);
    model_ = new NodeTreeModel(state_, this);
    list_ = new NodeTreeList(*model_);
    body_->addWidget(list_);
    layout->addWidget(body_);

    connect(search_, &QLineEdit::textChanged, this, &NodeTreeView::runSearch);
    connect(list_, &NodeTreeList::toggleRequested, this, &NodeTreeView::toggle);
    connect(list_, &NodeTreeList::picked, this, [this](const TreeEntry& entry) {
        if (onPick_) onPick_(entry);
    });
    // The state starts out as loading, so this first redraw puts up the spinner page before the
    // read begins.
    redraw();
    loadRoots();
}

QStringList NodeTreeView::keys() const {
    QStringList found;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QString key = model_->index(row).data(NodeTreeModel::keyRole).toString();
        if (!key.isEmpty()) found << key;
    }
    return found;
}

QString NodeTreeView::countText(const QString& countKey) const {
    const int row = model_->rowOfKey(countKey);
    return row < 0 ? QString() : model_->index(row).data(NodeTreeModel::countRole).toString();
}

// The model is refreshed before a page is chosen, so the list has the new rows when it appears. A
// search outranks a failure, and a failure outranks loading.
void NodeTreeView::redraw() {
    model_->refresh();
    if (state_.searching()) {
        if (state_.rows().empty()) {
            // One label serves both messages; its object name is changed along with the text to
            // tell the two cases apart.
            message_->setObjectName(QStringLiteral("node-found-none"));
            message_->setText(QStringLiteral("Ничего не найдено"));
            body_->setCurrentWidget(message_);
        } else {
            body_->setCurrentWidget(list_);
        }
        return;
    }
    if (state_.failure()) {
        message_->setObjectName(QStringLiteral("node-failure"));
        message_->setText(*state_.failure());
        body_->setCurrentWidget(message_);
        return;
    }
    body_->setCurrentWidget(state_.loading() ? loadingPage_ : static_cast<QWidget*>(list_));
}

void NodeTreeView::loadRoots() {
    // The job captures copies and the register pointer, not the view, so it touches no member of
    // the widget while it runs.
    Register* reg = reg_;
    DeviceFilter filter = filter_;
    bool archived = archived_;
    runAsync(
        this, *reg_, [reg, filter, archived]() { return reg->nodeTree().roots(archived, filter); },
        [this](std::vector<TreeEntry> roots) {
            state_.setRoots(std::move(roots));
            redraw();
        },
        // The tree area says what failed instead of spinning on; the reporter shows it too.
        AsyncFailure{{}, [this](std::exception_ptr error) {
                         state_.fail(QStringLiteral("Дерево не загружено: ") +
                                     FailureReporter::messageOf(error));
                         redraw();
                         return false;
                     }});
}

void NodeTreeView::runSearch(const QString& text) {
    std::string query = text.toStdString();
    // A query of nothing but blanks counts as no search and brings the tree back.
    if (isBlank(query)) {
        // A new read on the line, so that a search begun before the field was emptied cannot hide the tree.
        searches_.begin();
        state_.setFound(std::nullopt);
        redraw();
        return;
    }
    Register* reg = reg_;
    // The search gets the filter without its location part, while the roots and children are read
    // with the whole filter.
    DeviceFilter filter = filter_.withoutLocation();
    bool archived = archived_;
    // Each change of the text starts a search under the same searches_ object, so the answer to an
    // older text does not replace that of a newer one.
    runLatest(
        this, *reg_, searches_,
        [reg, query, filter, archived]() { return reg->devices().search(query, 30, archived, filter); },
        [this](std::vector<DeviceSummary> found) {
            state_.setFound(std::move(found));
            redraw();
        });
}

void NodeTreeView::toggle(const std::string& path) {
    // False means the state has already opened or closed the path, so only the redraw is left to
    // do.
    if (!state_.toggle(path)) {
        redraw();
        return;
    }
    const NodeTreeRow* row = state_.rowAt(path);
    if (!row) return;
    Register* reg = reg_;
    // Copied because the row may be rebuilt while the children are being read.
    TreeEntry entry = row->entry;
    DeviceFilter filter = filter_;
    bool archived = archived_;
    runAsync(
        this, *reg_,
        [reg, entry, filter, archived]() { return reg->nodeTree().children(entry, archived, filter); },
        [this, path](std::vector<TreeEntry> children) {
            state_.applyChildren(path, std::move(children));
            redraw();
        });
}

}  // namespace norvane
