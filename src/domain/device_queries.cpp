/*
 * Finds devices by text and filter and returns them with their type names and codes. Each search
 * goes through the same steps inside one ReadFrame: filterPart prepares the derived tables and
 * builds the conditions, fromIndex tries to answer from memory, and otherwise searchConditions and
 * pageOf do the work in SQL. withCodes then turns the page of devices into summaries. Condition
 * texts and bound values travel together in Conditions and must stay in the same order, since the
 * placeholders are positional. The archive condition has to come first in that list, because
 * fromIndex relies on its place.
 */
#include "domain/device_queries.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/read_frame.h"
#include "data/sql_rules.h"
#include "domain/assembly_queries.h"
#include "domain/device_search_sql.h"

namespace norvane {

namespace device_sql {

namespace {

// These heads end in an open WHERE and are completed by the shared current-membership rule, so the
// filters and the other queries agree on what counts as installed now.
constexpr std::string_view currentChildrenHead = "SELECT child_device_id FROM assembly_memberships WHERE ";
constexpr std::string_view currentParentsHead = "SELECT parent_device_id FROM assembly_memberships WHERE ";
constexpr std::string_view currentChildren = sql::joined<currentChildrenHead, sql::currentMembership>;
constexpr std::string_view currentParents = sql::joined<currentParentsHead, sql::currentMembership>;

// The walk starts from the node itself, so the picked device is among the results. UNION rather
// than UNION ALL drops ids already reached, which is what ends the recursion when the stored
// memberships form a loop.
constexpr std::string_view underDeviceHead =
    "devices.id IN (WITH RECURSIVE down(id) AS (SELECT ? UNION SELECT m.child_device_id FROM down JOIN "
    "assembly_memberships m ON m.parent_device_id = down.id AND ";
constexpr std::string_view underDeviceTail = ") SELECT id FROM down)";
// Going down from the node reaches exactly the devices that have it as ancestor-or-self.
constexpr std::string_view underDevice = sql::joined<underDeviceHead, currentM, underDeviceTail>;
// Takes the same id twice: once for the project itself, once for the projects directly under it.
// One level of parent_id is followed, not a whole tree.
constexpr std::string_view underProject =
    "devices.rowid IN (SELECT c.drow FROM temp.link_closure c WHERE c.project_id IN (SELECT id FROM "
    "projects WHERE id = ? OR parent_id = ?))";

// The joined text leaves the outer EXISTS open after the inner subquery has picked the latest
// event. Whoever uses it adds tests on e and then the closing bracket, as filterConditions does.
constexpr std::string_view latestEventHead =
    "EXISTS (SELECT 1 FROM device_events e WHERE e.id = (SELECT e2.id FROM device_events e2 WHERE "
    "e2.device_id = devices.id AND ";
constexpr std::string_view orderBy = " ORDER BY ";
constexpr std::string_view latestEventTail = " LIMIT 1)";
constexpr std::string_view latestEvent =
    sql::joined<latestEventHead, sql::latestEventCandidate, orderBy, sql::latestEventOrder, latestEventTail>;

// A filter text comes from the screen; a NUL in it is garbage that no stored value should be matched against.
const std::string& filterText(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw UnsafeValueError("Текст содержит недопустимый нулевой символ");
    }
    return text;
}

}  // namespace

// Each condition gets its own brackets because some contain OR: "a" and "b OR c" give "(a) AND (b
// OR c)", where a bare join would let c match without a. An empty list gives an empty string,
// which cannot stand after WHERE; filterPart avoids that by adding the archive condition.
std::string Conditions::joined() const {
    std::string out;
    for (const auto& condition : texts) {
        if (!out.empty()) out += " AND ";
        out += "(" + condition + ")";
    }
    return out;
}

// Each branch adds its text and its values together, so that the n-th value belongs to the n-th
// question mark of the joined text. With latestReady set, the event conditions read
// temp.latest_event, so the caller must have had that table confirmed by the frame first.
Conditions filterConditions(const DeviceFilter& filter, Instant now, bool latestReady) {
    Conditions out;
    if (filter.typeName) {
        out.texts.emplace_back("devices.device_type_id IN (SELECT id FROM device_types WHERE name = ?)");
        out.values.push_back(filterText(*filter.typeName));
    }
    if (filter.noType) out.texts.emplace_back("devices.device_type_id IS NULL");
    switch (filter.placement) {
        case PlacementFilter::any:
            break;
        case PlacementFilter::free:
            out.texts.push_back("devices.id NOT IN (" + std::string(currentChildren) + ")");
            break;
        case PlacementFilter::installed:
            out.texts.push_back("devices.id IN (" + std::string(currentChildren) + ")");
            break;
        case PlacementFilter::assembly:
            out.texts.push_back("devices.id IN (" + std::string(currentParents) + ")");
            break;
    }
    switch (filter.project) {
        case ProjectFilter::any:
            break;
        case ProjectFilter::inProject:
            // Reads a derived temporary table; filterPart calls needClosure for any project filter
            // before this text is run.
            out.texts.emplace_back("devices.rowid IN (SELECT drow FROM temp.linked_all)");
            break;
        case ProjectFilter::noProject:
            out.texts.emplace_back("devices.rowid NOT IN (SELECT drow FROM temp.linked_all)");
            break;
    }
    if (filter.node) {
        const std::string& id = filterText(filter.node->id);
        if (filter.node->kind == NodeKind::device) {
            // A device node is resolved from the memberships directly and needs no derived table,
            // unlike the project node below.
            out.texts.emplace_back(underDevice);
            out.values.push_back(id);
        } else {
            out.texts.emplace_back(underProject);
            out.values.push_back(id);
            out.values.push_back(id);
        }
    }
    if (filter.technicalStatus) {
        out.texts.emplace_back("devices.technical_status = ?");
        out.values.push_back(filterText(*filter.technicalStatus));
    }
    const std::optional<int> days = eventPeriodDays(filter.lastEventPeriod);
    // A rolling span in seconds, not calendar days: with now at 1000000, a week gives 1000000 - 7
    // * 86400 = 395200. The 0 for an unlimited period is never bound, since each use is guarded by
    // days.
    const std::int64_t cutoff = days ? toUnixSeconds(now) - std::int64_t{*days} * 86400 : 0;
    // Three ways to ask about the latest event: from the prepared table when it is ready, by a
    // plain existence test when just the period matters, and by a subquery per device when the
    // type matters.
    if ((filter.lastEventType || days) && latestReady) {
        std::string condition = "devices.rowid IN (SELECT drow FROM temp.latest_event WHERE ";
        if (filter.lastEventType) {
            condition += "event_type = ?";
            out.values.push_back(filterText(*filter.lastEventType));
        }
        if (days) {
            // The type test and its value come first when present, so the cutoff follows it in
            // both the text and the values.
            condition += filter.lastEventType ? " AND occurred_at >= ?" : "occurred_at >= ?";
            out.values.push_back(cutoff);
        }
        out.texts.push_back(condition + ")");
    } else if (days && !filter.lastEventType) {
        // The latest candidate has the greatest date, so it lies in the period when any candidate does.
        out.texts.emplace_back(
            "EXISTS (SELECT 1 FROM device_events e1 WHERE e1.device_id = devices.id AND e1.occurred_at >= ? "
            "AND e1.event_type <> 'correction')");
        out.values.push_back(cutoff);
    } else if (filter.lastEventType) {
        // The latest event is picked first and tested for its type afterwards. A device with an
        // event of type A followed by a later one of type B matches a filter on B but not on A.
        std::string condition(latestEvent);
        condition += " AND e.event_type = ?";
        out.values.push_back(filterText(*filter.lastEventType));
        if (days) {
            condition += " AND e.occurred_at >= ?";
            out.values.push_back(cutoff);
        }
        // This bracket closes the EXISTS that latestEvent leaves open.
        out.texts.push_back(condition + ")");
    }
    return out;
}

void addTextCondition(ReadFrame& frame, const std::string& trimmed, Conditions& conditions) {
    // Both sides are already normalised, so LIKE's ASCII-only folding changes nothing; a "%" or "_" the
    // user types keeps its wildcard meaning.
    std::string name = "%" + normalizeName(trimmed) + "%";
    std::string code = "%" + normalizeCode(trimmed) + "%";
    // On true the matching rowids already lie in temp.text_match and nothing is bound. On false
    // the same patterns go into LIKE conditions, with the name bound before the code to follow the
    // order of the placeholders.
    if (frame.fillTextMatch(name, code)) {
        conditions.texts.emplace_back("devices.rowid IN (SELECT rid FROM temp.text_match)");
        return;
    }
    conditions.texts.emplace_back(
        "devices.display_name_normalized LIKE ? OR devices.id IN (SELECT device_id FROM device_identifiers "
        "WHERE code_normalized LIKE ?)");
    conditions.values.push_back(std::move(name));
    conditions.values.push_back(std::move(code));
}

}  // namespace device_sql

