#include "domain/device_queries.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/json.h"
#include "common/sql_text.h"
#include "common/text.h"
#include "data/app_database.h"
#include "data/identifiers.h"

namespace norvane {

namespace {

constexpr const char* currentChildren =
    "SELECT child_device_id FROM assembly_memberships WHERE is_verified = 1 AND removed_at IS NULL AND "
    "is_removed = 0";
constexpr const char* currentParents =
    "SELECT parent_device_id FROM assembly_memberships WHERE is_verified = 1 AND removed_at IS NULL AND "
    "is_removed = 0";

// One bound parameter holding a whole id list, so a list of any size stays within the limit on parameters.
constexpr const char* inJsonList = " IN (SELECT value FROM json_each(?))";

std::string jsonList(const std::vector<std::string>& ids) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(id);
    return dumpJson(list);
}

std::string inProjectSql() {
    return "devices.id IN (" + std::string(DeviceQueries::ancestrySql) +
           "SELECT up.id FROM up JOIN project_device_links l ON l.device_id = up.anc AND l.linked_to IS "
           "NULL)";
}

std::string joined(const std::vector<std::string>& conditions) {
    std::string out;
    for (const auto& condition : conditions) {
        if (!out.empty()) out += " AND ";
        out += "(" + condition + ")";
    }
    return out;
}

}  // namespace

bool isActiveIdentifier(const DeviceIdentifier& identifier) {
    return !identifier.validTo && !identifier.isSuperseded;
}

std::optional<DeviceIdentifier> DeviceSummary::primaryCode() const {
    for (const auto& identifier : identifiers) {
        if (isActiveIdentifier(identifier) && identifier.isPrimary) return identifier;
    }
    for (const auto& identifier : identifiers) {
        if (isActiveIdentifier(identifier)) return identifier;
    }
    if (!identifiers.empty()) return identifiers.front();
    return std::nullopt;
}

std::vector<DeviceIdentifier> DeviceSummary::retiredCodes() const {
    std::vector<DeviceIdentifier> out;
    for (const auto& identifier : identifiers) {
        if (!isActiveIdentifier(identifier)) out.push_back(identifier);
    }
    return out;
}

DeviceQueries::DeviceQueries(AppDatabase& db, Clock now) : db_(&db), now_(std::move(now)) {}

std::vector<std::string> DeviceQueries::filterSql(const DeviceFilter& filter) const {
    std::vector<std::string> out;
    if (filter.typeName) {
        out.push_back("devices.device_type_id IN (SELECT id FROM device_types WHERE name = " +
                      sqlLiteral(*filter.typeName) + ")");
    }
    if (filter.noType) out.push_back("devices.device_type_id IS NULL");
    switch (filter.placement) {
        case PlacementFilter::any:
            break;
        case PlacementFilter::free:
            out.push_back("devices.id NOT IN (" + std::string(currentChildren) + ")");
            break;
        case PlacementFilter::installed:
            out.push_back("devices.id IN (" + std::string(currentChildren) + ")");
            break;
        case PlacementFilter::assembly:
            out.push_back("devices.id IN (" + std::string(currentParents) + ")");
            break;
    }
    switch (filter.project) {
        case ProjectFilter::any:
            break;
        case ProjectFilter::inProject:
            out.push_back(inProjectSql());
            break;
        case ProjectFilter::noProject:
            out.push_back("NOT (" + inProjectSql() + ")");
            break;
    }
    if (filter.node) {
        const std::string id = sqlLiteral(filter.node->id);
        if (filter.node->kind == NodeKind::device) {
            out.push_back("devices.id IN (" + std::string(ancestrySql) +
                          "SELECT up.id FROM up WHERE up.anc = " + id + ")");
        } else {
            out.push_back("devices.id IN (" + std::string(ancestrySql) +
                          "SELECT up.id FROM up JOIN project_device_links l ON l.device_id = up.anc AND "
                          "l.linked_to IS NULL WHERE l.project_id IN (SELECT id FROM projects WHERE id = " +
                          id + " OR parent_id = " + id + "))");
        }
    }
    if (filter.technicalStatus)
        out.push_back("devices.technical_status = " + sqlLiteral(*filter.technicalStatus));
    const std::optional<int> days = eventPeriodDays(filter.lastEventPeriod);
    if (filter.lastEventType || days) {
        std::string condition =
            "EXISTS (SELECT 1 FROM device_events e WHERE e.id = (SELECT e2.id FROM device_events e2 WHERE "
            "e2.device_id = devices.id AND e2.occurred_at IS NOT NULL AND e2.event_type <> 'correction' "
            "ORDER BY "
            "e2.occurred_at DESC, e2.recorded_at DESC, e2.id DESC LIMIT 1)";
        if (filter.lastEventType) condition += " AND e.event_type = " + sqlLiteral(*filter.lastEventType);
        if (days) {
            const std::int64_t cutoff = toUnixSeconds(now_()) - std::int64_t{*days} * 86400;
            condition += " AND e.occurred_at >= " + std::to_string(cutoff);
        }
        out.push_back(condition + ")");
    }
    return out;
}

