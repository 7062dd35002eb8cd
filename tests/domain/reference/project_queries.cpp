/*
 * Answers four project questions straight from the database: which projects match a text, which
 * devices stand at the top of a project, which stand inside a device, and which could still be
 * linked. Both tree calls build their entries through node() and share one order, labelled places
 * first. roots() walks memberships upward with chainUp() to find devices already shown under a
 * linked ancestor, and standsOnLoop() covers stored memberships that form a circle. The methods
 * store no results in the object.
 */
#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"
#include "domain/reference/read_models.h"

namespace norvane::reference {

namespace {

// Caps what candidates() returns, and also sizes its search so that dropping linked devices does
// not shorten the list.
constexpr size_t candidateLimit = 30;

// Ends in AND because a rule from sql_rules.h is appended to it. The parent id is the one value
// bound.
constexpr std::string_view hasChildrenHead =
    "SELECT 1 FROM assembly_memberships WHERE parent_device_id = ? AND ";
constexpr std::string_view limitOne = " LIMIT 1";
constexpr std::string_view ofDevice = "device_id = ? AND ";
constexpr std::string_view ofProject = "project_id = ? AND ";

// Looks at single bytes, so UTF-8 letters and the digits of other scripts count as text, not as
// numbers.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of ASCII digits and runs of anything else.
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        const bool digits = isAsciiDigit(text[start]);
        // Starting one past the first byte gives every run at least one byte, so the loop always
        // advances. "room12b" gives "room", "12" and "b".
        size_t end = start + 1;
        while (end < text.size() && isAsciiDigit(text[end]) == digits) ++end;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Gives nullopt for a run of text and for digits too large for 64 bits, which naturalCompare()
// then compares as text. from_chars would take a leading minus; the check of the first character
// rules that out.
std::optional<std::int64_t> wholeNumber(std::string_view token) {
    if (token.empty() || !isAsciiDigit(token.front())) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// Characters compare as unsigned bytes, so UTF-8 text sorts by code point.
int compareText(std::string_view a, std::string_view b) {
    const int result = a.compare(b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Ignores case and compares digit runs by value: "A2" comes before "a10" because 2 < 10, while
// "a02" and "A2" are equal. If only one side has a number at some position, both runs there are
// compared as text.
int naturalCompare(std::string_view a, std::string_view b) {
    // The tokens are views into these two strings, so both must live until the comparison ends.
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
    // All shared tokens are equal here, so the shorter list goes first: "a" before "a1".
    if (tokensA.size() == tokensB.size()) return 0;
    return tokensA.size() < tokensB.size() ? -1 : 1;
}

// Labelled nodes by their labels first, then the rest; ties by normalised display name.
bool byPlaceThenName(const ProjectTreeNode& a, const ProjectTreeNode& b) {
    // Equal labels fall through to the name, as do two nodes without labels. Exactly one label
    // decides at once, which keeps the ordering consistent for the sort.
    if (a.slotLabel && b.slotLabel) {
        const int result = naturalCompare(*a.slotLabel, *b.slotLabel);
        if (result != 0) return result < 0;
    } else if (a.slotLabel.has_value() != b.slotLabel.has_value()) {
        return a.slotLabel.has_value();
    }
    return a.summary.device.displayNameNormalized < b.summary.device.displayNameNormalized;
}

// Null reads as empty text and cannot contain a non-empty part. An empty part would match even
// null, so groups() tests for empty text before calling this.
bool contains(const std::optional<std::string>& text, const std::string& part) {
    return text.value_or(std::string()).find(part) != std::string::npos;
}

// Counts link rows, not distinct devices: a device with two active links to the project would
// count twice here, while roots() lists it once.
std::int64_t activeLinkCount(AppDatabase& db, const std::string& projectId) {
    static constexpr std::string_view head =
        "SELECT count(*) AS n FROM project_device_links WHERE project_id = ? AND ";
    const auto row = db.selectFirst(sql::joined<head, sql::activeProjectLink>, params(projectId));
    return row ? row->integer("n").value_or(0) : 0;
}

// The devices above, nearest first, with no depth limit: ends at the top, at a device already seen or at a
// parent without a device row.
std::vector<std::string> chainUp(const AssemblyQueries& assembly, const std::string& deviceId) {
    std::vector<std::string> out;
    // Seeded with the starting device, so a loop ends before the device is listed as its own
    // ancestor.
    std::unordered_set<std::string> seen{deviceId};
    std::string current = deviceId;
    while (true) {
        const auto membership = assembly.currentMembership(current);
        if (!membership) break;
        const std::string parentId = membership->parentDeviceId;
        if (!seen.insert(parentId).second) break;
        if (!assembly.device(parentId)) break;
        out.push_back(parentId);
        current = parentId;
    }
    return out;
}

// With A in B, B in A and C in A, the walk from A reaches A again and gives true. From C it goes
// A, B, A and gives false, because C only hangs below the loop.
bool standsOnLoop(const AssemblyQueries& assembly, const std::string& deviceId) {
    // Bounded like every walk over stored memberships; a chain longer than this is taken as no loop.
    constexpr int kWalkLimit = 1000;
    std::unordered_set<std::string> seen{deviceId};
    std::string current = deviceId;
    for (int step = 0; step < kWalkLimit; ++step) {
        const auto membership = assembly.currentMembership(current);
        if (!membership) return false;
        current = membership->parentDeviceId;
        if (current == deviceId) return true;
        if (!seen.insert(current).second) return false;  // a loop above, not through this device
    }
    return false;
}

// Gives nullopt when the device row is missing, and both callers then skip the entry. Only
// children() passes a membership, so entries from roots() carry no label and sort by name alone.
std::optional<ProjectTreeNode> node(AppDatabase& db, const AssemblyQueries& assembly,
                                    const DeviceQueries& devices, const std::string& deviceId,
                                    const std::optional<AssemblyMembership>& membership) {
    auto device = assembly.device(deviceId);
    if (!device) return std::nullopt;
    ProjectTreeNode entry{devices.summaryOf(*device), std::nullopt, false};
    // One matching row is enough to know that there are children, hence the limit instead of a
    // count.
    entry.hasChildren =
        db.selectFirst(sql::joined<hasChildrenHead, sql::currentMembership, limitOne>, params(deviceId))
            .has_value();
    if (membership) entry.slotLabel = membership->slotLabel;
    return entry;
}

}  // namespace

std::vector<ProjectGroup> ProjectQueries::groups(std::string_view query, bool archived) {
    const std::string text = normalizeName(query);
    const auto rows = db_->projects().select({}, {}, "name_normalized ASC, rowid ASC");

    // Needs its own pass: rows come sorted by name, so an order can be read before the project it
    // belongs to.
    std::unordered_set<std::string> topIds;
    for (const auto& row : rows) {
        if (!row.parentId) topIds.insert(row.id);
    }
    // These lists point into rows, which must stay unchanged while they are used. They also
    // inherit its name order, so no later sort is needed.
    std::vector<const Project*> top;
    std::vector<const Project*> lone;
    std::unordered_map<std::string, std::vector<const Project*>> ordersByParent;
    for (const auto& row : rows) {
        if (!row.parentId) {
            top.push_back(&row);
        } else if (topIds.count(*row.parentId) != 0) {
            ordersByParent[*row.parentId].push_back(&row);
        } else {
            // The parent is either absent or has a parent itself. Such an order becomes a group of
            // its own after all the top projects.
            lone.push_back(&row);
        }
    }

    // The mode is exclusive: archived shows only archived rows, not archived rows in addition to
    // the others.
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
            // A project that matches the text brings along all its orders of the right mode;
            // otherwise each order must match by itself.
            if (matchesMode(*order) && (projectMatchesText || matchesText(*order))) kept.push_back(order);
        }
        // A kept order holds its project in the list even when the project fails the filter, for
        // example an archived project above an active order.
        if (kept.empty() && !(matchesMode(*project) && projectMatchesText)) continue;
        // The order count is taken before filtering. With three orders, one of them archived, the
        // active view says 3 and lists at most two.
        ProjectGroup group{ProjectSummary{*project, activeLinkCount(*db_, project->id),
                                          static_cast<std::int64_t>(orders.size())},
                           {}};
        for (const Project* order : kept)
            group.orders.push_back(ProjectSummary{*order, activeLinkCount(*db_, order->id), 0});
        out.push_back(std::move(group));
    }
    for (const Project* order : lone) {
        if (!matchesMode(*order) || !matchesText(*order)) continue;
        out.push_back(ProjectGroup{ProjectSummary{*order, activeLinkCount(*db_, order->id), 0}, {}});
    }
    return out;
}

std::vector<ProjectTreeNode> ProjectQueries::roots(const std::string& projectId) {
    std::vector<std::string> linked;
    std::unordered_set<std::string> linkedSet;
    for (const auto& link : db_->projectDeviceLinks().select(sql::joined<ofProject, sql::activeProjectLink>,
                                                             params(projectId))) {
        if (linkedSet.insert(link.deviceId).second) linked.push_back(link.deviceId);
    }

    // With C in B and B in A, and only A and C linked, the set for C is {B, A}. A is linked, so C
    // is left out although its direct parent B is not.
    std::unordered_map<std::string, std::unordered_set<std::string>> ancestors;
    for (const auto& id : linked) {
        auto& set = ancestors[id];
        for (const auto& parent : chainUp(assembly_, id)) set.insert(parent);
    }

    std::vector<ProjectTreeNode> out;
    for (const auto& id : linked) {
        // A linked ancestor hides the device, which is shown under it. A device on a stored loop is never
        // hidden: the linked devices of a loop would otherwise hide each other and none would be shown.
        const bool shownBelow =
            std::any_of(ancestors[id].begin(), ancestors[id].end(),
                        [&](const std::string& above) { return linkedSet.count(above) != 0; }) &&
            !standsOnLoop(assembly_, id);
        if (shownBelow) continue;
        if (auto entry = node(*db_, assembly_, devices_, id, std::nullopt)) out.push_back(std::move(*entry));
    }
    std::stable_sort(out.begin(), out.end(), byPlaceThenName);
    return out;
}

std::vector<ProjectTreeNode> ProjectQueries::children(const std::string& deviceId) {
    std::vector<ProjectTreeNode> out;
    for (const auto& membership : assembly_.membershipsOfParent(deviceId)) {
        // Ended memberships are dropped here, before node() is called, since node() does not check
        // the membership it is given.
        if (!sql::isCurrentMembership(membership)) continue;
        if (auto entry = node(*db_, assembly_, devices_, membership.childDeviceId, membership))
            out.push_back(std::move(*entry));
    }
    std::stable_sort(out.begin(), out.end(), byPlaceThenName);
    return out;
}

std::vector<DeviceSummary> ProjectQueries::candidates(const std::string& projectId, std::string_view query) {
    std::unordered_set<std::string> linked;
    for (const auto& link :
         db_->projectDeviceLinks().select(sql::joined<ofProject, sql::activeProjectLink>, params(projectId)))
        linked.insert(link.deviceId);
    std::vector<DeviceSummary> out;
    // Asks for enough rows to survive the filter: with 5 devices linked it asks for 35, and if
    // each device comes back once, at most 5 are dropped and 30 remain.
    for (auto& summary : devices_.search(query, static_cast<std::int64_t>(linked.size() + candidateLimit))) {
        if (linked.count(summary.device.id) != 0) continue;
        out.push_back(std::move(summary));
        if (out.size() == candidateLimit) break;
    }
    return out;
}

}  // namespace norvane::reference