namespace {

// The archive condition and the filter's, with the derived tables they read made current.
device_sql::Conditions filterPart(ReadFrame& frame, bool archived, const DeviceFilter& filter, Instant now) {
    // A project filter and a project node read the link tables, so those are brought up to date
    // before any condition text can run. A device node alone does not ask for this work.
    if (filter.project != ProjectFilter::any || (filter.node && filter.node->kind == NodeKind::project))
        frame.needClosure();
    // The frame is asked about the latest-event table just when an event filter is set; otherwise
    // latestReady stays false and filterConditions has no event condition to build.
    const bool latestReady =
        (filter.lastEventType || filter.lastEventPeriod != EventPeriod::any) && frame.latestEventReady();
    device_sql::Conditions conditions;
    // Must stay first and bind no value: fromIndex treats a list of one text as "archive mode
    // alone", and the values assigned below replace the list instead of extending it.
    conditions.texts.emplace_back(archived ? "devices.archived_at IS NOT NULL"
                                           : "devices.archived_at IS NULL");
    auto part = device_sql::filterConditions(filter, now, latestReady);
    for (auto& text : part.texts) conditions.texts.push_back(std::move(text));
    conditions.values = std::move(part.values);
    return conditions;
}

// The WHERE text and its bound values shared by search and countMatching.
std::string searchConditions(ReadFrame& frame, std::string_view query, device_sql::Conditions conditions,
                             SqlParams& values) {
    // A query that is empty after trimming adds no condition, so it lists everything the filter
    // allows. The text condition is added last, which puts its values after those of the filter.
    const std::string trimmed = trimText(query);
    if (!trimmed.empty()) device_sql::addTextCondition(frame, trimmed, conditions);
    values = std::move(conditions.values);
    return conditions.joined();
}

// The page and the count from the match held in memory, or nothing when it cannot answer (a transaction
// is open, a changed row is still to be read, the text holds a LIKE wildcard).
std::optional<SearchIndex::Result> fromIndex(ReadFrame& frame, std::string_view query, bool archived,
                                             const device_sql::Conditions& conditions, std::int64_t limit,
                                             std::int64_t countLimit) {
    const SearchIndex* index = frame.searchIndex();
    if (!index) return std::nullopt;
    const std::string trimmed = trimText(query);
    const std::string name = trimmed.empty() ? std::string() : normalizeName(trimmed);
    const std::string code = trimmed.empty() ? std::string() : normalizeCode(trimmed);
    if (!index->canMatch(name, code)) return std::nullopt;
    // The first condition is the archive mode, which the index holds itself.
    const RowSet* rows = nullptr;
    // rows stays null when nothing but the archive mode restricts the result, which saves a
    // database read. Otherwise the filter is evaluated in SQL and the index matches the text
    // within those rows.
    if (conditions.texts.size() > 1) rows = &frame.rowsWhere(conditions.joined(), conditions.values);
    return index->run(name, code, archived, rows, limit, countLimit);
}

// Builds a JSON array, so a list of any length is bound as one parameter: 3 and 17 give "[3,17]",
// no rowids give "[]". The size test skips the comma before the first number.
std::string rowidList(const std::vector<std::int64_t>& rowids) {
    std::string out = "[";
    for (const std::int64_t rowid : rowids) {
        if (out.size() > 1) out += ',';
        out += std::to_string(rowid);
    }
    return out + "]";
}

// The IN test does not keep the order of the list, so the page is sorted again by the same name
// and id order that pageOf uses.
std::vector<Device> rowsOf(AppDatabase& db, const std::vector<std::int64_t>& rowids) {
    if (rowids.empty()) return {};
    return db.devices().select("devices.rowid IN (SELECT value FROM json_each(?))", {rowidList(rowids)},
                               "display_name ASC, id ASC");
}

std::vector<DeviceSummary> withCodes(ReadFrame& frame, std::vector<Device> devices);

// The first limit rows in name order. Equal names keep one order (by id), so pages never swap rows. The
// sort carries only its keys and the rowid; the rows of the page are read afterwards.
std::vector<Device> pageOf(AppDatabase& db, const std::string& where, SqlParams values, std::int64_t limit) {
    // SQLite reads a negative LIMIT as no limit, so it is raised to 0. The value goes last because
    // LIMIT is the last placeholder, after those of the where text.
    values.push_back(std::max<std::int64_t>(limit, 0));
    return db.devices().select("devices.rowid IN (SELECT devices.rowid FROM devices WHERE " + where +
                                   " ORDER BY devices.display_name, devices.id LIMIT ?)",
                               values, "display_name ASC, id ASC");
}

}  // namespace

