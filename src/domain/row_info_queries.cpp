/*
 * Answers, for a batch of devices, what a list row shows beside the device itself: the path of
 * project and enclosing devices, the last event, the number of devices directly inside and whether
 * something is still pending. Each helper reads one kind of fact for a whole list of ids and
 * returns it keyed by id; the load at the end joins these maps in memory, so the number of queries
 * does not grow with the number of rows. The parent walk has to come first, because names and
 * project links are needed for the ancestors it finds as well.
 */
#include "domain/row_info_queries.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/json.h"
#include "common/sql_text.h"
#include "data/app_database.h"
#include "data/outbox_vocabulary.h"

namespace norvane {

namespace {

// Bounds both the queries of the parent walk and the length of a path, so deep nesting cannot run
// on.
constexpr size_t maxLevels = 12;
// Shared by the parent walk and the inside count, so that both agree on which memberships hold
// now.
constexpr const char* currentMembership = "is_verified = 1 AND removed_at IS NULL AND is_removed = 0";

using IdMap = std::unordered_map<std::string, std::string>;

struct LastEvent {
    std::string type;
    Instant at;
};

// The ids as the text inside "IN (" and ")".
std::string sqlList(const std::vector<std::string>& ids) {
    // The ids become part of the statement text instead of bound parameters, so each one has to
    // pass through sqlLiteral.
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ", ";
        out += sqlLiteral(id);
    }
    return out;
}

// Child to the device it currently stands in, walked up at most twelve levels; the first row read wins.
IdMap parentsOf(AppDatabase& db, const std::vector<std::string>& ids) {
    IdMap parents;
    // Ids already put to the database. With a in b and b in a, the first level asks a and finds b,
    // the second asks b and finds a again, and the walk ends with nothing left to ask.
    std::unordered_set<std::string> asked;
    std::vector<std::string> frontier;
    for (const auto& id : ids) {
        if (asked.insert(id).second) frontier.push_back(id);
    }
    for (size_t level = 0; level < maxLevels && !frontier.empty(); ++level) {
        std::vector<std::string> next;
        // One query per level for the whole frontier, however many devices share it.
        for (const auto& row : db.select("SELECT child_device_id AS child, parent_device_id AS parent FROM "
                                         "assembly_memberships WHERE " +
                                         std::string(currentMembership) + " AND child_device_id IN (" +
                                         sqlList(frontier) + ")")) {
            const std::string child = row.text("child").value_or("");
            const std::string parent = row.text("parent").value_or("");
            // A second membership of the same child is dropped together with its parent, so no
            // branch is followed that the map does not hold.
            if (!parents.emplace(child, parent).second) continue;
            if (asked.insert(parent).second) next.push_back(parent);
        }
        frontier = std::move(next);
    }
    return parents;
}

IdMap namesOf(AppDatabase& db, const std::vector<std::string>& ids) {
    IdMap names;
    for (const auto& row :
         db.select("SELECT id, display_name FROM devices WHERE id IN (" + sqlList(ids) + ")")) {
        // An id without a device row gets no entry here, which the path later shows as a question
        // mark; a null name becomes an empty string.
        names[row.text("id").value_or("")] = row.text("display_name").value_or("");
    }
    return names;
}

// Device to the project of its latest-created active link.
IdMap projectLinksOf(AppDatabase& db, const std::vector<std::string>& ids) {
    IdMap links;
    for (const auto& row :
         db.select("SELECT device_id, project_id FROM project_device_links WHERE linked_to IS NULL "
                   "AND device_id IN (" +
                   sqlList(ids) + ") ORDER BY created_at")) {
        // Rows come oldest first and each overwrites the one before, so the link created last
        // remains.
        links[row.text("device_id").value_or("")] = row.text("project_id").value_or("");
    }
    return links;
}

// The projects and the parents of those that are orders, archived rows included.
std::unordered_map<std::string, Project> projectsOf(AppDatabase& db, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, Project> projects;
    if (ids.empty()) return projects;
    const std::unordered_set<std::string> given(ids.begin(), ids.end());
    std::vector<std::string> parentIds;
    for (auto& project : db.projects().select("id IN (" + sqlList(ids) + ")")) {
        // Only parents not asked for already are collected, each once. This has to happen before
        // the project is moved into the map below.
        if (project.parentId && given.count(*project.parentId) == 0 &&
            std::find(parentIds.begin(), parentIds.end(), *project.parentId) == parentIds.end()) {
            parentIds.push_back(*project.parentId);
        }
        projects.emplace(project.id, std::move(project));
    }
    if (!parentIds.empty()) {
        // One level up is enough: a path names a project and its direct parent, nothing higher.
        for (auto& project : db.projects().select("id IN (" + sqlList(parentIds) + ")")) {
            projects.emplace(project.id, std::move(project));
        }
    }
    return projects;
}

std::unordered_map<std::string, LastEvent> lastEventsOf(AppDatabase& db,
                                                        const std::vector<std::string>& ids) {
    std::unordered_map<std::string, LastEvent> events;
    for (const auto& row :
         db.select("SELECT device_id, event_type, occurred_at FROM device_events WHERE device_id IN (" +
                   sqlList(ids) +
                   ") AND occurred_at IS NOT NULL AND event_type <> 'correction' ORDER BY "
                   "occurred_at DESC, recorded_at DESC, id DESC")) {
        // Rows come newest first and emplace keeps the first per device, the reverse of the
        // overwriting used for project links. Equal times are settled by recorded_at, then id. A
        // device with only corrections or undated events gets no entry.
        events.emplace(row.text("device_id").value_or(""),
                       LastEvent{row.text("event_type").value_or(""),
                                 fromUnixSeconds(row.integer("occurred_at").value_or(0))});
    }
    return events;
}

std::unordered_map<std::string, std::int64_t> insideCountsOf(AppDatabase& db,
                                                             const std::vector<std::string>& ids) {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& row :
         db.select("SELECT parent_device_id AS parent, count(*) AS n FROM assembly_memberships WHERE " +
                   std::string(currentMembership) + " AND parent_device_id IN (" + sqlList(ids) +
                   ") GROUP BY parent_device_id")) {
        // Direct children only; a device with none yields no group and so no entry.
        counts[row.text("parent").value_or("")] = row.integer("n").value_or(0);
    }
    return counts;
}

