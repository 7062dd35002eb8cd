/*
 * Runs the shared steps behind the equipment write operations: lookups, refusal checks, the
 * writers of journal entries and card changes, and the call that queues outbox work. Operations
 * owns these steps through a pointer, and its methods combine them inside one transaction, passing
 * the same write context to each writer. Both writers change the row first and then record the
 * audit entry. Rules a user can break raise OperationRefused, while malformed JSON or unknown
 * columns raise std::invalid_argument.
 */
#include "domain/operations.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/errors.h"
#include "common/text.h"
#include "data/column_json.h"
#include "data/identifiers.h"
#include "domain/operations_internal.h"

namespace norvane {

namespace {

[[noreturn]] void wrongValue(std::string_view key) {
    throw std::invalid_argument("Неподходящее значение поля карточки: " + std::string(key));
}

// The columns a card change may set: the card's fields and the archive mark.
bool changeableCardColumn(std::string_view key) {
    if (key == "archived_at") return true;
    // The visitor cannot stop early, so the result is accumulated and a match survives the columns
    // visited after it.
    bool found = false;
    forEachCardField([&](const ColumnSpec& column, auto) { found = found || column.sqlName == key; });
    return found;
}

}  // namespace

Operations::Operations(AppDatabase& db, Clock now)
    : steps_(std::make_unique<OperationSteps>(db, std::move(now))) {}
// Defined here, where OperationSteps is a complete type: the unique_ptr member cannot delete it
// from the header, which has only a forward declaration. The moves follow for the same reason.
Operations::~Operations() = default;
Operations::Operations(Operations&&) noexcept = default;
Operations& Operations::operator=(Operations&&) noexcept = default;

std::optional<DeviceEvent> Operations::findEvent(const std::string& eventId) {
    return steps_->findEvent(eventId);
}

std::optional<Device> Operations::findDevice(const std::string& deviceId) {
    return steps_->findDevice(deviceId);
}

OperationSteps::OperationSteps(AppDatabase& db, Clock now) : db_(&db), assembly_(db), now_(std::move(now)) {}

std::optional<DeviceEvent> OperationSteps::findEvent(const std::string& eventId) {
    return db_->deviceEvents().selectOne("id = ?", params(eventId));
}

std::optional<Device> OperationSteps::findDevice(const std::string& deviceId) {
    return assembly_.device(deviceId);
}

Device OperationSteps::requireDevice(const std::string& deviceId) {
    auto device = findDevice(deviceId);
    if (!device) throw OperationRefused("Экземпляр не найден");
    return std::move(*device);
}

void OperationSteps::requireNotArchived(const Device& device) {
    if (device.archivedAt) {
        throw OperationRefused("«" + device.displayName + "» в архиве: сначала верните карточку из архива");
    }
}

// Existence is checked before the archive mark, and the row just read is returned so that callers
// compare and write against it. Archiving and restoring call requireDevice instead, because they
// have their own rule for the mark.
Device OperationSteps::requireEditable(const std::string& deviceId) {
    Device device = requireDevice(deviceId);
    requireNotArchived(device);
    return device;
}

// An absent id passes, which lets a card have no type or no location; only a given id must exist.
void OperationSteps::requireTypeAndLocation(const std::optional<std::string>& deviceTypeId,
                                            const std::optional<std::string>& locationId) {
    if (deviceTypeId && db_->deviceTypes().countWhere("id = ?", params(*deviceTypeId)) == 0) {
        throw OperationRefused("Такого типа устройства нет");
    }
    if (locationId && db_->locations().countWhere("id = ?", params(*locationId)) == 0) {
        throw OperationRefused("Такого места нет");
    }
}

DeviceEvent OperationSteps::writeEvent(const WriteContext& context, const Json& details,
                                       const std::string& deviceId, const std::string& eventType,
                                       const std::string& title, const EventOptions& options) {
    // Null members are dropped at the top level only. Details of {"reason": null, "fields":
    // {"description": {"old": null}}} lose "reason" but keep the inner null, so an old value that
    // was absent stays recorded.
    Json kept = Json::object();
    if (!details.is_null()) {
        if (!details.is_object())
            throw std::invalid_argument("Подробности события должны быть объектом JSON");
        for (const auto& [key, value] : details.items()) {
            if (!value.is_null()) kept[key] = value;
        }
    }
    // Without a given date the event counts as having happened exactly at the operation's time.
    const EventDate occurred = options.occurred ? *options.occurred : EventDate::exact(context.at());
    const std::optional<std::string> description = blankToNull(options.description);

    auto row = DeviceEventsCompanion::insert(options.id ? *options.id : newUuid(), deviceId, eventType,
                                             context.at());
    row.title = title;
    row.description = description;
    row.occurredAt = occurred.occurredAt();
    row.occurredDatePrecision = std::string(datePrecisionCode(occurred.precision()));
    row.occurredDateIsEstimated = occurred.estimated();
    row.status = std::string("confirmed");
    row.sourceKind = std::string("manual");
    // Details with nothing left are stored as a null column, not as an empty object.
    row.detailsJson = kept.empty() ? std::optional<std::string>() : dumpJson(kept);
    row.actorText = context.actorText();
    row.correctionOfEventId = options.correctionOfEventId;
    DeviceEvent event = db_->deviceEvents().insertReturning(row);

    // The audit takes the cleaned description and the resolved date, so it agrees with the
    // inserted row and not with the raw options.
    Json values = Json::object();
    values["device_id"] = deviceId;
    values["event_type"] = eventType;
    values["description"] = jsonOrNull(description);
    values["occurred_at"] = jsonOrNull(occurred.occurredAt());
    values["occurred_date_precision"] = datePrecisionCode(occurred.precision());
    values["correction_of_event_id"] = jsonOrNull(options.correctionOfEventId);
    AuditWriter::write(context, {.entityKind = "device_events",
                                 .entityId = event.id,
                                 .newValues = values,
                                 .operation = options.correctionOfEventId ? "correction" : "insert"});
    return event;
}

Json OperationSteps::deviceFieldValue(const Device& device, std::string_view key) {
    if (!changeableCardColumn(key)) {
        throw std::invalid_argument("Поле карточки не поддерживается: " + std::string(key));
    }
    return fieldJsonOf(device, key);
}

Device OperationSteps::applyDeviceChange(const Device& device, const Json& change,
                                         const WriteContext& context, std::string_view operation) {
    if (!change.is_object()) throw std::invalid_argument("Изменение карточки должно быть объектом JSON");
    Json oldValues = Json::object();
    // Reading the old values also checks the keys: a column that may not be changed throws here,
    // before any row is touched.
    for (const auto& [key, value] : change.items()) oldValues[key] = deviceFieldValue(device, key);

    DevicesCompanion update;
    for (const auto& [key, value] : change.items()) {
        if (!setSlotFromJson(update, key, value)) wrongValue(key);
    }
    // The normalized name is derived, so it must follow every change of the display name. It is
    // set outside the change list and therefore does not appear in the audit values.
    if (update.displayName.hasValue())
        update.displayNameNormalized = normalizeName(update.displayName.value());
    // The version is counted from the passed row, so that row must be the one read in the running
    // operation. Version 4 becomes 5, and the audit names 4 as its base.
    update.version = device.version + 1;
    db_->devices().update(update, "id = ?", params(device.id));

    AuditWriter::write(context, {.entityKind = "devices",
                                 .entityId = device.id,
                                 .newValues = change,
                                 .operation = operation,
                                 .baseVersion = device.version,
                                 .oldValues = &oldValues});
    // The row is read again so that the caller gets what is stored, including the new version.
    return requireDevice(device.id);
}

// createdAt is a clock reading of its own, taken when the work is queued; the operation's time
// travels in the payload's "at".
void OperationSteps::enqueue(const WriteContext& context, OutboxKind kind, const Json& payload) {
    enqueueOperation(context, {.kind = kind, .payload = payload, .createdAt = now_()});
}

std::optional<std::string> OperationSteps::blankToNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimText(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Gives an end time later than the start when compared in whole seconds. With a start of 10:00:05,
// an end at 10:00:07 is kept, one at 10:00:05 gives none, and one at 10:00:03, from a clock set
// back, becomes 10:00:06. Without a start the time passes unchanged.
std::optional<Instant> OperationSteps::endAfterStart(Instant at, const std::optional<Instant>& start) {
    if (!start) return at;
    const Instant now = OperationSteps::wholeSecondsOf(at);
    const Instant begun = OperationSteps::wholeSecondsOf(*start);
    if (now > begun) return at;
    if (now == begun) return std::nullopt;
    return begun + std::chrono::seconds(1);
}

Instant OperationSteps::wholeSecondsOf(Instant time) { return wholeSeconds(time); }

// This is the version the server knows, not the local one that applyDeviceChange raises. When
// there is none, the key is left out instead of being sent as null.
void OperationSteps::putBaseVersion(Json& payload, const Device& device) {
    if (device.serverVersion) payload["base_version"] = *device.serverVersion;
}

}  // namespace norvane
