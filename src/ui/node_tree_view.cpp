/*
 * Shows a tree whose branches are loaded when first opened, under a search field whose results
 * take the tree's place. Queries go through runAsync or runLatest with copies of their inputs;
 * their callbacks store the answer in roots_, childrenByPath_ or found_ and call rebuild(), which
 * makes all rows anew from the stored state. Opened branches and cached children are both keyed by
 * treePath(), so toggle(), flattenInto() and tile() must form the same path for the same row.
 * Picking a row, from the tree or from the results, ends in onPick_.
 */
#include "ui/node_tree_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/text.h"
#include "ui/async.h"
#include "ui/icons.h"
#include "ui/kit/spinner.h"
#include "ui/kit/tap_row.h"
#include "ui/theme.h"

namespace norvane {
namespace {

// Roots have depth 0, so rows reach depth 12, thirteen levels in all. The limit also ends the
// recursion if an entry turns up beneath itself.
constexpr int maximumDepth = 12;

// The kind is part of the name, so entries of different kinds with equal ids stay apart.
QString keyOf(const char* prefix, const TreeEntry& entry) {
    return QString::fromUtf8(prefix) +
           QString::fromUtf8(entryKindCode(entry.kind).data(), qsizetype(entryKindCode(entry.kind).size())) +
           QStringLiteral("-") + QString::fromStdString(entry.id);
}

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
    // Reached only by a value outside the enumerators; without a default case, a compiler can
    // still warn of a kind left out above.
    return LineIcon::box;
}

QLabel* iconLabel(LineIcon kind, const QColor& colour) {
    auto* label = new QLabel;
    label->setPixmap(linePixmap(kind, colour, 20));
    label->setFixedSize(20, 20);
    return label;
}

QLabel* textLabel(const QString& text, const QColor& colour, bool semiBold, bool small) {
    auto* label = new QLabel;
    QFont font = label->font();
    if (semiBold) font.setWeight(QFont::DemiBold);
    if (small) font.setPointSizeF(font.pointSizeF() * 0.88);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    label->setText(text);
    label->setMinimumWidth(40);
    // With the width ignored, a long text cannot widen the row, and replacing the text with a cut
    // one does not change the label's width in turn.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setToolTip(text);
    // One line cut with an ellipsis, re-cut on every resize.
    label->setProperty("full-text", text);
    return label;
}

// Cuts the label's full text to its width with an ellipsis.
class Elider : public QObject {
  public:
    using QObject::QObject;

  protected:
    // Starts from the stored full text each time. Cutting the label's current text would lose
    // characters for good, and a label made narrow and then wide again would stay cut.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* label = static_cast<QLabel*>(watched);
            QString full = label->property("full-text").toString();
            label->setText(label->fontMetrics().elidedText(full, Qt::ElideRight, label->width()));
        }
        return false;
    }
};

}  // namespace

// Builds the path from the root down: a root with id 7 gets a slash, its kind code and ":7", and
// its child appends the same form to that. An entry found under two parents has two paths, so each
// place opens and closes by itself.
std::string treePath(const std::string& parentPath, const TreeEntry& entry) {
    return parentPath + "/" + std::string(entryKindCode(entry.kind)) + ":" + entry.id;
}

// The database is kept as a pointer and used by the queries, so it must outlive the view and any
// query still running. area_ has to exist before rebuild(), which puts the first content into it
// while the roots are being fetched.
NodeTreeView::NodeTreeView(AppDatabase& db, OnPick onPick, DeviceFilter filter, bool archived,
                           IsPickable isPickable, const QString& hintText, int height, QWidget* parent)
    : QWidget(parent),
      db_(&db),
      onPick_(std::move(onPick)),
      filter_(std::move(filter)),
      archived_(archived),
      isPickable_(std::move(isPickable)) {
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
    area_ = new QScrollArea;
    area_->setObjectName(QStringLiteral("node-area"));
    area_->setFrameShape(QFrame::NoFrame);
    area_->setWidgetResizable(true);
    area_->setFixedHeight(height);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows lie on whatever surface holds the view.
    area_->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    layout->addWidget(area_);
    connect(search_, &QLineEdit::textChanged, this, &NodeTreeView::runSearch);
    rebuild();
    loadRoots();
}

void NodeTreeView::loadRoots() {
    // The query captures these copies and not the view, so it reads no member while it runs.
    AppDatabase* database = db_;
    DeviceFilter filter = filter_;
    bool archived = archived_;
    runAsync(
        this, [database, filter, archived]() { return NodeTreeQueries(*database).roots(archived, filter); },
        [this](std::vector<TreeEntry> roots) {
            roots_ = std::move(roots);
            loading_ = false;
            rebuild();
        },
        // The tree area says what failed instead of spinning on; the reporter shows it too.
        AsyncFailure{{}, [this](std::exception_ptr error) {
                         failure_ =
                             QStringLiteral("Дерево не загружено: ") + FailureReporter::messageOf(error);
                         loading_ = false;
                         rebuild();
                         return false;
                     }});
}