// Prefers an active primary code, then the first active one, then the first of any kind. With a
// retired primary A and an active secondary B the answer is B; none is returned for a device
// without codes.
std::optional<DeviceIdentifier> DeviceSummary::primaryCode() const {
    for (const auto& identifier : identifiers) {
        if (sql::isActiveIdentifier(identifier) && identifier.isPrimary) return identifier;
    }
    for (const auto& identifier : identifiers) {
        if (sql::isActiveIdentifier(identifier)) return identifier;
    }
    if (!identifiers.empty()) return identifiers.front();
    return std::nullopt;
}

std::vector<DeviceIdentifier> DeviceSummary::retiredCodes() const {
    std::vector<DeviceIdentifier> out;
    for (const auto& identifier : identifiers) {
        if (!sql::isActiveIdentifier(identifier)) out.push_back(identifier);
    }
    return out;
}

DeviceQueries::DeviceQueries(AppDatabase& db, Clock now) : db_(&db), now_(std::move(now)) {}

std::vector<DeviceSummary> DeviceQueries::search(std::string_view query, std::int64_t limit, bool archived,
                                                 const DeviceFilter& filter) const {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        auto conditions = filterPart(frame, archived, filter, now_());
        // Zero for the count limit, as the page alone is wanted here. fromIndex takes the
        // conditions by reference and must run before they are moved into searchConditions below.
        if (const auto found = fromIndex(frame, query, archived, conditions, limit, 0))
            return withCodes(frame, rowsOf(*db_, found->page));
        SqlParams values;
        const std::string where = searchConditions(frame, query, std::move(conditions), values);
        return withCodes(frame, pageOf(*db_, where, values, limit));
    });
}

