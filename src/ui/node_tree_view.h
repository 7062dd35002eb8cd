#pragma once

// A picker over the tree of projects, their orders and the devices under them, with a search field that
// finds devices directly. Each node shows how many devices of the caller's filter stand at or below it; a
// tap on a pickable node hands its entry to the caller. It decides nothing about what a pick means.

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/device_queries.h"
#include "domain/node_tree_queries.h"
#include "ui/latest_request.h"

class QLineEdit;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace norvane {

class AppDatabase;

class NodeTreeView : public QWidget {
  public:
    using OnPick = std::function<void(const TreeEntry&)>;
    // Nothing (or no function at all) means pickable.
    using IsPickable = std::function<std::optional<bool>(const TreeEntry&)>;

    NodeTreeView(AppDatabase& db, OnPick onPick, DeviceFilter filter, bool archived, IsPickable isPickable,
                 const QString& hintText, int height, QWidget* parent = nullptr);

  private:
    struct Row {
        TreeEntry entry;
        int depth;
        std::string parentPath;
    };

    void loadRoots();
    void runSearch(const QString& text);
    void toggle(const TreeEntry& entry, const std::string& parentPath);
    std::vector<Row> flatten() const;
    void flattenInto(std::vector<Row>& rows, const std::vector<TreeEntry>& entries, int depth,
                     const std::string& parentPath) const;
    bool pickable(const TreeEntry& entry) const;
    void rebuild();
    QWidget* tile(const Row& row);
    QWidget* foundList();

    AppDatabase* db_;
    OnPick onPick_;
    DeviceFilter filter_;
    bool archived_;
    IsPickable isPickable_;
    LatestRequest request_;
    std::vector<TreeEntry> roots_;
    std::map<std::string, std::vector<TreeEntry>> childrenByPath_;
    std::set<std::string> expanded_;
    std::optional<std::vector<DeviceSummary>> found_;
    bool loading_ = true;
    std::optional<QString> failure_;
    QLineEdit* search_;
    QScrollArea* area_;
};

// The path of an entry under its parent's path: parent + "/" + kind + ":" + id.
std::string treePath(const std::string& parentPath, const TreeEntry& entry);

}  // namespace norvane