// Every status but confirmed counts; a row whose entity_ids is not JSON is skipped.
std::unordered_set<std::string> pendingIdsOf(AppDatabase& db) {
    std::unordered_set<std::string> ids;
    // Not narrowed to the devices asked for: the ids are packed in JSON, so all unconfirmed rows
    // are read and load looks its devices up in the set.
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

std::map<std::string, RowInfo> RowInfoQueries::load(const std::vector<std::string>& deviceIds) {
    std::map<std::string, RowInfo> out;
    if (deviceIds.empty()) return out;

    const IdMap parents = parentsOf(*db_, deviceIds);
    std::vector<std::string> known;
    std::unordered_set<std::string> knownSet;
    for (const auto& id : deviceIds) {
        if (knownSet.insert(id).second) known.push_back(id);
    }
    // Adding the parents alone covers the whole walk, since each child in the map is either a
    // given device or itself the parent of another.
    for (const auto& [child, parent] : parents) {
        if (knownSet.insert(parent).second) known.push_back(parent);
    }

    const IdMap names = namesOf(*db_, known);
    const IdMap links = projectLinksOf(*db_, known);
    std::vector<std::string> projectIds;
    std::unordered_set<std::string> projectSet;
    for (const auto& [device, project] : links) {
        if (projectSet.insert(project).second) projectIds.push_back(project);
    }
    const auto projects = projectsOf(*db_, projectIds);
    // Events, unlike names and links, are wanted only for the rows themselves, not for their
    // ancestors.
    const auto events = lastEventsOf(*db_, deviceIds);
    const auto inside = insideCountsOf(*db_, deviceIds);
    const auto pending = pendingIdsOf(*db_);

    for (const auto& id : deviceIds) {
        // The device itself counts as seen, so a loop back to it ends the chain before its own name.
        std::vector<std::string> chain;
        std::unordered_set<std::string> seen{id};
        // The length check matters although the walk is bounded too: when the batch also holds an
        // ancestor, the map reaches further up than twelve levels from this device.
        for (auto parent = parents.find(id); parent != parents.end() && chain.size() < maxLevels;
             parent = parents.find(parent->second)) {
            if (!seen.insert(parent->second).second) break;
            chain.push_back(parent->second);
        }

        std::vector<std::string> parts;
        const Project* project = nullptr;
        // The nearest link wins: the device's own first, then its ancestors outwards. A link whose
        // project row is not found still ends the search, leaving the path without a project.
        for (size_t i = 0; i <= chain.size() && !project; ++i) {
            const std::string& member = i == 0 ? id : chain[i - 1];
            if (const auto link = links.find(member); link != links.end()) {
                if (const auto found = projects.find(link->second); found != projects.end())
                    project = &found->second;
                break;
            }
        }
        if (project) {
            if (project->parentId) {
                if (const auto parent = projects.find(*project->parentId); parent != projects.end()) {
                    parts.push_back(parent->second.name);
                }
            }
            parts.push_back(project->name);
        }
        // The chain runs from the nearest parent outwards, so it is reversed. A device in B, B in
        // C, with C linked to order O of project P, gives "P › O › C › B"; the device's own name
        // is not part of it.
        for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
            const auto name = names.find(*member);
            parts.push_back(name == names.end() ? "?" : name->second);
        }

        RowInfo info;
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
        // Every id asked for gets an entry, even one with no facts found; a repeated id is worked
        // out again and lands in the same entry.
        out[id] = std::move(info);
    }
    return out;
}

}  // namespace norvane
