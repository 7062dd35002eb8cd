// Further codes and serial numbers of a device, its primary code, and the retirement of identifiers. Only
// identifiers of the namespace "internal" are looked up: the others belong to the server.

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "domain/operations.h"

namespace norvane {

namespace {

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

bool isActive(const DeviceIdentifier& identifier) { return !identifier.validTo && !identifier.isSuperseded; }

std::string requireCode(std::string_view code) {
    std::string trimmed = trimText(code);
    if (trimmed.empty()) throw OperationRefused("Код не может быть пустым");
    return trimmed;
}

}  // namespace

void Operations::requireCodeFree(const std::string& code, const std::string& deviceId) {
    const auto holder = activeHolderOfCode(code);
    if (!holder) return;
    if (holder->id == deviceId) throw OperationRefused("Код «" + code + "» уже есть у этой карточки");
    throw OperationRefused("Код «" + code + "» уже действует у «" + holder->displayName +
                           "». Откройте ту карточку или укажите другой код");
}

std::vector<DeviceIdentifier> Operations::internalIdentifiersOf(const std::string& deviceId) {
    return db_->deviceIdentifiers().select("device_id = ? AND namespace = 'internal'", params(deviceId));
}

std::optional<DeviceIdentifier> Operations::activePrimary(const std::string& deviceId) {
    for (auto& identifier : internalIdentifiersOf(deviceId)) {
        if (isActive(identifier) && identifier.isPrimary) return std::move(identifier);
    }
    return std::nullopt;
}

Instant Operations::retireIdentifierRow(const DeviceIdentifier& identifier, const Context& context) {
    const auto end = endAfterStart(context.at, identifier.validFrom);
    if (!end) throw OperationRefused("Обозначение введено секунду назад: повторите смену через мгновение");

    DeviceIdentifiersCompanion update;
    update.isPrimary = false;
    update.validTo = *end;
    db_->deviceIdentifiers().update(update, "id = ?", params(identifier.id));

    Json values = Json::object();
    values["valid_to"] = formatInstant(*end);
    values["is_primary"] = false;
    Json old = Json::object();
    old["valid_to"] = nullptr;
    old["is_primary"] = identifier.isPrimary;
    audit_.write(context.actorText, context.at, identifier.id, "device_identifiers", values, "update",
                 context.operationId, {.oldValues = &old});
    return *end;
}

DeviceIdentifier Operations::addIdentifier(const std::string& deviceId, std::string_view code,
                                           std::string_view kind) {
    if (kind != "code" && kind != "serial_number") {
        throw OperationRefused("Неизвестный вид обозначения: " + std::string(kind));
    }
    const std::string trimmed = requireCode(code);
    return runOperation([&](Instant at) {
        const Device device = requireEditable(deviceId);
        requireCodeFree(trimmed, device.id);

        const Context context = startWrites(at);
        auto row = DeviceIdentifiersCompanion::insert(newUuid(), device.id, trimmed, normalizeCode(trimmed));
        row.kind = std::string(kind);
        row.validFrom = at;
        const DeviceIdentifier identifier = db_->deviceIdentifiers().insertReturning(row);

        Json values = Json::object();
        values["device_id"] = device.id;
        values["code_original"] = trimmed;
        values["is_primary"] = false;
        values["kind"] = identifier.kind;
        audit_.write(context.actorText, at, identifier.id, "device_identifiers", values, "insert",
                     context.operationId);

        Json payload = Json::object();
        payload["device_id"] = device.id;
        payload["identifier_id"] = identifier.id;
        payload["code"] = trimmed;
        payload["kind"] = identifier.kind;
        payload["is_primary"] = false;
        payload["at"] = formatInstant(at);
        payload["actor_text"] = orNull(context.actorText);
        enqueue("add_identifier", payload, context.operationId);
        return identifier;
    });
}

DeviceIdentifier Operations::changePrimaryCode(const std::string& deviceId, std::string_view code) {
    const std::string trimmed = requireCode(code);
    return runOperation([&](Instant at) {
        const Device device = requireEditable(deviceId);
        const std::string normalized = normalizeCode(trimmed);
        const auto primary = activePrimary(device.id);
        if (primary && primary->codeNormalized == normalized) {
            throw OperationRefused("«" + trimmed + "» уже основной код этой карточки");
        }
        std::optional<DeviceIdentifier> promoted;
        for (auto& identifier : internalIdentifiersOf(device.id)) {
            if (isActive(identifier) && identifier.codeNormalized == normalized) {
                promoted = std::move(identifier);
                break;
            }
        }
        if (!promoted) requireCodeFree(trimmed, device.id);

        Context context = startWrites(at);
        // When the old primary started ahead of this clock, the new one takes over when the old one ends.
        if (primary) context.at = std::max(context.at, retireIdentifierRow(*primary, context));

        DeviceIdentifier current;
        if (!promoted) {
            auto row = DeviceIdentifiersCompanion::insert(newUuid(), device.id, trimmed, normalized);
            row.isPrimary = true;
            row.validFrom = context.at;
            current = db_->deviceIdentifiers().insertReturning(row);

            Json values = Json::object();
            values["device_id"] = device.id;
            values["code_original"] = trimmed;
            values["is_primary"] = true;
            audit_.write(context.actorText, at, current.id, "device_identifiers", values, "insert",
                         context.operationId);
        } else {
            DeviceIdentifiersCompanion update;
            update.isPrimary = true;
            db_->deviceIdentifiers().update(update, "id = ?", params(promoted->id));
            current = *db_->deviceIdentifiers().selectOne("id = ?", params(promoted->id));

            Json values = Json::object();
            values["is_primary"] = true;
            Json old = Json::object();
            old["is_primary"] = false;
            audit_.write(context.actorText, at, current.id, "device_identifiers", values, "update",
                         context.operationId, {.oldValues = &old});
        }

        Json payload = Json::object();
        payload["device_id"] = device.id;
        payload["old_identifier_id"] = primary ? Json(primary->id) : Json(nullptr);
        payload["old_code"] = primary ? Json(primary->codeOriginal) : Json(nullptr);
        payload["new_identifier_id"] = current.id;
        payload["new_code"] = trimmed;
        payload["at"] = formatInstant(context.at);
        payload["actor_text"] = orNull(context.actorText);
        enqueue("change_code", payload, context.operationId);
        return current;
    });
}

void Operations::retireIdentifier(const std::string& identifierId) {
    runOperation([&](Instant at) {
        const auto identifier =
            db_->deviceIdentifiers().selectOne("id = ? AND namespace = 'internal'", params(identifierId));
        if (!identifier) throw OperationRefused("Обозначение не найдено");
        requireEditable(identifier->deviceId);
        if (!isActive(*identifier)) {
            throw OperationRefused("Обозначение «" + identifier->codeOriginal + "» уже не действует");
        }

        const Context context = startWrites(at);
        const Instant end = retireIdentifierRow(*identifier, context);

        Json payload = Json::object();
        payload["device_id"] = identifier->deviceId;
        payload["identifier_id"] = identifier->id;
        payload["code"] = identifier->codeOriginal;
        payload["at"] = formatInstant(end);
        payload["actor_text"] = orNull(context.actorText);
        enqueue("retire_identifier", payload, context.operationId);
    });
}

}  // namespace norvane
