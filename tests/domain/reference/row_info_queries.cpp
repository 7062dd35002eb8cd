/*
 * Collects the path, latest event, inside count and pending flag for a page of devices with
 * batched queries, then puts each row together in memory. The order of the steps in loadRowInfo()
 * matters: parents come first because names and links are needed for the ancestors too, and links
 * come before projects because they supply the project ids. The helpers return maps or sets keyed
 * by id, where a missing key means that the fact does not exist. Ancestors serve only to build
 * paths and get no row of their own unless they were asked for.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/json.h"
#include "data/app_database.h"
#include "data/sql_rules.h"
#include "domain/pending_queries.h"
#include "domain/reference/read_models.h"
#include "records/outbox_vocabulary.h"

namespace norvane::reference {

namespace {

// Limits both the rounds of parent queries and the length of a path, so the two stay in step:
// twelve rounds from a device load exactly the twelve devices a path may hold.
constexpr size_t maxLevels = 12;

using IdMap = std::unordered_map<std::string, std::string>;

struct LastEvent {
    std::string type;
    Instant at;
};

constexpr std::string_view parentsHead =
    "SELECT child_device_id AS child, parent_device_id AS parent FROM assembly_memberships WHERE ";
constexpr std::string_view parentsTail = " AND child_device_id";
// The whole id list is bound as one value made by idList(), so the statement text stays the same
// for a page of any size.
constexpr std::string_view parentsSql =
    sql::joined<parentsHead, sql::currentMembership, parentsTail, inIdList>;

constexpr std::string_view namesHead = "SELECT id, display_name FROM devices WHERE id";
constexpr std::string_view namesSql = sql::joined<namesHead, inIdList>;

constexpr std::string_view linksHead = "SELECT device_id, project_id FROM project_device_links WHERE ";
constexpr std::string_view linksMiddle = " AND device_id";
// Ascending on purpose: projectLinksOf() overwrites as it reads, so the last row, the newest link,
// is the one that stays.
constexpr std::string_view linksTail = " ORDER BY created_at";
constexpr std::string_view linksSql =
    sql::joined<linksHead, sql::activeProjectLink, linksMiddle, inIdList, linksTail>;

constexpr std::string_view projectsWhereHead = "id";
constexpr std::string_view projectsWhere = sql::joined<projectsWhereHead, inIdList>;

constexpr std::string_view eventsHead =
    "SELECT device_id, event_type, occurred_at FROM device_events WHERE device_id";
constexpr std::string_view orderBy = " ORDER BY ";
// The order rule has to put the wanted event first for each device, because lastEventsOf() keeps
// the first row it meets.
constexpr std::string_view eventsSql =
    sql::joined<eventsHead, inIdList, sql::kAnd, sql::latestEventCandidate, orderBy, sql::latestEventOrder>;

constexpr std::string_view insideHead =
    "SELECT parent_device_id AS parent, count(*) AS n FROM assembly_memberships WHERE ";
constexpr std::string_view insideMiddle = " AND parent_device_id";
constexpr std::string_view insideTail = " GROUP BY parent_device_id";
constexpr std::string_view insideSql =
    sql::joined<insideHead, sql::currentMembership, insideMiddle, inIdList, insideTail>;

// Child to the device it currently stands in, walked up at most twelve levels; the first row read wins.
IdMap parentsOf(AppDatabase& db, const std::vector<std::string>& ids) {
    // Climbs one level per query for the whole page. With C in B, B in A and a page of C and B,
    // the first round asks for both and finds B and A; B was already asked, so the second round
    // asks only for A.
    IdMap parents;
    std::unordered_set<std::string> asked;
    std::vector<std::string> frontier;
    for (const auto& id : ids) {
        if (asked.insert(id).second) frontier.push_back(id);
    }
    for (size_t level = 0; level < maxLevels && !frontier.empty(); ++level) {
        std::vector<std::string> next;
        for (const auto& row : db.select(parentsSql, {idList(frontier)})) {
            const std::string child = row.text("child").value_or("");
            const std::string parent = row.text("parent").value_or("");
            // A second current row for the same child is ignored together with its parent, so
            // every device has one way up.
            if (!parents.emplace(child, parent).second) continue;
            // Without this check a loop of memberships would be asked again in every round up to
            // the limit.
            if (asked.insert(parent).second) next.push_back(parent);
        }
        frontier = std::move(next);
    }
    return parents;
}

IdMap namesOf(AppDatabase& db, const std::vector<std::string>& ids) {
    // Ids without a device row get no entry, which loadRowInfo() shows as "?" in a path.
    IdMap names;
    for (const auto& row : db.select(namesSql, {idList(ids)})) {
        names[row.text("id").value_or("")] = row.text("display_name").value_or("");
    }
    return names;
}

// Device to the project of its latest-created active link.
IdMap projectLinksOf(AppDatabase& db, const std::vector<std::string>& ids) {
    IdMap links;
    for (const auto& row : db.select(linksSql, {idList(ids)})) {
        links[row.text("device_id").value_or("")] = row.text("project_id").value_or("");
    }
    return links;
}

// The projects and the parents of those that are orders, archived rows included.
std::unordered_map<std::string, Project> projectsOf(AppDatabase& db, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, Project> projects;
    if (ids.empty()) return projects;
    // Parents that are already in the list arrive with the first query and need no second one.
    const std::unordered_set<std::string> given(ids.begin(), ids.end());
    std::vector<std::string> parentIds;
    for (auto& project : db.projects().select(projectsWhere, {idList(ids)})) {
        if (project.parentId && given.count(*project.parentId) == 0 &&
            std::find(parentIds.begin(), parentIds.end(), *project.parentId) == parentIds.end()) {
            parentIds.push_back(*project.parentId);
        }
        // The parent id has to be read before this line, since the row is moved away here. The key
        // is still copied in time, because a pair builds its first member before its second.
        projects.emplace(project.id, std::move(project));
    }
    // Goes up one step only. A parent's own parent is not fetched, and the path has no use for it.
    if (!parentIds.empty()) {
        for (auto& project : db.projects().select(projectsWhere, {idList(parentIds)})) {
            projects.emplace(project.id, std::move(project));
        }
    }
    return projects;
}

std::unordered_map<std::string, LastEvent> lastEventsOf(AppDatabase& db,
                                                        const std::vector<std::string>& ids) {
    std::unordered_map<std::string, LastEvent> events;
    for (const auto& row : db.select(eventsSql, {idList(ids)})) {
        // emplace leaves an existing entry alone, so later rows of the same device change nothing.
        events.emplace(row.text("device_id").value_or(""),
                       LastEvent{row.text("event_type").value_or(""),
                                 fromUnixSeconds(row.integer("occurred_at").value_or(0))});
    }
    return events;
}

std::unordered_map<std::string, std::int64_t> insideCountsOf(AppDatabase& db,
                                                             const std::vector<std::string>& ids) {
    // Grouping yields no row for a device with nothing inside, so such a device is missing here
    // rather than stored as zero.
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row : db.select(insideSql, {idList(ids)})) {
        counts[row.text("parent").value_or("")] = row.integer("n").value_or(0);
    }
    return counts;
}

// Every status but confirmed counts; a row whose entity_ids is not JSON is skipped.
std::unordered_set<std::string> pendingIdsOf(AppDatabase& db) {
    // Reads the outbox for all devices, not just the page. Elements that are not strings are
    // skipped one by one, so [1, null, "x"] still gives "x".
    std::unordered_set<std::string> ids;
    for (const auto& row : db.select("SELECT entity_ids FROM sync_outbox WHERE status <> ?",
                                     params(codeOf(OutboxStatus::confirmed)))) {
        const auto parsed = parseJson(row.text("entity_ids").value_or(""));
        if (!parsed || !parsed->is_array()) continue;
        for (const auto& element : *parsed) {
            if (element.is_string()) ids.insert(element.get<std::string>());
        }
    }
    return ids;
}

}  // namespace

std::map<std::string, RowInfo> loadRowInfo(AppDatabase& db, const std::vector<std::string>& deviceIds) {
    AppDatabase* db_ = &db;
    std::map<std::string, RowInfo> out;
    // Leaves before the first query, so an empty page costs no database work.
    if (deviceIds.empty()) return out;

    const IdMap parents = parentsOf(*db_, deviceIds);
    std::vector<std::string> known;
    std::unordered_set<std::string> knownSet;
    for (const auto& id : deviceIds) {
        if (knownSet.insert(id).second) known.push_back(id);
    }
    // Adding the parents alone is enough: each child in the map is either on the page or was
    // itself found as a parent.
    for (const auto& [child, parent] : parents) {
        if (knownSet.insert(parent).second) known.push_back(parent);
    }

    const IdMap names = namesOf(*db_, known);
    // Links of ancestors are needed as well, because a device without a link takes the project of
    // the nearest device above that has one.
    const IdMap links = projectLinksOf(*db_, known);
    std::vector<std::string> projectIds;
    std::unordered_set<std::string> projectSet;
    for (const auto& [device, project] : links) {
        if (projectSet.insert(project).second) projectIds.push_back(project);
    }
    const auto projects = projectsOf(*db_, projectIds);
    const auto events = lastEventsOf(*db_, deviceIds);
    const auto inside = insideCountsOf(*db_, deviceIds);
    const auto pending = pendingIdsOf(*db_);

    for (const auto& id : deviceIds) {
        // The device itself counts as seen, so a loop back to it ends the chain before its own name.
        std::vector<std::string> chain;
        std::unordered_set<std::string> seen{id};
        // Gives the devices above, nearest first. With P in Q and Q in P, the chain of P is just
        // Q: the next step leads back to P, which is already seen.
        for (auto parent = parents.find(id); parent != parents.end() && chain.size() < maxLevels;
             parent = parents.find(parent->second)) {
            if (!seen.insert(parent->second).second) break;
            chain.push_back(parent->second);
        }

        std::vector<std::string> parts;
        const Project* project = nullptr;
        // Index 0 is the device itself, then the chain from the nearest up, so a device's own link
        // beats any link above it.
        for (size_t i = 0; i <= chain.size() && !project; ++i) {
            const std::string& member = i == 0 ? id : chain[i - 1];
            if (const auto link = links.find(member); link != links.end()) {
                if (const auto found = projects.find(link->second); found != projects.end())
                    project = &found->second;
                // The search ends at the first linked device even if its project was not loaded; a
                // link further up is not tried instead.
                break;
            }
        }
        if (project) {
            // An order is preceded by the project it belongs to, as in "Project › Order".
            if (project->parentId) {
                if (const auto parent = projects.find(*project->parentId); parent != projects.end()) {
                    parts.push_back(parent->second.name);
                }
            }
            parts.push_back(project->name);
        }
        // Reversed so that the path reads from the outermost device inward. The whole chain is
        // listed, even devices above the one whose link gave the project, and the device's own
        // name is left out.
        for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
            const auto name = names.find(*member);
            parts.push_back(name == names.end() ? "?" : name->second);
        }

        RowInfo info;
        // With neither a project nor a device above, the path stays unset instead of becoming an
        // empty string.
        if (!parts.empty()) {
            std::string path = parts.front();
            for (size_t i = 1; i < parts.size(); ++i) path += " › " + parts[i];
            info.path = std::move(path);
        }
        if (const auto event = events.find(id); event != events.end()) {
            info.lastEventType = event->second.type;
            info.lastEventAt = event->second.at;
        }
        if (const auto count = inside.find(id); count != inside.end()) info.insideCount = count->second;
        info.pending = pending.count(id) != 0;
        // An id given twice is built twice with the same content and takes one place in the
        // result.
        out[id] = std::move(info);
    }
    return out;
}

// This total comes from PendingQueries, not from the size of pendingIdsOf(), which gathers
// distinct entity ids rather than outbox rows.
std::size_t pendingCount(AppDatabase& db) { return PendingQueries(db).load().total(); }

}  // namespace norvane::reference
