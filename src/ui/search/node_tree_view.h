#pragma once

// A picker over the tree of projects, their orders and the devices under them, with a search field that
// finds devices directly. Each node shows how many devices of the caller's filter stand at or below it; a
// tap on a pickable node hands its entry to the caller. It decides nothing about what a pick means.
// Its state is a NodeTreeState; the rows are a model drawn by a delegate, so a register with many projects
// costs only the rows in view.

#include <QAbstractListModel>
#include <QListView>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/register.h"
#include "ui/kit/row_list.h"

class QLabel;
class QLineEdit;
class QStackedWidget;

namespace norvane {

// The path of an entry under its parent's path: parent + "/" + kind + ":" + id.
std::string treePath(const std::string& parentPath, const TreeEntry& entry);

// One shown row of the picker.
struct NodeTreeRow {
    TreeEntry entry;
    int depth = 0;
    std::string path;
    bool expandable = false;
    bool expanded = false;
    bool pickable = true;
    // A device the search found, shown with its type and code.
    bool found = false;
    std::optional<QString> foundLine;
};

class NodeTreeState {
  public:
    static constexpr int maximumDepth = 12;
    // Nothing (or no function at all) means pickable.
    using IsPickable = std::function<std::optional<bool>(const TreeEntry&)>;

    explicit NodeTreeState(IsPickable isPickable = {});

    void setRoots(std::vector<TreeEntry> roots);
    void fail(const QString& message);
    // Opens or closes the entry at path; returns true when its children must be read first.
    bool toggle(const std::string& path);
    void applyChildren(const std::string& path, std::vector<TreeEntry> children);
    // The search's answer; none brings the tree back as it was expanded.
    void setFound(std::optional<std::vector<DeviceSummary>> found);

    bool loading() const { return loading_; }
    const std::optional<QString>& failure() const { return failure_; }
    bool searching() const { return found_.has_value(); }
    const std::vector<NodeTreeRow>& rows() const { return rows_; }
    // The entry of a shown row by its path.
    const NodeTreeRow* rowAt(const std::string& path) const;
    bool pickable(const TreeEntry& entry) const;

  private:
    void flatten();
    void flattenInto(const std::vector<TreeEntry>& entries, int depth, const std::string& parentPath);

    IsPickable isPickable_;
    std::vector<TreeEntry> roots_;
    std::map<std::string, std::vector<TreeEntry>> childrenByPath_;
    std::set<std::string> expanded_;
    std::map<std::string, TreeEntry> entryOfPath_;
    std::optional<std::vector<DeviceSummary>> found_;
    bool loading_ = true;
    std::optional<QString> failure_;
    std::vector<NodeTreeRow> rows_;
};

class NodeTreeModel : public KeyedListModel {
  public:
    enum Role {
        // "node-" + kind + "-" + id of a pickable entry ("node-found-" + id for a found device), else empty.
        keyRole = Qt::UserRole + 1,
        // "node-toggle-" + kind + "-" + id of an entry that opens, else empty.
        toggleKeyRole,
        // "node-count-" + kind + "-" + id.
        countKeyRole,
        countRole,
        pathRole,
    };

    explicit NodeTreeModel(const NodeTreeState& state, QObject* parent = nullptr);
    void refresh();
    QVariant data(const QModelIndex& index, int role) const override;
    const NodeTreeRow* rowAt(int row) const;
    // The model row whose key, toggle key or count key is key; -1 when none is shown.
    int rowOfKey(const QString& key) const;

  private:
    const NodeTreeState& state_;
};

class NodeTreeList : public QListView {
    Q_OBJECT

  public:
    explicit NodeTreeList(NodeTreeModel& model, QWidget* parent = nullptr);
    // Where the row of a key is drawn (for a toggle key, its toggle), in viewport coordinates.
    QRect rectOf(const QString& key) const;
    // The tool tip at a point of the viewport: the toggle's, else the row's title.
    QString toolTipAt(const QPoint& at) const;

  Q_SIGNALS:
    void toggleRequested(const std::string& path);
    void picked(const TreeEntry& entry);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    void activate(const QModelIndex& index, const QPoint& at, bool byKey);

    NodeTreeModel& model_;
};

class NodeTreeView : public QWidget {
    Q_OBJECT

  public:
    using OnPick = std::function<void(const TreeEntry&)>;
    using IsPickable = NodeTreeState::IsPickable;

    NodeTreeView(Register& reg, OnPick onPick, DeviceFilter filter, bool archived, IsPickable isPickable,
                 const QString& hintText, int height, QWidget* parent = nullptr);

    const NodeTreeState& state() const { return state_; }
    NodeTreeModel* model() const { return model_; }
    NodeTreeList* list() const { return list_; }
    // The keys of the shown rows that have one, in their order.
    QStringList keys() const;
    // The count a row shows, by its count key; empty when the row is not shown.
    QString countText(const QString& countKey) const;

  private:
    void loadRoots();
    void runSearch(const QString& text);
    void toggle(const std::string& path);
    void redraw();

    Register* reg_;
    OnPick onPick_;
    DeviceFilter filter_;
    bool archived_;
    TypeAhead searches_;
    NodeTreeState state_;
    QLineEdit* search_;
    QStackedWidget* body_;
    QWidget* loadingPage_;
    QLabel* message_;
    NodeTreeModel* model_;
    NodeTreeList* list_;
};

}  // namespace norvane
