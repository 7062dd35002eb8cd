/*
 * Builds the project tree one level at a time: roots gives the top projects with an entry for
 * devices outside them, and children opens one entry into orders and devices. Each counting call
 * runs in a ReadFrame and starts with startCounting, which readies the closure tables and fixes
 * the filter, archive mode and instant for its counts. The entries come from the project queries,
 * while the counts are gathered separately in grouped reads and joined by id. An entry therefore
 * stays in the tree with a count of 0 when nothing under it matches the filter.
 */
#include "domain/node_tree_queries.h"

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "data/app_database.h"
#include "data/read_frame.h"
#include "data/sql_rules.h"
#include "domain/device_search_sql.h"

namespace norvane {

namespace {

std::optional<std::string> codeSubtitle(const Project& project) {
    if (!project.code) return std::nullopt;
    return "шифр " + *project.code;
}

// The devices in the archive mode that the filter keeps, as a condition over the table devices; its values
// are appended to values.
std::string where(const DeviceFilter& filter, bool archived, Instant now, bool latestReady,
                  SqlParams& values) {
    std::string out = archived ? "devices.archived_at IS NOT NULL" : "devices.archived_at IS NULL";
    auto conditions = device_sql::filterConditions(filter, now, latestReady);
    // The parentheses keep an OR inside one condition from widening the whole test.
    for (const auto& condition : conditions.texts) out += " AND (" + condition + ")";
    // Appended in the order of the texts and behind what the caller already put in the list, so
    // placeholders of the caller's own must come earlier in the SQL than this condition.
    for (auto& value : conditions.values) values.push_back(std::move(value));
    return out;
}

// What every count of one read shares; taking the instant once keeps a period filter from shifting
// between two queries of the same read.
struct Counting {
    DeviceFilter filter;
    bool archived = false;
    Instant now;
    bool latestReady = false;
};

// Starts a read of the tree: the closure current, the filter without its place part.
Counting startCounting(ReadFrame& frame, const DeviceFilter& filter, bool archived, Instant now) {
    // Has to come before any count, since the queries below read temp.linked_all,
    // temp.root_closure and temp.link_closure.
    frame.needClosure();
    Counting counting{filter.withoutLocation(), archived, now, false};
    // Only a filter on the last event needs to know whether the latest events are ready; for other
    // filters the frame is not asked and the flag stays false.
    if (counting.filter.lastEventType || counting.filter.lastEventPeriod != EventPeriod::any)
        counting.latestReady = frame.latestEventReady();
    return counting;
}

// The matching devices less the linked ones among them: one pass over the devices and one look-up per linked
// device, cheaper than a probe of the linked set for every device. The filter's project part is any.
std::int64_t outsideCount(AppDatabase& db, const Counting& counting) {
    SqlParams values;
    const std::string condition =
        where(counting.filter, counting.archived, counting.now, counting.latestReady, values);
    // The condition stands twice in the SQL, so its values are bound twice: a, b becomes a, b, a,
    // b. The copy is needed because a vector must not insert a range of itself.
    const SqlParams once = values;
    values.insert(values.end(), once.begin(), once.end());
    // With 100 matching devices of which 70 are linked, the result is 30. This relies on
    // linked_all holding a device once, as a repeated row would be subtracted again. In SQLite,
    // CROSS JOIN also fixes the join order, so the linked rows drive the look-ups by rowid.
    const auto row = db.selectFirst("SELECT (SELECT count(*) FROM devices WHERE " + condition +
                                        ") - (SELECT count(*) FROM temp.linked_all l CROSS JOIN devices ON "
                                        "devices.rowid = l.drow WHERE " +
                                        condition + ") AS n",
                                    values);
    return row ? row->integer("n").value_or(0) : 0;
}

// The devices the tree counts (the archive mode and the filter) as a set, from the search's index in memory
// when it can answer; nothing otherwise.
std::optional<RowSet> countedRows(ReadFrame& frame, const Counting& counting) {
    const SearchIndex* index = frame.searchIndex();
    // Without an index the caller falls back to counting in SQL.
    if (!index) return std::nullopt;
    SqlParams values;
    const std::string condition =
        where(counting.filter, counting.archived, counting.now, counting.latestReady, values);
    const std::string archiveOnly =
        counting.archived ? "devices.archived_at IS NOT NULL" : "devices.archived_at IS NULL";
    // Comparing with the bare archive test shows whether the filter added anything. The text must
    // match the one where() starts with; if they drift apart, this test sends even an empty filter
    // through rowsWhere.
    if (condition != archiveOnly) return frame.rowsWhere(condition, values);
    RowSet rows;
    for (const std::int64_t rowid :
         index->run({}, {}, counting.archived, nullptr, std::numeric_limits<std::int64_t>::max(), 0).page)
        rows.insert(rowid);
    return rows;
}

// Device counts per top-level project that is not archived, from the closure gathered by top project.
std::unordered_map<std::string, std::int64_t> topCounts(AppDatabase& db, const Counting& counting) {
    SqlParams values;
    const std::string condition =
        where(counting.filter, counting.archived, counting.now, counting.latestReady, values);
    // A project without matching devices gets no row and so no key; projectEntries then leaves its
    // count at 0.
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row :
         db.select("SELECT r.root AS root, count(*) AS n FROM temp.root_closure r CROSS JOIN devices ON "
                   "devices.rowid = r.drow WHERE r.root IN (SELECT id FROM projects WHERE parent_id IS NULL "
                   "AND archived_at IS NULL) AND " +
                       condition + " GROUP BY r.root",
                   values)) {
        counts[row.text("root").value_or("")] = row.integer("n").value_or(0);
    }
    return counts;
}

// Device counts per group: grp(pid, root) maps project rows to the entry they count for; every device at
// or below an active link of a pid counts once for its root.
std::unordered_map<std::string, std::int64_t> groupCounts(AppDatabase& db, const std::string& grp,
                                                          SqlParams values, const Counting& counting) {
    const std::string condition =
        where(counting.filter, counting.archived, counting.now, counting.latestReady, values);
    // A device can be reached through several pids of one root, for example by a link to an order
    // and another to a row under it. DISTINCT counts it once for that root, but it still counts
    // for each different root it belongs to.
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row :
         db.select(grp +
                       " SELECT g.root AS root, count(DISTINCT c.drow) AS n FROM "
                       "temp.link_closure c JOIN grp g ON g.pid = c.project_id JOIN devices "
                       "ON devices.rowid = c.drow WHERE " +
                       condition + " GROUP BY g.root",
                   values)) {
        counts[row.text("root").value_or("")] = row.integer("n").value_or(0);
    }
    return counts;
}

