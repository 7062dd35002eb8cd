/*
 * Builds the entries of a tree of projects, orders and devices, each with a device count and a
 * flag for children. roots gives the top level and children expands one entry. The counts share
 * the condition text from where, set behind different SQL heads, so the values of a head must be
 * bound before those of the filter. Both entry points pass the filter through withoutLocation and
 * read the clock once, so the entries of one call are counted against the same instant.
 */
#include <unordered_map>

#include "data/app_database.h"
#include "data/sql_rules.h"
#include "domain/reference/filter_sql.h"
#include "domain/reference/read_models.h"

namespace norvane::reference {

namespace {

// Without a code there is no subtitle at all, rather than a prefix with nothing behind it.
std::optional<std::string> codeSubtitle(const Project& project) {
    if (!project.code) return std::nullopt;
    return "шифр " + *project.code;
}

// The devices in the archive mode that the filter keeps, as a condition over the table devices; its values
// are appended to values.
std::string where(const DeviceFilter& filter, bool archived, Instant now, SqlParams& values) {
    std::string out = archived ? "devices.archived_at IS NOT NULL" : "devices.archived_at IS NULL";
    auto conditions = device_sql::filterConditions(filter, now);
    for (const auto& condition : conditions.texts) out += " AND (" + condition + ")";
    // Added behind what the caller already bound, because the caller's question marks stand
    // earlier in the full statement.
    for (auto& value : conditions.values) values.push_back(std::move(value));
    return out;
}

std::int64_t count(AppDatabase& db, const DeviceFilter& filter, bool archived, Instant now) {
    SqlParams values;
    const std::string condition = where(filter, archived, now, values);
    const auto row = db.selectFirst("SELECT count(*) AS n FROM devices WHERE " + condition, values);
    return row ? row->integer("n").value_or(0) : 0;
}

// DISTINCT matters when a device reaches the project in more than one way: if a part and the box
// around it both have active links, the part shows up in two rows but counts once.
constexpr std::string_view projectCountTail =
    "SELECT count(DISTINCT up.id) AS n FROM up JOIN project_device_links l ON l.device_id = up.anc AND ";
// Leaves the IN bracket open for projectCount to fill and close. The join on devices supplies the
// columns that the filter condition names.
constexpr std::string_view projectCountJoin = " JOIN devices ON devices.id = up.id WHERE l.project_id IN (";
constexpr std::string_view projectCountHead =
    sql::joined<device_sql::ancestry, projectCountTail, sql::activeProjectLink, projectCountJoin>;

std::int64_t projectCount(AppDatabase& db, const std::string& projectId, bool ordersIncluded,
                          const DeviceFilter& filter, bool archived, Instant now) {
    // The number of project ids must match the text chosen below: two for the form with orders,
    // one for "SELECT ?". The filter's values follow them.
    SqlParams values{projectId};
    if (ordersIncluded) values.push_back(projectId);
    const std::string condition = where(filter, archived, now, values);
    const auto row = db.selectFirst(
        std::string(projectCountHead) +
            (ordersIncluded ? "SELECT id FROM projects WHERE id = ? OR parent_id = ?" : "SELECT ?") +
            ") AND " + condition,
        values);
    return row ? row->integer("n").value_or(0) : 0;
}

// Looks at unarchived child projects and active direct links, and takes neither the filter nor the
// archive mode. An entry can therefore have children while its count is 0.
bool projectHasChildren(AppDatabase& db, const std::string& projectId) {
    static const std::string text =
        "SELECT (SELECT count(*) FROM projects WHERE parent_id = ? AND archived_at IS NULL) AS orders, "
        "(SELECT count(*) FROM project_device_links WHERE project_id = ? AND " +
        std::string(sql::activeProjectLink) + ") AS links";
    const auto row = db.selectFirst(text, params(projectId, projectId));
    return row && row->integer("orders").value_or(0) + row->integer("links").value_or(0) > 0;
}

TreeEntry projectEntry(AppDatabase& db, const Project& project, EntryKind kind, const DeviceFilter& filter,
                       bool archived, Instant now) {
    TreeEntry entry{kind, project.id, project.name, codeSubtitle(project), 0, false};
    // An order counts over itself and the rows under it, the same set its node condition keeps.
    entry.count = projectCount(db, project.id, true, filter, archived, now);
    entry.hasChildren = projectHasChildren(db, project.id);
    return entry;
}

// Stops right after up.anc, so inIdList has to follow directly; the filter condition and GROUP BY
// are added when the query is run.
constexpr std::string_view deviceCountsTail =
    "SELECT up.anc AS node, count(DISTINCT up.id) AS n FROM up JOIN devices ON devices.id = up.id WHERE "
    "up.anc";
constexpr std::string_view deviceCountsHead = sql::joined<device_sql::ancestry, deviceCountsTail, inIdList>;

// One grouped query counts for all nodes at once. A node counts itself if the filter keeps it, so
// a box with two parts that all pass gets 3.
std::vector<TreeEntry> deviceEntries(AppDatabase& db, const std::vector<ProjectTreeNode>& nodes,
                                     const DeviceFilter& filter, bool archived, Instant now) {
    std::vector<TreeEntry> out;
    // With no nodes there is nothing to count, and no query is run with an empty id list.
    if (nodes.empty()) return out;

    std::vector<std::string> ids;
    for (const auto& node : nodes) ids.push_back(node.summary.device.id);
    // The id list is bound first because its place in the text comes before the filter condition.
    SqlParams values{idList(ids)};
    const std::string condition = where(filter, archived, now, values);
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row :
         db.select(std::string(deviceCountsHead) + " AND " + condition + " GROUP BY up.anc", values)) {
        // A node under which no device passes gets no row here; the lookup below turns that into
        // 0.
        counts[row.text("node").value_or("")] = row.integer("n").value_or(0);
    }

