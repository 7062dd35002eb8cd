// Further codes and serial numbers of a device, its primary code, and the retirement of identifiers. Only
// identifiers of the namespace "internal" are looked up: the others belong to the server.

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "data/sql_rules.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

namespace {

// Adds codes and serial numbers to a device, replaces its primary code and ends identifiers
// without deleting their rows. The public operations reject unusable text first, then work inside
// one journaled write: they check the device and the code, change the identifier rows with an
// audit record for each, and queue one outbox operation. Ending goes through retireIdentifierRow,
// whose returned time must be used for whatever follows, since it can differ from the operation's
// own time.
std::string requireCode(std::string_view code) {
    std::string trimmed = trimText(code);
    if (trimmed.empty()) throw OperationRefused("Код не может быть пустым");
    return trimmed;
}

// Refuses a code with an active holder and words the refusal by whether that holder is this device
// or another one. changePrimaryCode looks through the device's own active identifiers before
// calling this, so that an existing code is promoted instead of being refused here.
void requireCodeFree(OperationSteps& steps, const std::string& code, const std::string& deviceId) {
    const auto holder = steps.activeHolderOfCode(code);
    if (!holder) return;
    if (holder->id == deviceId) throw OperationRefused("Код «" + code + "» уже есть у этой карточки");
    throw OperationRefused("Код «" + code + "» уже действует у «" + holder->displayName +
                           "». Откройте ту карточку или укажите другой код");
}

// Retired rows are included, so callers must filter with isActiveIdentifier.
std::vector<DeviceIdentifier> internalIdentifiersOf(OperationSteps& steps, const std::string& deviceId) {
    return steps.db().deviceIdentifiers().select("device_id = ? AND namespace = 'internal'",
                                                 params(deviceId));
}

// Returns the first active primary found, or none for a device that has no primary code.
std::optional<DeviceIdentifier> activePrimary(OperationSteps& steps, const std::string& deviceId) {
    for (auto& identifier : internalIdentifiersOf(steps, deviceId)) {
        // The list is a temporary that lives for this loop only, so the element can be moved out
        // of it.
        if (sql::isActiveIdentifier(identifier) && identifier.isPrimary) return std::move(identifier);
    }
    return std::nullopt;
}

// Closes the row by setting its end and clearing the primary flag, and returns that end for the
// caller's payload or for the start of a successor. The identifier must still be active: the audit
// record states the old valid_to as null without looking at the row.
Instant retireIdentifierRow(OperationSteps& steps, const DeviceIdentifier& identifier,
                            const WriteContext& context) {
    const auto end = OperationSteps::endAfterStart(context.at(), identifier.validFrom);
    // With a start at 10:00:05, a clock within that same second is refused and a clock at 10:00:07
    // ends the row at 10:00:07. With a start at 10:00:09 and the clock at 10:00:05, the end is
    // 10:00:10.
    if (!end) throw OperationRefused("Обозначение введено секунду назад: повторите смену через мгновение");

    DeviceIdentifiersCompanion update;
    update.isPrimary = false;
    update.validTo = *end;
    steps.db().deviceIdentifiers().update(update, "id = ?", params(identifier.id));

    Json values = Json::object();
    values["valid_to"] = formatInstant(*end);
    values["is_primary"] = false;
    Json old = Json::object();
    old["valid_to"] = nullptr;
    old["is_primary"] = identifier.isPrimary;
    AuditWriter::write(context, {.entityKind = "device_identifiers",
                                 .entityId = identifier.id,
                                 .newValues = values,
                                 .operation = "update",
                                 .oldValues = &old});
    return *end;
}

}  // namespace

// Adds a further identifier that is not primary, even when the device has no primary code yet;
// changePrimaryCode can promote it later. The kind and blank checks need no database, so they run
// before the write begins.
DeviceIdentifier Operations::addIdentifier(const std::string& deviceId, std::string_view code,
                                           std::string_view kind) {
    if (kind != "code" && kind != "serial_number") {
        throw OperationRefused("Неизвестный вид обозначения: " + std::string(kind));
    }
    const std::string trimmed = requireCode(code);
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const Device device = steps_->requireEditable(deviceId);
        requireCodeFree(*steps_, trimmed, device.id);
        auto row = DeviceIdentifiersCompanion::insert(newUuid(), device.id, trimmed, normalizeCode(trimmed));
        row.kind = std::string(kind);
        // retireIdentifierRow later measures the end against this start, which is why a code
        // cannot be retired in the second it was added.
        row.validFrom = at;
        const DeviceIdentifier identifier = steps_->db().deviceIdentifiers().insertReturning(row);

        Json values = Json::object();
        values["device_id"] = device.id;
        values["code_original"] = trimmed;
        values["is_primary"] = false;
        values["kind"] = identifier.kind;
        AuditWriter::write(context, {.entityKind = "device_identifiers",
                                     .entityId = identifier.id,
                                     .newValues = values,
                                     .operation = "insert"});

        Json payload = Json::object();
        payload["device_id"] = device.id;
        payload["identifier_id"] = identifier.id;
        payload["code"] = trimmed;
        payload["kind"] = identifier.kind;
        payload["is_primary"] = false;
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::addIdentifier, payload);
        return identifier;
    });
}