// The sql must take the ids as a single value read by json_each and return the columns k and n.
// Without ids no query runs.
std::unordered_map<std::string, std::int64_t> countsBy(AppDatabase& db, const std::string& sql,
                                                       const std::vector<std::string>& ids) {
    std::unordered_map<std::string, std::int64_t> counts;
    if (ids.empty()) return counts;
    for (const auto& row : db.select(sql, {idList(ids)})) {
        counts[row.text("k").value_or("")] = row.integer("n").value_or(0);
    }
    return counts;
}

// The entries of projects or orders: counts from one grouped read, hasChildren from two.
std::vector<TreeEntry> projectEntries(AppDatabase& db, const std::vector<Project>& projects, EntryKind kind,
                                      const std::unordered_map<std::string, std::int64_t>& counts) {
    std::vector<std::string> ids;
    for (const auto& project : projects) ids.push_back(project.id);
    const auto orders =
        countsBy(db,
                 "SELECT parent_id AS k, count(*) AS n FROM projects WHERE archived_at IS NULL "
                 "AND parent_id IN (SELECT value FROM json_each(?)) GROUP BY parent_id",
                 ids);
    static const std::string linksSql =
        "SELECT project_id AS k, count(*) AS n FROM project_device_links WHERE " +
        std::string(sql::activeProjectLink) +
        " AND project_id IN (SELECT value FROM json_each(?)) GROUP BY project_id";
    const auto links = countsBy(db, linksSql, ids);
    std::vector<TreeEntry> out;
    for (const auto& project : projects) {
        TreeEntry entry{kind, project.id, project.name, codeSubtitle(project), 0, false};
        if (const auto found = counts.find(project.id); found != counts.end()) entry.count = found->second;
        // Grouped reads return only keys that have rows, so the presence of a key is enough.
        // Neither read applies the filter or the archive mode of the devices, so an entry with
        // count 0 can still be opened.
        entry.hasChildren = orders.count(project.id) != 0 || links.count(project.id) != 0;
        out.push_back(std::move(entry));
    }
    return out;
}