std::int64_t DeviceQueries::countMatching(std::string_view query, bool archived,
                                          const DeviceFilter& filter) const {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        auto conditions = filterPart(frame, archived, filter, now_());
        // The mirror of search: a page limit of 0 and a real count limit. The SQL path stops at
        // countLimit as well, so a result equal to it means "at least this many".
        if (const auto found = fromIndex(frame, query, archived, conditions, 0, countLimit))
            return found->count;
        SqlParams values;
        const std::string where = searchConditions(frame, query, std::move(conditions), values);
        // The same rows as search with the count limit, counted without reading their summaries.
        const auto row = db_->selectFirst("SELECT count(*) AS n FROM (SELECT 1 FROM devices WHERE " + where +
                                              " LIMIT " + std::to_string(countLimit) + ")",
                                          values);
        return row ? row->integer("n").value_or(0) : std::int64_t{0};
    });
}

namespace {

// Reads codes and types for the whole list in a few queries instead of several per device. The
// result has one summary for each device passed in, in the same order, which summaryOf and the
// sorted pages depend on.
std::vector<DeviceSummary> withCodes(ReadFrame& frame, std::vector<Device> devices) {
    AppDatabase& db = frame.db();
    std::vector<DeviceSummary> out;
    if (devices.empty()) return out;

    std::vector<std::string> deviceIds;
    std::vector<std::string> typeIds;
    std::unordered_set<std::string> seenTypes;
    for (const auto& device : devices) {
        deviceIds.push_back(device.id);
        if (device.deviceTypeId && seenTypes.insert(*device.deviceTypeId).second)
            typeIds.push_back(*device.deviceTypeId);
    }

    std::unordered_map<std::string, std::vector<DeviceIdentifier>> groups;
    // By their rowids from the index in memory: the file has no index on device_identifiers.device_id.
    std::vector<DeviceIdentifier> identifiers;
    if (const SearchIndex* index = frame.searchIndex()) {
        std::vector<std::int64_t> rowids;
        for (const auto& id : deviceIds) {
            // An id the index has no entry for adds no rowids, and the device ends up with an
            // empty list of codes.
            if (const auto* rows = index->identifierRows(id))
                rowids.insert(rowids.end(), rows->begin(), rows->end());
        }
        if (!rowids.empty()) {
            identifiers = db.deviceIdentifiers().select("rowid IN (SELECT value FROM json_each(?))",
                                                        {rowidList(rowids)});
        }
    } else if (const auto candidates = frame.identifierRowsOf(deviceIds)) {
        // Inside a transaction: the rows the index holds for these ids and those changed since it read them.
        if (!candidates->empty()) {
            // The rowids narrow the read, and the device_id test then drops candidates that do not
            // belong to the requested devices as the rows stand now.
            identifiers = db.deviceIdentifiers().select(
                "rowid IN (SELECT value FROM json_each(?)) AND device_id IN (SELECT value FROM json_each(?))",
                {rowidList(*candidates), idList(deviceIds)});
        }
    } else {
        identifiers = db.deviceIdentifiers().select("device_id IN (SELECT value FROM json_each(?))",
                                                    {idList(deviceIds)});
    }
    for (auto& identifier : identifiers) groups[identifier.deviceId].push_back(std::move(identifier));
    for (auto& [deviceId, group] : groups) {
        // Active codes come before retired ones, primary before secondary, then by the code text.
        // The id settles equal codes, so the order does not depend on which of the three reads
        // above supplied the rows.
        std::stable_sort(group.begin(), group.end(),
                         [](const DeviceIdentifier& a, const DeviceIdentifier& b) {
                             const bool activeA = sql::isActiveIdentifier(a);
                             const bool activeB = sql::isActiveIdentifier(b);
                             if (activeA != activeB) return activeA;
                             if (a.isPrimary != b.isPrimary) return a.isPrimary;
                             if (a.codeOriginal != b.codeOriginal) return a.codeOriginal < b.codeOriginal;
                             return a.id < b.id;
                         });
    }

    std::unordered_map<std::string, std::string> typeNames;
    if (!typeIds.empty()) {
        // A type id without a stored type gets no name here, and its summary is left with typeName
        // empty.
        for (auto& type :
             db.deviceTypes().select(std::string("id") + std::string(inIdList), {idList(typeIds)})) {
            typeNames.emplace(type.id, std::move(type.name));
        }
    }

    out.reserve(devices.size());
    for (auto& device : devices) {
        // The device is moved out of the list here, so the lookups below go through
        // summary.device.
        DeviceSummary summary{std::move(device), std::nullopt, {}};
        if (summary.device.deviceTypeId) {
            if (auto found = typeNames.find(*summary.device.deviceTypeId); found != typeNames.end()) {
                summary.typeName = found->second;
            }
        }
        // Copied rather than moved, so a device that occurs twice in the list gets its codes both
        // times.
        if (auto found = groups.find(summary.device.id); found != groups.end())
            summary.identifiers = found->second;
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace

// front() is valid because withCodes returns exactly one summary for one device.
DeviceSummary DeviceQueries::summaryOf(const Device& device) const {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) { return withCodes(frame, {device}).front(); });
}

std::vector<DeviceSummary> DeviceQueries::summariesOf(std::vector<Device> devices) const {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) { return withCodes(frame, std::move(devices)); });
}