std::string DeviceQueries::searchConditions(std::string_view query, bool archived, const DeviceFilter& filter,
                                            SqlParams& values) const {
    std::vector<std::string> conditions{archived ? "archived_at IS NOT NULL" : "archived_at IS NULL"};
    for (auto& condition : filterSql(filter)) conditions.push_back(std::move(condition));
    const std::string trimmed = trimText(query);
    if (!trimmed.empty()) {
        // Both sides are already normalised, so LIKE's ASCII-only folding changes nothing; a "%" or "_" the
        // user types keeps its wildcard meaning.
        conditions.push_back(
            "display_name_normalized LIKE ? OR id IN (SELECT device_id FROM device_identifiers WHERE "
            "code_normalized LIKE ?)");
        values.push_back("%" + normalizeName(trimmed) + "%");
        values.push_back("%" + normalizeCode(trimmed) + "%");
    }
    return joined(conditions);
}

std::vector<DeviceSummary> DeviceQueries::search(std::string_view query, std::int64_t limit, bool archived,
                                                 const DeviceFilter& filter) const {
    SqlParams values;
    const std::string where = searchConditions(query, archived, filter, values);
    // A negative LIMIT means no limit to SQLite.
    return withCodes(db_->devices().select(where, values, "display_name ASC, rowid ASC",
                                           std::max<std::int64_t>(limit, 0)));
}

std::int64_t DeviceQueries::countMatching(std::string_view query, bool archived,
                                          const DeviceFilter& filter) const {
    SqlParams values;
    const std::string where = searchConditions(query, archived, filter, values);
    // The same rows as search with the count limit, counted without reading their summaries.
    const auto row = db_->selectFirst("SELECT count(*) AS n FROM (SELECT id FROM devices WHERE " + where +
                                          " LIMIT " + std::to_string(countLimit) + ")",
                                      values);
    return row ? row->integer("n").value_or(0) : 0;
}

std::vector<DeviceSummary> DeviceQueries::withCodes(std::vector<Device> devices) const {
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
    for (auto& identifier : db_->deviceIdentifiers().select(std::string("device_id") + inJsonList,
                                                            params(jsonList(deviceIds)), "rowid")) {
        groups[identifier.deviceId].push_back(std::move(identifier));
    }
    for (auto& [deviceId, group] : groups) {
        std::stable_sort(group.begin(), group.end(),
                         [](const DeviceIdentifier& a, const DeviceIdentifier& b) {
                             const bool activeA = isActiveIdentifier(a);
                             const bool activeB = isActiveIdentifier(b);
                             if (activeA != activeB) return activeA;
                             if (a.isPrimary != b.isPrimary) return a.isPrimary;
                             return a.codeOriginal < b.codeOriginal;
                         });
    }

    std::unordered_map<std::string, std::string> typeNames;
    if (!typeIds.empty()) {
        for (auto& type :
             db_->deviceTypes().select(std::string("id") + inJsonList, params(jsonList(typeIds)))) {
            typeNames.emplace(type.id, std::move(type.name));
        }
    }

    out.reserve(devices.size());
    for (auto& device : devices) {
        DeviceSummary summary{std::move(device), std::nullopt, {}};
        if (summary.device.deviceTypeId) {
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

DeviceSummary DeviceQueries::summaryOf(const Device& device) const { return withCodes({device}).front(); }

std::optional<DeviceDetails> DeviceQueries::details(const std::string& deviceId) const {
    auto device = db_->devices().selectOne("id = ?", params(deviceId));
    if (!device) return std::nullopt;
    DeviceDetails details{summaryOf(*device), std::nullopt, std::nullopt};
    if (device->deviceTypeId)
        details.type = db_->deviceTypes().selectOne("id = ?", params(*device->deviceTypeId));
    if (device->currentLocationId) {
        details.location = db_->locations().selectOne("id = ?", params(*device->currentLocationId));
    }
    return details;
}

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