// Each node starts as its own descendant and the recursion then follows current memberships
// downwards. If A holds B and C, and B holds D, the pairs for A are A, B, C and D, so its count is
// 4. UNION drops pairs already found, which ends the recursion even if memberships form a loop.
// The filter applies only after the descent, so a matching device below one that does not match is
// still counted.
constexpr std::string_view deviceCountsHead =
    "WITH RECURSIVE down(node, id) AS (SELECT value, value FROM json_each(?) UNION SELECT down.node, "
    "m.child_device_id FROM down JOIN assembly_memberships m ON m.parent_device_id = down.id AND ";
constexpr std::string_view deviceCountsTail =
    ") SELECT down.node AS node, count(DISTINCT down.id) AS n FROM down JOIN devices ON devices.id = down.id "
    "WHERE ";
constexpr std::string_view deviceCounts =
    sql::joined<deviceCountsHead, device_sql::currentM, deviceCountsTail>;

std::vector<TreeEntry> deviceEntries(AppDatabase& db, const std::vector<ProjectTreeNode>& nodes,
                                     const Counting& counting) {
    std::vector<TreeEntry> out;
    if (nodes.empty()) return out;

    std::vector<std::string> ids;
    for (const auto& node : nodes) ids.push_back(node.summary.device.id);
    // The id list goes in first because its placeholder opens the recursive query, ahead of the
    // filter's.
    SqlParams values{idList(ids)};
    const std::string condition =
        where(counting.filter, counting.archived, counting.now, counting.latestReady, values);
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row : db.select(std::string(deviceCounts) + condition + " GROUP BY down.node", values)) {
        counts[row.text("node").value_or("")] = row.integer("n").value_or(0);
    }

    for (const auto& node : nodes) {
        const Device& device = node.summary.device;
        // The code and the slot label are both optional and the separator appears only between the
        // two, as in "A-1 · позиция 3".
        std::string subtitle;
        if (const auto code = node.summary.primaryCode()) subtitle = code->codeOriginal;
        if (node.slotLabel) {
            if (!subtitle.empty()) subtitle += " · ";
            subtitle += "позиция " + *node.slotLabel;
        }
        const auto found = counts.find(device.id);
        // The device is listed even when neither it nor anything inside it passes the filter, then
        // with count 0.
        out.push_back(TreeEntry{EntryKind::device, device.id, device.displayName, subtitle,
                                found == counts.end() ? 0 : found->second, node.hasChildren});
    }
    return out;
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
    // Reached for outside and also for a value that matches no enumerator, so the function returns
    // a text in every case.
    return "outside";
}

// Orders are rows of the projects table too, so both kinds refer to a project node. The outside
// entry stands for no stored row and has nothing to refer to.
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
    : db_(&db), now_(std::move(now)), projects_(db) {}