void NodeTreeView::runSearch(const QString& text) {
    std::string query = text.toStdString();
    if (isBlank(query)) {
        // A token here too, so that a search begun before the field was emptied cannot hide the tree.
        request_.begin();
        // Without found_, rebuild() goes back to the tree, with its open branches as they were.
        found_.reset();
        rebuild();
        return;
    }
    AppDatabase* database = db_;
    DeviceFilter filter = filter_.withoutLocation();
    bool archived = archived_;
    // Nothing is rebuilt before the answer comes, so the tree or the earlier results stay in view
    // meanwhile.
    runLatest(
        this, request_,
        [database, query, filter, archived]() {
            return DeviceQueries(*database).search(query, 30, archived, filter);
        },
        [this](std::vector<DeviceSummary> found) {
            found_ = std::move(found);
            rebuild();
        });
}

// An open branch closes, a closed one with cached children opens at once, and another is fetched
// first. Closing removes only this path: the cached children and the open paths below it remain,
// so reopening needs no query and shows the subtree as it was.
void NodeTreeView::toggle(const TreeEntry& entry, const std::string& parentPath) {
    std::string path = treePath(parentPath, entry);
    if (expanded_.count(path)) {
        expanded_.erase(path);
        rebuild();
        return;
    }
    if (childrenByPath_.count(path)) {
        expanded_.insert(path);
        rebuild();
        return;
    }
    AppDatabase* database = db_;
    DeviceFilter filter = filter_;
    bool archived = archived_;
    runAsync(
        this,
        [database, entry, filter, archived]() {
            return NodeTreeQueries(*database).children(entry, archived, filter);
        },
        [this, path](std::vector<TreeEntry> children) {
            childrenByPath_[path] = std::move(children);
            // The path is marked open only together with its children, so a branch does not look
            // open while it waits for them.
            expanded_.insert(path);
            rebuild();
        });
}

// Puts each entry before its children: roots A and B, with A open and holding C, give A at depth
// 0, C at 1 and B at 0. A closed entry ends the descent, so open paths below it stay hidden.
void NodeTreeView::flattenInto(std::vector<Row>& rows, const std::vector<TreeEntry>& entries, int depth,
                               const std::string& parentPath) const {
    for (const TreeEntry& entry : entries) {
        rows.push_back({entry, depth, parentPath});
        std::string path = treePath(parentPath, entry);
        if (depth < maximumDepth && expanded_.count(path)) {
            auto cached = childrenByPath_.find(path);
            if (cached != childrenByPath_.end()) flattenInto(rows, cached->second, depth + 1, path);
        }
    }
}

std::vector<NodeTreeView::Row> NodeTreeView::flatten() const {
    std::vector<Row> rows;
    flattenInto(rows, roots_, 0, "");
    return rows;
}

// Only an explicit false refuses an entry; with no predicate, or no answer from it, the entry can
// be picked.
bool NodeTreeView::pickable(const TreeEntry& entry) const {
    if (!isPickable_) return true;
    return isPickable_(entry).value_or(true);
}

// The order of the cases is their priority. Search results come first, so a search can show its
// answer even when the roots failed to load or are still loading. An empty result still counts as
// set and leads to foundList(), not to the tree.
void NodeTreeView::rebuild() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("node-rows"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (found_) {
        layout->addWidget(foundList());
    } else if (failure_) {
        auto* failed = new QLabel(*failure_);
        failed->setObjectName(QStringLiteral("node-failure"));
        failed->setWordWrap(true);
        failed->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(failed);
    } else if (loading_) {
        // Together with the stretch added after all cases, this centres the spinner vertically.
        layout->addStretch();
        auto* spinner = new Spinner(24, 2.5);
        spinner->setObjectName(QStringLiteral("node-loading"));
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
    } else {
        for (const Row& row : flatten()) layout->addWidget(tile(row));
    }
    // The area stretches its content to its own height; this takes up the spare room, so a few
    // rows stay at the top.
    layout->addStretch();
    // The old rows go after the event that asked for the new ones has finished with them.
    if (QWidget* old = area_->takeWidget()) old->deleteLater();
    // setWidget() deletes a widget it still holds at once, which is why the old one is taken out
    // first. The area owns content from here on.
    area_->setWidget(content);
}

