/*
 * Turns the search text, the archive mode and the device filter into one SQL condition over the
 * table devices, and the matching rows into summaries with type names and sorted identifiers.
 * Condition texts and bound values grow side by side, and the values must follow the order of the
 * question marks in the joined text, since nothing else ties the two together. search passes both
 * to the device select and hands the rows to withCodes, which adds the related data and keeps the
 * row order. countMatching takes the size of a search, and summaryOf sends a single device through
 * the same withCodes.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"
#include "domain/reference/filter_sql.h"
#include "domain/reference/read_models.h"

namespace norvane::reference {

namespace device_sql {

namespace {

constexpr std::string_view currentChildrenHead = "SELECT child_device_id FROM assembly_memberships WHERE ";
constexpr std::string_view currentParentsHead = "SELECT parent_device_id FROM assembly_memberships WHERE ";
constexpr std::string_view currentChildren = sql::joined<currentChildrenHead, sql::currentMembership>;
constexpr std::string_view currentParents = sql::joined<currentParentsHead, sql::currentMembership>;

// Opens a bracket that each text built on it must close itself: inProject through closing, the
// other two through the last character of their tails.
constexpr std::string_view inProjectHead = "devices.id IN (";
constexpr std::string_view inProjectTail =
    "SELECT up.id FROM up JOIN project_device_links l ON l.device_id = up.anc AND ";
constexpr std::string_view closing = ")";
// A link on the device itself or on a device above it is enough. If box B has an active link and
// part P sits in B, up holds (P,P), (P,B) and (B,B), so both P and B match.
constexpr std::string_view inProject =
    sql::joined<inProjectHead, ancestry, inProjectTail, sql::activeProjectLink, closing>;

// Takes one value. The node itself is kept too, because up pairs each device with itself.
constexpr std::string_view underDeviceTail = "SELECT up.id FROM up WHERE up.anc = ?)";
constexpr std::string_view underDevice = sql::joined<inProjectHead, ancestry, underDeviceTail>;
// Takes two values, both the same project id. It reaches the project and the projects whose
// parent_id names it, one level down and no further.
constexpr std::string_view underProjectTail =
    " WHERE l.project_id IN (SELECT id FROM projects WHERE id = ? OR parent_id = ?))";
constexpr std::string_view underProject =
    sql::joined<inProjectHead, ancestry, inProjectTail, sql::activeProjectLink, underProjectTail>;

// The inner select picks a single event of the device, and the conditions added later test that
// one event only. A device whose picked event has type X is not found by a filter for type Y, even
// if an older event has type Y. The EXISTS bracket stays open here, and filterConditions closes it
// after adding its conditions on e.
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
    // This is the caller's own string, so a reference kept from it is valid only while the filter
    // lives.
    return text;
}

}  // namespace

// The brackets keep an OR inside one condition from reaching past the AND: the texts "a" and "b OR
// c" give "(a) AND (b OR c)".
std::string Conditions::joined() const {
    std::string out;
    for (const auto& condition : texts) {
        if (!out.empty()) out += " AND ";
        out += "(" + condition + ")";
    }
    return out;
}

// Each branch adds its text and its values together, in the order of its question marks; a new
// branch has to do the same or later values shift to the wrong place. A NUL in the type name, node
// id, status or event type ends the call with UnsafeValueError.
Conditions filterConditions(const DeviceFilter& filter, Instant now) {
    Conditions out;
    if (filter.typeName) {
        out.texts.emplace_back("devices.device_type_id IN (SELECT id FROM device_types WHERE name = ?)");
        out.values.push_back(filterText(*filter.typeName));
    }
    // Together with a type name this keeps no device, as a null type id cannot also be in the list
    // of ids.
    if (filter.noType) out.texts.emplace_back("devices.device_type_id IS NULL");
    switch (filter.placement) {
        case PlacementFilter::any:
            break;
        case PlacementFilter::free:
            // Free means not a child in a current membership, so an assembly that sits in no other
            // device counts as free too.
            out.texts.push_back("devices.id NOT IN (" + std::string(currentChildren) + ")");
            break;
        case PlacementFilter::installed:
            out.texts.push_back("devices.id IN (" + std::string(currentChildren) + ")");
            break;
        case PlacementFilter::assembly:
            // Being a parent says nothing about being a child, so this choice can overlap with
            // both free and installed.
            out.texts.push_back("devices.id IN (" + std::string(currentParents) + ")");
            break;
    }
    switch (filter.project) {
        case ProjectFilter::any:
            break;
        case ProjectFilter::inProject:
            out.texts.emplace_back(inProject);
            break;
        case ProjectFilter::noProject:
            out.texts.push_back("NOT (" + std::string(inProject) + ")");
            break;
    }
    if (filter.node) {
        const std::string& id = filterText(filter.node->id);
        if (filter.node->kind == NodeKind::device) {
            out.texts.emplace_back(underDevice);
            out.values.push_back(id);
        } else {
            // Node kinds other than device are matched as projects; the id is bound twice, for id
            // and for parent_id.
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
    // With neither a type nor a period no condition is added, so devices without events stay in.
    // With either one they drop out, because EXISTS finds no row for them.
    if (filter.lastEventType || days) {
        std::string condition(latestEvent);
        if (filter.lastEventType) {
            condition += " AND e.event_type = ?";
            out.values.push_back(filterText(*filter.lastEventType));
        }
        if (days) {
            condition += " AND e.occurred_at >= ?";
            // The bound is inclusive and counted back in days of 86400 seconds: 30 days take off
            // 2592000. Widening the day count first keeps the product out of int, which would
            // overflow from 24856 days with 32 bits.
            out.values.push_back(toUnixSeconds(now) - std::int64_t{*days} * 86400);
        }
        out.texts.push_back(condition + ")");
    }
    return out;
}

}  // namespace device_sql

namespace {

// The WHERE text and its bound values shared by search and countMatching.
std::string searchConditions(std::string_view query, bool archived, const DeviceFilter& filter, Instant now,
                             SqlParams& values) {
    device_sql::Conditions conditions;
    // This condition binds no value, so the filter's values still start at the first question
    // mark.
    conditions.texts.emplace_back(archived ? "archived_at IS NOT NULL" : "archived_at IS NULL");
    auto filterPart = device_sql::filterConditions(filter, now);
    for (auto& text : filterPart.texts) conditions.texts.push_back(std::move(text));
    // Replaces what the caller had in values instead of adding to it.
    values = std::move(filterPart.values);
    const std::string trimmed = trimText(query);
    // A blank query adds no text condition, which leaves each device that the archive mode and the
    // filter keep.
    if (!trimmed.empty()) {
        // Both sides are already normalised, so LIKE's ASCII-only folding changes nothing; a "%" or "_" the
        // user types keeps its wildcard meaning.
        conditions.texts.emplace_back(
            "display_name_normalized LIKE ? OR id IN (SELECT device_id FROM device_identifiers WHERE "
            "code_normalized LIKE ?)");
        // The text condition comes last, so its two patterns follow the filter's values, name
        // before code.
        values.push_back("%" + normalizeName(trimmed) + "%");
        values.push_back("%" + normalizeCode(trimmed) + "%");
    }
    return conditions.joined();
}

std::vector<DeviceSummary> withCodes(AppDatabase& db, std::vector<Device> devices);

}  // namespace

std::vector<DeviceSummary> DeviceQueries::search(std::string_view query, std::int64_t limit, bool archived,
                                                 const DeviceFilter& filter) const {
    SqlParams values;
    // Fills values as well, so it has to run before the select below reads them.
    const std::string where = searchConditions(query, archived, filter, now_(), values);
    // A negative LIMIT means no limit to SQLite.
    return withCodes(*db_, db_->devices().select(where, values, "display_name ASC, id ASC",
                                                 std::max<std::int64_t>(limit, 0)));
}

std::int64_t DeviceQueries::countMatching(std::string_view query, bool archived,
                                          const DeviceFilter& filter) const {
    // The search is capped at countLimit, so a result equal to that limit can mean that more
    // devices match.
    return std::int64_t(search(query, norvane::DeviceQueries::countLimit, archived, filter).size());
}

namespace {

std::vector<DeviceSummary> withCodes(AppDatabase& db, std::vector<Device> devices) {
    std::vector<DeviceSummary> out;
    // Returns before any id list is built from nothing, and without a query.
    if (devices.empty()) return out;

    std::vector<std::string> deviceIds;
    std::vector<std::string> typeIds;
    std::unordered_set<std::string> seenTypes;
    for (const auto& device : devices) {
        deviceIds.push_back(device.id);
        // insert reports true only for a new id, so a type shared by many devices is asked for
        // once; devices without a type are skipped.
        if (device.deviceTypeId && seenTypes.insert(*device.deviceTypeId).second)
            typeIds.push_back(*device.deviceTypeId);
    }

    std::unordered_map<std::string, std::vector<DeviceIdentifier>> groups;
    for (auto& identifier : db.deviceIdentifiers().select(std::string("device_id") + std::string(inIdList),
                                                          {idList(deviceIds)}, "rowid")) {
        // The map key is looked up, and copied if new, before push_back moves the identifier away.
        groups[identifier.deviceId].push_back(std::move(identifier));
    }
    for (auto& [deviceId, group] : groups) {
        // Active codes go first, then primary ones, then by original code and id. An inactive
        // primary A1, an active B2 and an active primary C3 come out as C3, B2, A1.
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
        for (auto& type :
             db.deviceTypes().select(std::string("id") + std::string(inIdList), {idList(typeIds)})) {
            typeNames.emplace(type.id, std::move(type.name));
        }
    }

    out.reserve(devices.size());
    for (auto& device : devices) {
        // The device is moved into the summary here, so the lookups below must read summary.device
        // and no longer device.
        DeviceSummary summary{std::move(device), std::nullopt, {}};
        if (summary.device.deviceTypeId) {
            // A type id without a matching row leaves typeName empty instead of failing.
            if (auto found = typeNames.find(*summary.device.deviceTypeId); found != typeNames.end()) {
                summary.typeName = found->second;
            }
        }
        if (auto found = groups.find(summary.device.id); found != groups.end())
            summary.identifiers = found->second;
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace

DeviceSummary DeviceQueries::summaryOf(const Device& device) const {
    // One device in gives one summary out, so front() has an element to return.
    return withCodes(*db_, {device}).front();
}

}  // namespace norvane::reference