    for (const auto& node : nodes) {
        const Device& device = node.summary.device;
        std::string subtitle;
        // The separator is added only between two parts: code A-1 and slot 3 give "A-1 · позиция
        // 3", slot 3 alone gives "позиция 3", and neither gives an empty text.
        if (const auto code = node.summary.primaryCode()) subtitle = code->codeOriginal;
        if (node.slotLabel) {
            if (!subtitle.empty()) subtitle += " · ";
            subtitle += "позиция " + *node.slotLabel;
        }
        const auto found = counts.find(device.id);
        // The flag comes from the node and not from the count, so a filter that empties the count
        // does not hide the children.
        out.push_back(TreeEntry{EntryKind::device, device.id, device.displayName, subtitle,
                                found == counts.end() ? 0 : found->second, node.hasChildren});
    }
    return out;
}

}  // namespace

std::vector<TreeEntry> NodeTreeQueries::roots(bool archived, const DeviceFilter& filter) {
    const DeviceFilter counted = filter.withoutLocation();
    const Instant now = now_();
    std::vector<TreeEntry> out;
    // This entry comes first and is present even when its count is 0. It has no id and no
    // children, and its count sets the project choice to noProject over whatever the filter held.
    out.push_back(TreeEntry{
        EntryKind::outside, "", "Вне проектов", "ни у карточки, ни у её сборок нет проекта",
        count(*db_, counted.copyWith({.project = ProjectFilter::noProject}), archived, now), false});
    // Archived projects stay out in both modes; archived selects only which devices are counted.
    for (const auto& project : db_->projects().select("parent_id IS NULL AND archived_at IS NULL", {},
                                                      "name_normalized ASC, rowid ASC")) {
        out.push_back(projectEntry(*db_, project, EntryKind::project, counted, archived, now));
    }
    return out;
}

std::vector<TreeEntry> NodeTreeQueries::children(const TreeEntry& entry, bool archived,
                                                 const DeviceFilter& filter) {
    const DeviceFilter counted = filter.withoutLocation();
    const Instant now = now_();
    switch (entry.kind) {
        case EntryKind::project: {
            std::vector<TreeEntry> out;
            // Orders come before the devices of the project, and entry.id serves as parent for
            // both lookups.
            for (const auto& order :
                 db_->projects().select("parent_id = ? AND archived_at IS NULL", params(entry.id),
                                        "name_normalized ASC, rowid ASC")) {
                out.push_back(projectEntry(*db_, order, EntryKind::order, counted, archived, now));
            }
            for (auto& device : deviceEntries(*db_, projects_.roots(entry.id), counted, archived, now)) {
                out.push_back(std::move(device));
            }
            return out;
        }
        case EntryKind::order:
            // An order is itself a row in projects, so its devices come from the same roots call
            // as those of a project.
            return deviceEntries(*db_, projects_.roots(entry.id), counted, archived, now);
        case EntryKind::device:
            return deviceEntries(*db_, projects_.children(entry.id), counted, archived, now);
        case EntryKind::outside:
            // Matches the false children flag that roots gives this entry.
            return {};
    }
    // Reached only by a kind outside the listed cases, so that each path returns a value.
    return {};
}

}  // namespace norvane::reference