QWidget* NodeTreeView::tile(const Row& row) {
    const Theme& theme = ThemeController::current();
    const TreeEntry& entry = row.entry;
    bool canPick = pickable(entry);
    // Muted is about colour alone: an entry with a count of 0 that may be picked is grey and still
    // reacts to a tap.
    bool muted = entry.count == 0 || !canPick;
    QColor mutedColour = theme.onSurfaceVariant.isValid() ? theme.onSurfaceVariant : theme.onSurface;
    auto* tile = new TapRow;
    tile->setTappable(canPick);
    if (canPick) tile->setObjectName(keyOf("node-", entry));
    auto* layout = new QHBoxLayout(tile);
    layout->setContentsMargins(row.depth * 16, 4, 8, 4);
    layout->setSpacing(8);
    // The slot is there even without a button, so icons at the same depth line up whether or not a
    // row can be opened.
    auto* slot = new QWidget;
    slot->setFixedSize(40, 36);
    // The same depth limit as in flattenInto(), so no button is offered where children would not
    // be listed.
    if (entry.hasChildren && row.depth < maximumDepth) {
        bool open = expanded_.count(treePath(row.parentPath, entry)) > 0;
        auto* button = new QToolButton(slot);
        button->setObjectName(keyOf("node-toggle-", entry));
        button->setAutoRaise(true);
        button->setIcon(lineIcon(open ? LineIcon::chevronDown : LineIcon::chevronRight, theme.onSurface));
        button->setIconSize(QSize(20, 20));
        button->setToolTip(open ? QStringLiteral("Свернуть") : QStringLiteral("Раскрыть"));
        button->setGeometry(2, 0, 36, 36);
        // The row is an element of the temporary list rebuild() loops over, so the handlers need
        // copies; a reference would dangle by the time of the click.
        TreeEntry target = entry;
        std::string parentPath = row.parentPath;
        // The button handles its own left clicks, so opening a branch does not also pick its row,
        // and a row that cannot be picked can still be opened.
        connect(button, &QToolButton::clicked, this,
                [this, target, parentPath]() { toggle(target, parentPath); });
    }
    layout->addWidget(slot);
    layout->addWidget(iconLabel(iconOf(entry.kind), muted ? mutedColour : theme.onSurface));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // One filter serves both labels and, as a child of the row, is deleted with it.
    auto* elider = new Elider(tile);
    QLabel* title = textLabel(QString::fromStdString(entry.title), muted ? mutedColour : theme.onSurface,
                              entry.kind != EntryKind::device, false);
    title->installEventFilter(elider);
    texts->addWidget(title);
    if (entry.subtitle && !entry.subtitle->empty()) {
        QLabel* subtitle = textLabel(QString::fromStdString(*entry.subtitle), mutedColour, false, true);
        subtitle->installEventFilter(elider);
        texts->addWidget(subtitle);
    }
    layout->addLayout(texts, 1);
    auto* count = new QLabel(QString::number(entry.count));
    count->setObjectName(keyOf("node-count-", entry));
    count->setStyleSheet(QStringLiteral("color: %1;").arg(mutedColour.name()));
    layout->addWidget(count);
    TreeEntry picked = entry;
    connect(tile, &TapRow::tapped, this, [this, picked]() {
        if (onPick_) onPick_(picked);
    });
    return tile;
}

// Reads found_ without a check, so it may be called only while found_ is set, as rebuild() does.
QWidget* NodeTreeView::foundList() {
    const Theme& theme = ThemeController::current();
    auto* list = new QWidget;
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (found_->empty()) {
        layout->addSpacing(48);
        auto* none = new QLabel(QStringLiteral("Ничего не найдено"));
        none->setObjectName(QStringLiteral("node-found-none"));
        none->setProperty("role", QStringLiteral("hint"));
        layout->addWidget(none, 0, Qt::AlignHCenter);
        return list;
    }
    for (const DeviceSummary& summary : *found_) {
        auto* row = new TapRow;
        row->setObjectName(QStringLiteral("node-found-") + QString::fromStdString(summary.device.id));
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 4, 8, 4);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(iconLabel(LineIcon::chip, theme.onSurface));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* elider = new Elider(row);
        QLabel* name =
            textLabel(QString::fromStdString(summary.device.displayName), theme.onSurface, false, false);
        name->installEventFilter(elider);
        texts->addWidget(name);
        QStringList second;
        if (summary.typeName) second << QString::fromStdString(*summary.typeName);
        auto code = summary.primaryCode();
        // The code part is always there, the type only when known: a type "A" without a code reads
        // "A · без кода".
        second << (code ? QString::fromStdString(code->codeOriginal) : QStringLiteral("без кода"));
        QLabel* line = textLabel(second.join(QStringLiteral(" · ")), theme.onSurfaceVariant, false, true);
        line->installEventFilter(elider);
        texts->addWidget(line);
        rowLayout->addLayout(texts, 1);
        // onPick_ and pickable() take a tree entry, so one is put together from the device found.
        // It stands for that single device, hence a count of 1 and no children.
        TreeEntry entry;
        entry.kind = EntryKind::device;
        entry.id = summary.device.id;
        entry.title = summary.device.displayName;
        entry.count = 1;
        entry.hasChildren = false;
        connect(row, &TapRow::tapped, this, [this, entry]() {
            // Here the predicate is asked at the tap and not when the row is built, so a result
            // that may not be picked looks like the others and its tap does nothing.
            if (pickable(entry) && onPick_) onPick_(entry);
        });
        layout->addWidget(row);
    }
    return list;
}

}  // namespace norvane