// Handles three cases by normalized code. The current primary is refused, another active code of
// this device is promoted, and a code nobody holds is inserted as a new row. In the last two the
// old primary is retired, not kept as a secondary code: going from "A-1" to "B-2" leaves "A-1"
// inactive.
DeviceIdentifier Operations::changePrimaryCode(const std::string& deviceId, std::string_view code) {
    const std::string trimmed = requireCode(code);
    return steps_->run([&](WriteContext& context) {
        const Device device = steps_->requireEditable(deviceId);
        const std::string normalized = normalizeCode(trimmed);
        const auto primary = activePrimary(*steps_, device.id);
        // Comparing normalized forms means that retyping the primary in an equivalent spelling is
        // not taken for a change.
        if (primary && primary->codeNormalized == normalized) {
            throw OperationRefused("«" + trimmed + "» уже основной код этой карточки");
        }
        std::optional<DeviceIdentifier> promoted;
        for (auto& identifier : internalIdentifiersOf(*steps_, device.id)) {
            // A retired identifier with the same code is not revived; the code then gets a new
            // row, which keeps the old period intact.
            if (sql::isActiveIdentifier(identifier) && identifier.codeNormalized == normalized) {
                promoted = std::move(identifier);
                break;
            }
        }
        // Runs before the old primary is retired, so a taken code is refused before any row is
        // touched.
        if (!promoted) requireCodeFree(*steps_, trimmed, device.id);
        // When the old primary started ahead of this clock, the new one takes over when the old one ends.
        Instant startsAt = context.at();
        // With the clock at 10:00:05 and an old primary started at 10:00:09, the retirement
        // returns 10:00:10 and startsAt becomes 10:00:10. Without a primary it stays at the
        // operation's time.
        if (primary) startsAt = std::max(startsAt, retireIdentifierRow(*steps_, *primary, context));

        DeviceIdentifier current;
        if (!promoted) {
            auto row = DeviceIdentifiersCompanion::insert(newUuid(), device.id, trimmed, normalized);
            row.isPrimary = true;
            row.validFrom = startsAt;
            current = steps_->db().deviceIdentifiers().insertReturning(row);

            Json values = Json::object();
            values["device_id"] = device.id;
            values["code_original"] = trimmed;
            values["is_primary"] = true;
            AuditWriter::write(context, {.entityKind = "device_identifiers",
                                         .entityId = current.id,
                                         .newValues = values,
                                         .operation = "insert"});
        } else {
            // A promoted identifier keeps its row, id and original start; only the flag changes,
            // so startsAt reaches the payload but not this row.
            DeviceIdentifiersCompanion update;
            update.isPrimary = true;
            steps_->db().deviceIdentifiers().update(update, "id = ?", params(promoted->id));
            // The promoted copy was read before the update and still says it is not primary, so
            // the row is read again for the result.
            current = *steps_->db().deviceIdentifiers().selectOne("id = ?", params(promoted->id));

            Json values = Json::object();
            values["is_primary"] = true;
            Json old = Json::object();
            old["is_primary"] = false;
            AuditWriter::write(context, {.entityKind = "device_identifiers",
                                         .entityId = current.id,
                                         .newValues = values,
                                         .operation = "update",
                                         .oldValues = &old});
        }

        Json payload = Json::object();
        payload["device_id"] = device.id;
        // The primary was read before its retirement and is still at hand here; both old fields
        // are null when the device had none.
        payload["old_identifier_id"] = primary ? Json(primary->id) : Json(nullptr);
        payload["old_code"] = primary ? Json(primary->codeOriginal) : Json(nullptr);
        payload["new_identifier_id"] = current.id;
        payload["new_code"] = trimmed;
        payload["at"] = formatInstant(startsAt);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::changeCode, payload);
        return current;
    });
}

// An identifier of another namespace is reported as not found, the same as an unknown id. The
// primary code may be retired too, which leaves the device without one, as no successor is chosen.
void Operations::retireIdentifier(const std::string& identifierId) {
    steps_->run([&](WriteContext& context) {
        const auto identifier = steps_->db().deviceIdentifiers().selectOne(
            "id = ? AND namespace = 'internal'", params(identifierId));
        if (!identifier) throw OperationRefused("Обозначение не найдено");
        // Called only for its refusal; the returned device is not needed.
        steps_->requireEditable(identifier->deviceId);
        // retireIdentifierRow relies on this check, because it would otherwise overwrite an
        // earlier end and audit it as null.
        if (!sql::isActiveIdentifier(*identifier)) {
            throw OperationRefused("Обозначение «" + identifier->codeOriginal + "» уже не действует");
        }
        const Instant end = retireIdentifierRow(*steps_, *identifier, context);

        Json payload = Json::object();
        payload["device_id"] = identifier->deviceId;
        payload["identifier_id"] = identifier->id;
        payload["code"] = identifier->codeOriginal;
        // The time the row actually ended, which is later than the operation's time when the start
        // lay ahead of this clock.
        payload["at"] = formatInstant(end);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::retireIdentifier, payload);
    });
}

}  // namespace norvane