std::vector<DeviceSummary> DeviceQueries::searchUnlinked(std::string_view query, std::int64_t limit,
                                                         const std::string& projectId) const {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        auto conditions = filterPart(frame, false, {}, now_());
        // Added after filterPart, which keeps the archive condition first, with the project id
        // bound right after it. A device whose link to the project is no longer active is offered
        // again, and a link to another project does not exclude it.
        conditions.texts.push_back(
            "devices.rowid NOT IN (SELECT d.rowid FROM project_device_links l JOIN devices d ON d.id = "
            "l.device_id WHERE l.project_id = ? AND l." +
            std::string(sql::activeProjectLink) + ")");
        conditions.values.push_back(projectId);
        if (const auto found = fromIndex(frame, query, false, conditions, limit, 0))
            return withCodes(frame, rowsOf(*db_, found->page));
        SqlParams values;
        const std::string where = searchConditions(frame, query, std::move(conditions), values);
        return withCodes(frame, pageOf(*db_, where, values, limit));
    });
}

std::vector<DeviceSummary> DeviceQueries::replacementCandidates(const std::string& deviceId,
                                                                std::string_view query,
                                                                std::int64_t limit) const {
    return db_->connection().hold([&] {
        const AssemblyQueries assembly(*db_);
        // Holds the device itself and everything it stands in, since none of these can take its
        // place inside the assembly. With A in B and B in C the set is A, B and C. C needs the
        // set: it stands in nothing, so the check for a current membership below would let it
        // through.
        std::unordered_set<std::string> above{deviceId};
        std::string current = deviceId;
        // A loop in the stored memberships ends the walk.
        while (const auto membership = assembly.currentMembership(current)) {
            if (!above.insert(membership->parentDeviceId).second) break;
            current = membership->parentDeviceId;
        }
        std::vector<DeviceSummary> free;
        // search applies the limit before this loop drops devices, so fewer may come back: of 20
        // found with 6 installed elsewhere, 14 remain. currentMembership throws when a found
        // device has several current rows, which fails the whole call.
        for (DeviceSummary& summary : search(query, limit)) {
            if (above.contains(summary.device.id) || assembly.currentMembership(summary.device.id)) continue;
            free.push_back(std::move(summary));
        }
        return free;
    });
}

