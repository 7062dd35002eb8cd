/*
 * Reads projects, their orders and the devices linked to them, and builds the lists and tree
 * levels to show. A project row without a parent id is a project; one with a parent id is an
 * order. The tree is given level by level: roots picks the linked devices that no other linked
 * device above them hides, and children reads the devices directly under one device. Both pass ids
 * to nodesOf, which turns them into nodes, and then sort those. reachOf goes the other way, from a
 * device up through its parents to the projects linked on the way.
 */
#include "domain/project_queries.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/read_frame.h"
#include "data/sql_rules.h"
#include "domain/device_search_sql.h"

namespace norvane {

namespace {

constexpr size_t candidateLimit = 30;

// Both fragments end in AND, so they have to stand before another condition, and their one
// parameter is the first in the statement.
constexpr std::string_view ofDevice = "device_id = ? AND ";
constexpr std::string_view ofProject = "project_id = ? AND ";

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of ASCII digits and runs of anything else.
std::vector<std::string_view> tokens(std::string_view text) {
    // For example "a10b" gives "a", "10", "b", and empty text gives nothing. The parts are views
    // into the given text, which has to outlive them.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        const bool digits = isAsciiDigit(text[start]);
        size_t end = start + 1;
        while (end < text.size() && isAsciiDigit(text[end]) == digits) ++end;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Gives the value only if the whole token is digits and fits in 64 bits. Leading zeros are
// accepted, so "007" gives 7.
std::optional<std::int64_t> wholeNumber(std::string_view token) {
    if (token.empty() || !isAsciiDigit(token.front())) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// Byte order, brought to -1, 0 or 1, since compare promises only the sign.
int compareText(std::string_view a, std::string_view b) {
    const int result = a.compare(b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Compares part by part, case ignored, with numbers by value: "A2" and "A10" share "a", then 2 <
// 10 puts "A2" first, where plain text order would put "A10" first. "A1" and "a01" come out equal.
int naturalCompare(std::string_view a, std::string_view b) {
    // Kept as named strings because the tokens are views into them; splitting a temporary would
    // leave the views dangling.
    const std::string lowerA = toLowerText(a);
    const std::string lowerB = toLowerText(b);
    const auto tokensA = tokens(lowerA);
    const auto tokensB = tokens(lowerB);
    const size_t common = std::min(tokensA.size(), tokensB.size());
    for (size_t i = 0; i < common; ++i) {
        const auto numberA = wholeNumber(tokensA[i]);
        const auto numberB = wholeNumber(tokensB[i]);
        int result = 0;
        if (numberA && numberB) {
            result = *numberA < *numberB ? -1 : (*numberA > *numberB ? 1 : 0);
        } else {
            result = compareText(tokensA[i], tokensB[i]);
        }
        if (result != 0) return result;
    }
    if (tokensA.size() == tokensB.size()) return 0;
    // All shared parts are equal, so the shorter label goes first: "a" before "a1".
    return tokensA.size() < tokensB.size() ? -1 : 1;
}

// Labelled nodes by their labels first, then the rest; ties by normalised display name.
bool byPlaceThenName(const ProjectTreeNode& a, const ProjectTreeNode& b) {
    if (a.slotLabel && b.slotLabel) {
        const int result = naturalCompare(*a.slotLabel, *b.slotLabel);
        // Labels that compare equal, such as "A1" and "a01", go on to the name below, as do two
        // nodes without labels.
        if (result != 0) return result < 0;
    } else if (a.slotLabel.has_value() != b.slotLabel.has_value()) {
        return a.slotLabel.has_value();
    }
    // Equal names give false both ways, so the stable sorts of the callers keep the order in which
    // such nodes came.
    return a.summary.device.displayNameNormalized < b.summary.device.displayNameNormalized;
}

// A missing text counts as empty, so it matches only an empty part.
bool contains(const std::optional<std::string>& text, const std::string& part) {
    return text.value_or(std::string()).find(part) != std::string::npos;
}

// The current memberships of the devices on the walks up from the given ones, as child to its parents, and
// whether each parent has a device row.
struct Edge {
    std::string parent;
    bool parentExists = false;
};
using Edges = std::unordered_map<std::string, std::vector<Edge>>;

// One statement collects the whole way up for all ids. UNION, unlike UNION ALL, drops an id
// already found, which is what ends the recursion on a stored loop. The LEFT JOIN keeps a
// membership whose parent has no device row and reports that in parent_exists.
Edges edgesAbove(AppDatabase& db, const std::vector<std::string>& ids) {
    static constexpr std::string_view head =
        "WITH RECURSIVE up(id) AS (SELECT value FROM json_each(?) UNION SELECT m.parent_device_id FROM up "
        "JOIN "
        "assembly_memberships m ON m.child_device_id = up.id AND ";
    static constexpr std::string_view middle =
        ") SELECT m.child_device_id AS child, m.parent_device_id AS parent, d.id IS NOT NULL AS "
        "parent_exists "
        "FROM assembly_memberships m LEFT JOIN devices d ON d.id = m.parent_device_id WHERE ";
    static constexpr std::string_view tail = " AND m.child_device_id IN (SELECT id FROM up)";
    Edges edges;
    for (const auto& row : db.select(
             sql::joined<head, device_sql::currentM, middle, device_sql::currentM, tail>, {idList(ids)})) {
        // All rows of a child are kept, so that currentEdge can notice more than one.
        edges[row.text("child").value_or("")].push_back(
            Edge{row.text("parent").value_or(""), row.integer("parent_exists").value_or(0) != 0});
    }
    return edges;
}

// The one current membership of the child, as AssemblyQueries::currentMembership reads it.
const Edge* currentEdge(const Edges& edges, const std::string& childId) {
    const auto found = edges.find(childId);
    if (found == edges.end() || found->second.empty()) return nullptr;
    // Thrown only when a walk reaches this child, not while the edges are loaded.
    if (found->second.size() > 1) {
        throw DatabaseError("Запрос вернул больше одной строки: у экземпляра " + childId +
                            " несколько текущих установок");
    }
    // Points into edges, so it is valid only while the map is left unchanged.
    return &found->second.front();
}

// The devices above, nearest first, with no depth limit: ends at the top, at a device already seen or at a
// parent without a device row. A linked device deep under another is then never a root as well.
std::vector<std::string> chainUp(const Edges& edges, const std::string& deviceId) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen{deviceId};
    std::string current = deviceId;
    while (const Edge* edge = currentEdge(edges, current)) {
        // The start device is in seen from the beginning, so with A in B and B in A the walk from
        // A gives only B. A parent without a device row is not added to the result.
        if (!seen.insert(edge->parent).second || !edge->parentExists) break;
        out.push_back(edge->parent);
        current = edge->parent;
    }
    return out;
}

// True only if the walk up comes back to the device itself. With C in A, A in B and B in A, the
// walk from A returns to A and gives true; the walk from C meets A twice but not C and gives
// false. With the limit of 1000 steps a loop of up to 1000 devices is recognised.
bool standsOnLoop(const Edges& edges, const std::string& deviceId) {
    // Bounded like every walk over stored memberships; a chain longer than this is taken as no loop.
    constexpr int kWalkLimit = 1000;
    std::unordered_set<std::string> seen{deviceId};
    std::string current = deviceId;
    for (int step = 0; step < kWalkLimit; ++step) {
        const Edge* edge = currentEdge(edges, current);
        if (!edge) return false;
        current = edge->parent;
        // Has to come before the check of seen: the device is in that set already, so the insert
        // would fail and the answer would be false.
        if (current == deviceId) return true;
        if (!seen.insert(current).second) return false;  // a loop above, not through this device
    }
    return false;
}

// The nodes of the given devices in the given order, slots from the memberships where given; ids without a
// device row are left out. Four reads whatever the number of devices.
std::vector<ProjectTreeNode> nodesOf(AppDatabase& db, const DeviceQueries& devices,
                                     const std::vector<std::string>& ids,
                                     const std::vector<std::optional<std::string>>& slots) {
    // slots must be as long as ids, since a slot is looked up by the position of its id.
    std::vector<ProjectTreeNode> out;
    if (ids.empty()) return out;
    // The select does not promise the order of ids, so the rows are looked up by id and put back
    // in order below.
    std::unordered_map<std::string, Device> rows;
    for (auto& device : db.devices().select(std::string("id") + std::string(inIdList), {idList(ids)})) {
        // Copied out first, because the device itself is moved into the map.
        std::string id = device.id;
        rows.emplace(std::move(id), std::move(device));
    }
    std::vector<Device> found;
    // The index in ids of each found device. With ids X, Y, Z and no row for Y, found holds X and
    // Z and positions holds 0 and 2, so Z still gets slots[2].
    std::vector<size_t> positions;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (const auto row = rows.find(ids[i]); row != rows.end()) {
            found.push_back(row->second);
            positions.push_back(i);
        }
    }
    if (found.empty()) return out;
    // Taken now, since found is moved away before the nodes are built.
    std::vector<std::string> foundIds;
    for (const auto& device : found) foundIds.push_back(device.id);
    // One read finds which of the devices are a parent in a current membership; that sets
    // hasChildren without loading the children.
    static constexpr std::string_view parentsHead =
        "SELECT DISTINCT parent_device_id AS parent FROM assembly_memberships WHERE ";
    static constexpr std::string_view parentsTail = " AND parent_device_id";
    std::unordered_set<std::string> parents;
    for (const auto& row : db.select(sql::joined<parentsHead, sql::currentMembership, parentsTail, inIdList>,
                                     {idList(foundIds)})) {
        parents.insert(row.text("parent").value_or(""));
    }
    // The loop below pairs summary i with positions[i], so it relies on one summary per device in
    // the order of found.
    auto summaries = devices.summariesOf(std::move(found));
    for (size_t i = 0; i < summaries.size(); ++i) {
        ProjectTreeNode entry{std::move(summaries[i]), slots[positions[i]], false};
        // The id is read from the entry because summaries[i] has been moved from.
        entry.hasChildren = parents.count(entry.summary.device.id) != 0;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

// Keeps a pointer to db, which has to outlive this object.
ProjectQueries::ProjectQueries(AppDatabase& db) : db_(&db), assembly_(db), devices_(db) {}

// Both reads of groupsHeld, the projects and the link counts, run within one hold.
std::vector<ProjectGroup> ProjectQueries::groups(std::string_view query, bool archived) {
    return db_->connection().hold([&] { return groupsHeld(query, archived); });
}

// Reads all project rows, archived ones too, and does the sorting into groups and the filtering in
// memory.
std::vector<ProjectGroup> ProjectQueries::groupsHeld(std::string_view query, bool archived) {
    // Normalised because it is searched for in the normalised names and codes. Empty text matches
    // every row.
    const std::string text = normalizeName(query);
    // The lists below are filled in this order and not sorted again, so it is also the order of
    // projects and of orders in the result.
    const auto rows = db_->projects().select({}, {}, "name_normalized ASC, rowid ASC");
    // One grouped read instead of a count per project. A project without active links has no row
    // here, and activeLinkCount gives 0 for it.
    std::unordered_map<std::string, std::int64_t> linkCounts;
    static constexpr std::string_view countsHead =
        "SELECT project_id AS k, count(*) AS n FROM project_device_links WHERE ";
    static constexpr std::string_view countsTail = " GROUP BY project_id";
    for (const auto& row : db_->select(sql::joined<countsHead, sql::activeProjectLink, countsTail>)) {
        linkCounts[row.text("k").value_or("")] = row.integer("n").value_or(0);
    }
    const auto activeLinkCount = [&linkCounts](AppDatabase&, const std::string& projectId) {
        const auto found = linkCounts.find(projectId);
        return found == linkCounts.end() ? std::int64_t{0} : found->second;
    };

    // Needs a pass of its own: in name order an order can come before its project.
    std::unordered_set<std::string> topIds;
    for (const auto& row : rows) {
        if (!row.parentId) topIds.insert(row.id);
    }
    // These lists point into rows, which therefore has to stay alive and unchanged until the end.
    std::vector<const Project*> top;
    std::vector<const Project*> lone;
    std::unordered_map<std::string, std::vector<const Project*>> ordersByParent;
    for (const auto& row : rows) {
        if (!row.parentId) {
            top.push_back(&row);
        } else if (topIds.count(*row.parentId) != 0) {
            ordersByParent[*row.parentId].push_back(&row);
        } else {
            // The parent row is absent or is itself an order.
            lone.push_back(&row);
        }
    }

    const auto matchesMode = [archived](const Project& row) {
        return archived == row.archivedAt.has_value();
    };
    const auto matchesText = [&text](const Project& row) {
        return text.empty() || row.nameNormalized.find(text) != std::string::npos ||
               contains(row.codeNormalized, text);
    };

    std::vector<ProjectGroup> out;
    for (const Project* project : top) {
        const auto& orders = ordersByParent[project->id];
        const bool projectMatchesText = matchesText(*project);
        std::vector<const Project*> kept;
        for (const Project* order : orders) {
            // A project that matches the text brings along all its orders of the wanted mode;
            // otherwise each order has to match by itself.
            if (matchesMode(*order) && (projectMatchesText || matchesText(*order))) kept.push_back(order);
        }
        // One kept order is enough to show the project, even if the project is of the other mode
        // or does not match. With archived set, a live project with one archived order appears as
        // the head of that order.
        if (kept.empty() && !(matchesMode(*project) && projectMatchesText)) continue;
        // Counts all orders of the project, not just the kept ones: with five orders and two kept,
        // the summary says five.
        ProjectGroup group{ProjectSummary{*project, activeLinkCount(*db_, project->id),
                                          static_cast<std::int64_t>(orders.size())},
                           {}};
        for (const Project* order : kept)
            group.orders.push_back(ProjectSummary{*order, activeLinkCount(*db_, order->id), 0});
        out.push_back(std::move(group));
    }
    // Lone orders follow after all the projects, each as a group of its own without orders.
    for (const Project* order : lone) {
        if (!matchesMode(*order) || !matchesText(*order)) continue;
        out.push_back(ProjectGroup{ProjectSummary{*order, activeLinkCount(*db_, order->id), 0}, {}});
    }
    return out;
}

std::vector<ProjectTreeNode> ProjectQueries::roots(const std::string& projectId) {
    return ReadFrame::run(*db_, [&](ReadFrame&) {
        // The list keeps the order of the links and the set answers lookups; a device linked twice
        // is taken once.
        std::vector<std::string> linked;
        std::unordered_set<std::string> linkedSet;
        for (const auto& link : activeLinks(projectId)) {
            if (linkedSet.insert(link.deviceId).second) linked.push_back(link.deviceId);
        }
        if (linked.empty()) return std::vector<ProjectTreeNode>{};

        // One read serves the walks of all linked devices.
        const Edges edges = edgesAbove(*db_, linked);
        std::unordered_map<std::string, std::vector<std::string>> ancestors;
        for (const auto& id : linked) ancestors[id] = chainUp(edges, id);

        std::vector<std::string> shown;
        for (const auto& id : linked) {
            // A linked ancestor hides the device, which is shown under it. A device on a stored loop is
            // never hidden: the linked devices of a loop would otherwise hide each other and none be shown.
            const auto& above = ancestors[id];
            // With P and C linked, C in M and M in P, the chain of C is M, P. P is linked, so C is
            // hidden, although M between them is not linked.
            const bool shownBelow =
                std::any_of(above.begin(), above.end(),
                            [&](const std::string& parent) { return linkedSet.count(parent) != 0; }) &&
                !standsOnLoop(edges, id);
            if (!shownBelow) shown.push_back(id);
        }
        // Roots get no slot label, even those that sit in an assembly, so the sort below goes by
        // name alone.
        auto out = nodesOf(*db_, devices_, shown, std::vector<std::optional<std::string>>(shown.size()));
        std::stable_sort(out.begin(), out.end(), byPlaceThenName);
        return out;
    });
}

std::vector<ProjectTreeNode> ProjectQueries::children(const std::string& deviceId) {
    return ReadFrame::run(*db_, [&](ReadFrame&) {
        std::vector<std::string> ids;
        std::vector<std::optional<std::string>> slots;
        for (const auto& membership : assembly_.membershipsOfParent(deviceId)) {
            if (!sql::isCurrentMembership(membership)) continue;
            // Ids and slots are filled together, because nodesOf matches them by index.
            ids.push_back(membership.childDeviceId);
            slots.push_back(membership.slotLabel);
        }
        auto out = nodesOf(*db_, devices_, ids, slots);
        std::stable_sort(out.begin(), out.end(), byPlaceThenName);
        return out;
    });
}

// Results come nearest first: the projects of the device itself, then those of each parent up the
// chain. A project linked at two levels is listed twice. An unknown device gives an empty list.
std::vector<ProjectReach> ProjectQueries::reachOf(const std::string& deviceId) {
    std::vector<ProjectReach> out;
    auto device = assembly_.device(deviceId);
    if (!device) return out;
    std::vector<std::string> chain{device->id};
    for (const auto& parent : assembly_.parentChainNow(deviceId)) chain.push_back(parent.id);
    for (const auto& member : chain) {
        for (const auto& link : db_->projectDeviceLinks().select(
                 sql::joined<ofDevice, sql::activeProjectLink>, params(member))) {
            auto project = byId(link.projectId);
            if (!project) continue;
            // Read before the project is moved into the result.
            auto parent = parentOf(*project);
            out.push_back(ProjectReach{std::move(*project), std::move(parent)});
        }
    }
    return out;
}

std::optional<Project> ProjectQueries::byId(const std::string& projectId) {
    return db_->projects().selectOne("id = ?", params(projectId));
}

// None both for a top-level project and for a parent id without a row.
std::optional<Project> ProjectQueries::parentOf(const Project& project) {
    if (!project.parentId) return std::nullopt;
    return byId(*project.parentId);
}

std::vector<ProjectDeviceLink> ProjectQueries::activeLinks(const std::string& projectId) {
    return db_->projectDeviceLinks().select(sql::joined<ofProject, sql::activeProjectLink>,
                                            params(projectId));
}

// Leaves out archived orders, whereas the condition in hasAnyOrder covers them too.
std::vector<Project> ProjectQueries::ordersOf(const std::string& projectId) {
    return db_->projects().select("parent_id = ? AND archived_at IS NULL", params(projectId),
                                  "name_normalized ASC, rowid ASC");
}

bool ProjectQueries::hasAnyOrder(const std::string& projectId) {
    return db_->projects().selectOne("parent_id = ?", params(projectId)).has_value();
}

// The two cases need separate conditions: in SQL a comparison of id with NULL is not true for any
// row, so binding a missing id would give an empty list.
std::vector<Project> ProjectQueries::topProjects(const std::optional<std::string>& leaveOut) {
    if (leaveOut) {
        return db_->projects().select("parent_id IS NULL AND archived_at IS NULL AND id <> ?",
                                      params(*leaveOut), "name_normalized ASC, rowid ASC");
    }
    return db_->projects().select("parent_id IS NULL AND archived_at IS NULL", {},
                                  "name_normalized ASC, rowid ASC");
}

std::vector<DeviceSummary> ProjectQueries::candidates(const std::string& projectId, std::string_view query) {
    return devices_.searchUnlinked(query, std::int64_t{candidateLimit}, projectId);
}

}  // namespace norvane