std::vector<TreeEntry> NodeTreeQueries::roots(bool archived, const DeviceFilter& filter) {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        const Counting counting = startCounting(frame, filter, archived, now_());
        const auto projects = projects_.topProjects(std::nullopt);
        std::vector<TreeEntry> out;
        std::int64_t outside = 0;
        std::unordered_map<std::string, std::int64_t> counts;
        // Both branches have to give the same figures; they differ only in whether matching is
        // done against a set in memory or in SQL.
        if (const auto counted = countedRows(frame, counting)) {
            // With the devices counted held as a set, the closures are read once each and counted here.
            std::int64_t linked = 0;
            db_->connection().scan("SELECT drow FROM temp.linked_all", {}, [&](const Database::RawRow& row) {
                linked += counted->contains(row.integer(0)) ? 1 : 0;
            });
            // The same subtraction as in outsideCount: 10 counted devices with 3 of them linked
            // leave 7 outside.
            outside = counted->size() - linked;
            std::unordered_set<std::string> listed;
            // The closure may name roots that are not among the listed projects; their rows are
            // skipped, so no count is kept for an entry that will not be shown.
            for (const auto& project : projects) listed.insert(project.id);
            db_->connection().scan("SELECT root, drow FROM temp.root_closure", {},
                                   [&](const Database::RawRow& row) {
                                       if (!counted->contains(row.integer(1))) return;
                                       const std::string root(row.text(0));
                                       if (listed.count(root) != 0) ++counts[root];
                                   });
        } else {
            outside = outsideCount(*db_, counting);
            // A project counts over its own links and those of every row under it.
            counts = topCounts(*db_, counting);
        }
        // Added before the projects and even when its count is 0, so it is the first entry of
        // every result.
        out.push_back(TreeEntry{EntryKind::outside, "", "Вне проектов",
                                "ни у карточки, ни у её сборок нет проекта", outside, false});
        for (auto& entry : projectEntries(*db_, projects, EntryKind::project, counts))
            out.push_back(std::move(entry));
        return out;
    });
}

std::vector<TreeEntry> NodeTreeQueries::children(const TreeEntry& entry, bool archived,
                                                 const DeviceFilter& filter) {
    // The return type is spelled out because the empty braces returned below give the compiler
    // nothing to deduce it from.
    return ReadFrame::run(*db_, [&](ReadFrame& frame) -> std::vector<TreeEntry> {
        switch (entry.kind) {
            case EntryKind::project: {
                const Counting counting = startCounting(frame, filter, archived, now_());
                const auto orders = projects_.ordersOf(entry.id);
                std::vector<TreeEntry> out;
                if (!orders.empty()) {
                    std::vector<std::string> ids;
                    for (const auto& order : orders) ids.push_back(order.id);
                    // An order counts over itself and the rows under it, the set its node condition keeps.
                    static const std::string grp =
                        "WITH grp(pid, root) AS (SELECT value, value FROM json_each(?) UNION ALL SELECT "
                        "p.id, "
                        "p.parent_id FROM projects p WHERE p.parent_id IN (SELECT value FROM json_each(?)))";
                    // The list is passed twice, once for the orders themselves and once to find
                    // the rows directly under them. An order O with a row S under it gives the
                    // pairs (O, O) and (S, O), so links of either count for O.
                    const auto counts = groupCounts(*db_, grp, {idList(ids), idList(ids)}, counting);
                    out = projectEntries(*db_, orders, EntryKind::order, counts);
                }
                // Devices follow the orders in the same list, also when the project has no orders.
                for (auto& device : deviceEntries(*db_, projects_.roots(entry.id), counting))
                    out.push_back(std::move(device));
                return out;
            }
            case EntryKind::order: {
                const Counting counting = startCounting(frame, filter, archived, now_());
                return deviceEntries(*db_, projects_.roots(entry.id), counting);
            }
            case EntryKind::device: {
                const Counting counting = startCounting(frame, filter, archived, now_());
                return deviceEntries(*db_, projects_.children(entry.id), counting);
            }
            // No device list opens under this entry, in line with the hasChildren of false that
            // roots gives it.
            case EntryKind::outside:
                return {};
        }
        return {};
    });
}

}  // namespace norvane