std::optional<DeviceDetails> DeviceQueries::details(const std::string& deviceId) const {
    auto device = db_->devices().selectOne("id = ?", params(deviceId));
    if (!device) return std::nullopt;
    // Type and location start empty and stay so both when the device names none and when the named
    // row does not exist.
    DeviceDetails details{summaryOf(*device), std::nullopt, std::nullopt};
    if (device->deviceTypeId)
        details.type = db_->deviceTypes().selectOne("id = ?", params(*device->deviceTypeId));
    if (device->currentLocationId) {
        details.location = db_->locations().selectOne("id = ?", params(*device->currentLocationId));
    }
    return details;
}

// Grouped by name, not id, to match the filter, which also compares type names: two types called
// the same become one choice with their devices added up. The inner join leaves out types that
// have no unarchived device.
std::vector<TypeChoice> DeviceQueries::typeChoices() const {
    std::vector<TypeChoice> out;
    for (const auto& row :
         db_->select("SELECT t.name AS name, count(d.id) AS n FROM device_types t JOIN devices d ON "
                     "d.device_type_id = "
                     "t.id AND d.archived_at IS NULL GROUP BY t.name ORDER BY n DESC, t.name")) {
        out.push_back(TypeChoice{row.text("name").value_or(""), row.integer("n").value_or(0)});
    }
    return out;
}

}  // namespace norvane
