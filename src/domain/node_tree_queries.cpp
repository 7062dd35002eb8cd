#include "domain/node_tree_queries.h"

#include <unordered_map>

#include "common/sql_text.h"
#include "data/app_database.h"

namespace norvane {

namespace {

std::optional<std::string> codeSubtitle(const Project& project) {
    if (!project.code) return std::nullopt;
    return "шифр " + *project.code;
}

}  // namespace

std::string_view entryKindCode(EntryKind kind) {
    switch (kind) {
        case EntryKind::project:
            return "project";
        case EntryKind::order:
            return "order";
        case EntryKind::device:
            return "device";
        case EntryKind::outside:
            break;
    }
    return "outside";
}

std::optional<NodeRef> TreeEntry::ref() const {
    switch (kind) {
        case EntryKind::project:
        case EntryKind::order:
            return NodeRef{NodeKind::project, id, title};
        case EntryKind::device:
            return NodeRef{NodeKind::device, id, title};
        case EntryKind::outside:
            return std::nullopt;
    }
    return std::nullopt;
}

NodeTreeQueries::NodeTreeQueries(AppDatabase& db, Clock now)
    : db_(&db), devices_(db, std::move(now)), projects_(db) {}

std::string NodeTreeQueries::where(const DeviceFilter& filter, bool archived) const {
    std::string out = archived ? "devices.archived_at IS NOT NULL" : "devices.archived_at IS NULL";
    for (const auto& condition : devices_.filterSql(filter)) out += " AND (" + condition + ")";
    return out;
}

std::int64_t NodeTreeQueries::count(const DeviceFilter& filter, bool archived) {
    const auto row = db_->selectFirst("SELECT count(*) AS n FROM devices WHERE " + where(filter, archived));
    return row ? row->integer("n").value_or(0) : 0;
}

std::int64_t NodeTreeQueries::projectCount(const std::string& projectId, bool ordersIncluded,
                                           const DeviceFilter& filter, bool archived) {
    const std::string id = sqlLiteral(projectId);
    const std::string projectSet = ordersIncluded
                                       ? "SELECT id FROM projects WHERE id = " + id + " OR parent_id = " + id
                                       : "SELECT " + id;
    const auto row = db_->selectFirst(
        std::string(DeviceQueries::ancestrySql) +
        "SELECT count(DISTINCT up.id) AS n FROM up JOIN project_device_links l ON l.device_id = up.anc AND "
        "l.linked_to IS NULL JOIN devices ON devices.id = up.id WHERE l.project_id IN (" +
        projectSet + ") AND " + where(filter, archived));
    return row ? row->integer("n").value_or(0) : 0;
}

bool NodeTreeQueries::projectHasChildren(const std::string& projectId) {
    const auto row = db_->selectFirst(
        "SELECT (SELECT count(*) FROM projects WHERE parent_id = ? AND archived_at IS NULL) AS orders, "
        "(SELECT "
        "count(*) FROM project_device_links WHERE project_id = ? AND linked_to IS NULL) AS links",
        params(projectId, projectId));
    return row && row->integer("orders").value_or(0) + row->integer("links").value_or(0) > 0;
}

TreeEntry NodeTreeQueries::projectEntry(const Project& project, EntryKind kind, const DeviceFilter& filter,
                                        bool archived) {
    TreeEntry entry{kind, project.id, project.name, codeSubtitle(project), 0, false};
    entry.count = projectCount(project.id, kind == EntryKind::project, filter, archived);
    entry.hasChildren = projectHasChildren(project.id);
    return entry;
}

std::vector<TreeEntry> NodeTreeQueries::roots(bool archived, const DeviceFilter& filter) {
    const DeviceFilter counted = filter.withoutLocation();
    std::vector<TreeEntry> out;
    out.push_back(TreeEntry{EntryKind::outside, "", "Вне проектов",
                            "ни у карточки, ни у её сборок нет проекта",
                            count(counted.copyWith({.project = ProjectFilter::noProject}), archived), false});
    for (const auto& project : projects_.topProjects(std::nullopt)) {
        out.push_back(projectEntry(project, EntryKind::project, counted, archived));
    }
    return out;
}

std::vector<TreeEntry> NodeTreeQueries::children(const TreeEntry& entry, bool archived,
                                                 const DeviceFilter& filter) {
    const DeviceFilter counted = filter.withoutLocation();
    switch (entry.kind) {
        case EntryKind::project: {
            std::vector<TreeEntry> out;
            for (const auto& order : projects_.ordersOf(entry.id)) {
                out.push_back(projectEntry(order, EntryKind::order, counted, archived));
            }
            for (auto& device : deviceEntries(projects_.roots(entry.id), counted, archived)) {
                out.push_back(std::move(device));
            }
            return out;
        }
        case EntryKind::order:
            return deviceEntries(projects_.roots(entry.id), counted, archived);
        case EntryKind::device:
            return deviceEntries(projects_.children(entry.id), counted, archived);
        case EntryKind::outside:
            return {};
    }
    return {};
}

std::vector<TreeEntry> NodeTreeQueries::deviceEntries(const std::vector<ProjectTreeNode>& nodes,
                                                      const DeviceFilter& filter, bool archived) {
    std::vector<TreeEntry> out;
    if (nodes.empty()) return out;

    std::string ids;
    for (const auto& node : nodes) {
        if (!ids.empty()) ids += ", ";
        ids += sqlLiteral(node.summary.device.id);
    }
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row :
         db_->select(std::string(DeviceQueries::ancestrySql) +
                     "SELECT up.anc AS node, count(DISTINCT up.id) AS n FROM up JOIN devices ON "
                     "devices.id = up.id WHERE up.anc IN (" +
                     ids + ") AND " + where(filter, archived) + " GROUP BY up.anc")) {
        counts[row.text("node").value_or("")] = row.integer("n").value_or(0);
    }

    for (const auto& node : nodes) {
        const Device& device = node.summary.device;
        std::string subtitle;
        if (const auto code = node.summary.primaryCode()) subtitle = code->codeOriginal;
        if (node.slotLabel) {
            if (!subtitle.empty()) subtitle += " · ";
            subtitle += "позиция " + *node.slotLabel;
        }
        const auto found = counts.find(device.id);
        out.push_back(TreeEntry{EntryKind::device, device.id, device.displayName, subtitle,
                                found == counts.end() ? 0 : found->second, node.hasChildren});
    }
    return out;
}

}  // namespace norvane
