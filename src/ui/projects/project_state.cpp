/*
 * Reads one project's page data and keeps it as state from which a flat list of rows is rebuilt
 * after each change. apply() replaces everything and raises the generation, while toggle() opens
 * or closes a row or returns a read whose answer goes to applyChildren(). Row paths tie these
 * together: they key both the cached children and the set of open rows.
 */
#include "ui/projects/project_state.h"

#include <utility>

namespace norvane {

ProjectLoad readProjectPage(Register& reg, const std::string& projectId) {
    ProjectQueries queries = reg.projects();
    ProjectLoad load;
    load.project = queries.byId(projectId);
    // An unknown id gives an empty load, which apply() turns into found() being false and no rows.
    if (!load.project) return load;
    load.roots = queries.roots(projectId);
    load.links = queries.activeLinks(projectId);
    load.parent = queries.parentOf(*load.project);
    if (!load.project->parentId) load.orders = queries.ordersOf(load.project->id);
    return load;
}

void ProjectPageState::apply(ProjectLoad load) {
    project_ = std::move(load.project);
    parent_ = std::move(load.parent);
    orders_ = std::move(load.orders);
    roots_ = std::move(load.roots);
    linksByDevice_.clear();
    // A later link of the same device replaces an earlier one.
    for (ProjectDeviceLink& link : load.links) linksByDevice_[link.deviceId] = std::move(link);
    // Must precede flatten(), which builds the generation into the row paths.
    ++generation_;
    loading_ = false;
    failure_.reset();
    childrenByPath_.clear();
    expanded_.clear();
    flatten();
}

bool ProjectPageState::fail(const QString& message) {
    // After a successful apply() both conditions are false, so the shown page stays. While the
    // first load is pending, or after a failed one, the new message is stored.
    if (!loading_ && !failure_) return false;
    failure_ = message;
    loading_ = false;
    return true;
}

std::optional<ProjectChildrenLoad> ProjectPageState::toggle(const std::string& path) {
    // Only this path is erased, so open rows beneath it stay in expanded_ and reappear open when
    // it is reopened.
    if (expanded_.erase(path) > 0) {
        flatten();
        return std::nullopt;
    }
    if (childrenByPath_.count(path)) {
        expanded_.insert(path);
        flatten();
        return std::nullopt;
    }
    const ProjectTreeRow* row = rowAt(path);
    if (!row) return std::nullopt;
    return ProjectChildrenLoad{generation_, path, row->node.summary.device.id};
}

bool ProjectPageState::applyChildren(const ProjectChildrenLoad& load, std::vector<ProjectTreeNode> children) {
    // An answer is also dropped when its row is no longer shown, as when its parent was closed
    // meanwhile; opening the row later reads again.
    if (load.generation != generation_ || !rowAt(load.path)) return false;
    childrenByPath_[load.path] = std::move(children);
    // A path enters expanded_ only once its children are cached, so an open row has its children
    // at hand.
    expanded_.insert(load.path);
    flatten();
    return true;
}

const ProjectTreeRow* ProjectPageState::rowAt(const std::string& path) const {
    for (const ProjectTreeRow& row : rows_) {
        if (!row.header && row.path == path) return &row;
    }
    return nullptr;
}

std::optional<ProjectDeviceLink> ProjectPageState::linkOf(const std::string& deviceId) const {
    const auto found = linksByDevice_.find(deviceId);
    if (found == linksByDevice_.end()) return std::nullopt;
    return found->second;
}

void ProjectPageState::flatten() {
    rows_.clear();
    if (!project_) return;
    std::vector<ProjectTreeNode> assemblies;
    std::vector<ProjectTreeNode> single;
    for (const ProjectTreeNode& node : roots_) (node.hasChildren ? assemblies : single).push_back(node);
    const auto group = [&](const char* title, const std::vector<ProjectTreeNode>& nodes) {
        if (nodes.empty()) return;
        ProjectTreeRow header;
        header.header = true;
        header.title = title;
        header.headerText = QString::fromUtf8(title) + QStringLiteral(" · ") + QString::number(nodes.size());
        header.path = std::string("group-") + title;
        rows_.push_back(std::move(header));
        // With generation 2, root a and its child b get the paths node-2/a and node-2/a/b, so a
        // device standing in two places has two distinct rows.
        flattenInto(nodes, 0, "node-" + std::to_string(generation_), true);
    };
    group("ПЧ и сборки", assemblies);
    group("Отдельные узлы", single);
}

void ProjectPageState::flattenInto(const std::vector<ProjectTreeNode>& nodes, int level,
                                   const std::string& parentPath, bool roots) {
    for (const ProjectTreeNode& node : nodes) {
        ProjectTreeRow row;
        row.node = node;
        row.level = level;
        row.path = parentPath + "/" + node.summary.device.id;
        // Rows at level 12 cannot be opened, which bounds the recursion even if the data contains
        // a cycle.
        row.expandable = node.hasChildren && level < maximumLevel;
        row.expanded = row.expandable && expanded_.count(row.path) > 0;
        row.unassignable = roots && !archived();
        // The path and the open flag are copied because row is moved into rows_ before the
        // recursion needs them.
        const std::string path = row.path;
        const bool open = row.expanded;
        rows_.push_back(std::move(row));
        if (!open) continue;
        const auto cached = childrenByPath_.find(path);
        if (cached != childrenByPath_.end()) flattenInto(cached->second, level + 1, path, false);
    }
}

}  // namespace norvane
