// Device creation and code lookup.
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

// Creates a device card, optionally with its first code, and resolves a code to the cards that
// hold it now or ever carried it. createDevice settles the texts before the write starts; inside
// one journaled write it then checks type, location and code, inserts the device and, if a code
// was given, the identifier, each followed by its audit record, and queues a single outbox
// operation describing both. Its code check uses the same step as the public activeHolderOfCode,
// while matchesForCode asks the wider question and ignores whether an identifier is still active.
Device Operations::createDevice(std::string_view name, std::string_view code,
                                const std::optional<std::string>& deviceTypeId,
                                const std::optional<std::string>& locationId,
                                const ManufacturedDate& manufactured) {
    const std::string trimmedName = trimText(name);
    const std::string trimmedCode = trimText(code);
    if (trimmedName.empty() && trimmedCode.empty())
        throw OperationRefused("Нужно хотя бы наименование или код");
    // The refusal above guarantees a non-empty result: name "Pump" and code "A-7" give "Pump A-7",
    // a blank name gives "A-7", a blank code gives "Pump".
    const std::string displayName = trimmedName.empty()   ? trimmedCode
                                    : trimmedCode.empty() ? trimmedName
                                                          : trimmedName + " " + trimmedCode;

    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        steps_->requireTypeAndLocation(deviceTypeId, locationId);
        if (!trimmedCode.empty()) {
            // The holder is found by normalized code, so another spelling that normalizes to the
            // same text also counts as taken.
            if (auto holder = steps_->activeHolderOfCode(trimmedCode)) {
                throw OperationRefused("Код «" + trimmedCode + "» уже действует у «" + holder->displayName +
                                       "». Откройте ту карточку или укажите другой код");
            }
        }

        auto row = DevicesCompanion::insert(newUuid(), displayName, normalizeName(displayName));
        row.deviceTypeId = deviceTypeId;
        row.currentLocationId = locationId;
        row.manufacturedYear = manufactured.year();
        row.manufacturedMonth = manufactured.month();
        row.manufacturedDay = manufactured.day();
        row.manufacturedDateIsEstimated = manufactured.estimated();
        // The version is not set above, so the audit record below takes its base version from the
        // returned row.
        const Device device = steps_->db().devices().insertReturning(row);

        Json deviceValues = Json::object();
        deviceValues["display_name"] = device.displayName;
        deviceValues["device_type_id"] = jsonOrNull(deviceTypeId);
        deviceValues["current_location_id"] = jsonOrNull(locationId);
        deviceValues["manufactured"] = manufactured.toJson();
        AuditWriter::write(context, {.entityKind = "devices",
                                     .entityId = device.id,
                                     .newValues = deviceValues,
                                     .operation = "insert",
                                     .baseVersion = device.version});

        // Stays empty for a card without a code, so the payload sends null for both code and
        // identifier_id.
        std::optional<std::string> identifierId;
        if (!trimmedCode.empty()) {
            identifierId = newUuid();
            // The trimmed spelling is kept for people to read; the normalized one is what the code
            // lookups compare.
            auto identifier = DeviceIdentifiersCompanion::insert(*identifierId, device.id, trimmedCode,
                                                                 normalizeCode(trimmedCode));
            identifier.isPrimary = true;
            steps_->db().deviceIdentifiers().insert(identifier);

            Json identifierValues = Json::object();
            identifierValues["device_id"] = device.id;
            identifierValues["code_original"] = trimmedCode;
            identifierValues["is_primary"] = true;
            AuditWriter::write(context, {.entityKind = "device_identifiers",
                                         .entityId = *identifierId,
                                         .newValues = identifierValues,
                                         .operation = "insert"});
        }

        Json payload = Json::object();
        payload["device_id"] = device.id;
        payload["display_name"] = device.displayName;
        payload["code"] = trimmedCode.empty() ? Json(nullptr) : Json(trimmedCode);
        payload["identifier_id"] = jsonOrNull(identifierId);
        payload["device_type_id"] = jsonOrNull(deviceTypeId);
        payload["current_location_id"] = jsonOrNull(locationId);
        payload["manufactured"] = manufactured.toJson();
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::createDevice, payload);
        return device;
    });
}

std::optional<Device> Operations::activeHolderOfCode(std::string_view code) {
    return steps_->activeHolderOfCode(code);
}

// A code that normalizes to nothing is held by nobody, so the query is skipped.
std::optional<Device> OperationSteps::activeHolderOfCode(std::string_view code) {
    const std::string normalized = normalizeCode(code);
    if (normalized.empty()) return std::nullopt;
    static constexpr std::string_view head =
        "SELECT device_id FROM device_identifiers WHERE namespace = ? AND code_normalized = ? AND ";
    // The head ends in "AND " because the shared rule for active identifiers is appended to it;
    // the two parameters follow the order of the placeholders in the head.
    auto holder = db().selectFirst(sql::joined<head, sql::activeIdentifier>, params("internal", normalized));
    if (!holder) return std::nullopt;
    return findDevice(*holder->text("device_id"));
}

// Filters by neither namespace nor activity, so retired codes and codes outside "internal" match
// too. A device with several matching identifiers still appears once, because the ids are only
// tested with IN.
std::vector<Device> Operations::matchesForCode(std::string_view code) {
    const std::string normalized = normalizeCode(code);
    if (normalized.empty()) return {};
    // One statement instead of collecting the ids first: no limit on how many cards ever carried a code.
    return steps_->db().devices().select(
        "id IN (SELECT device_id FROM device_identifiers WHERE code_normalized = ?)", params(normalized));
}

}  // namespace norvane
