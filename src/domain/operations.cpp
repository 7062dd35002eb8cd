#include "domain/operations.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/errors.h"
#include "common/text.h"
#include "data/identifiers.h"
#include "domain/operations_internal.h"

namespace norvane {

namespace {

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json orNull(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

[[noreturn]] void wrongValue(std::string_view key) {
    throw std::invalid_argument("Неподходящее значение поля карточки: " + std::string(key));
}

Value<std::string> textOrNull(const Json& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) wrongValue(key);
    return value.get<std::string>();
}

std::string requiredText(const Json& value, std::string_view key) {
    if (!value.is_string()) wrongValue(key);
    return value.get<std::string>();
}

Value<std::int64_t> integerOrNull(const Json& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer()) wrongValue(key);
    const auto number = jsonToInt64(value);
    if (!number) wrongValue(key);
    return *number;
}

}  // namespace

Operations::Operations(AppDatabase& db, Clock now)
    : steps_(std::make_unique<OperationSteps>(db, std::move(now))) {}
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

Device OperationSteps::requireEditable(const std::string& deviceId) {
    Device device = requireDevice(deviceId);
    requireNotArchived(device);
    return device;
}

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
    Json kept = Json::object();
    if (!details.is_null()) {
        if (!details.is_object())
            throw std::invalid_argument("Подробности события должны быть объектом JSON");
        for (const auto& [key, value] : details.items()) {
            if (!value.is_null()) kept[key] = value;
        }
    }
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
    row.detailsJson = kept.empty() ? std::optional<std::string>() : dumpJson(kept);
    row.actorText = context.actorText();
    row.correctionOfEventId = options.correctionOfEventId;
    DeviceEvent event = db_->deviceEvents().insertReturning(row);

    Json values = Json::object();
    values["device_id"] = deviceId;
    values["event_type"] = eventType;
    values["description"] = orNull(description);
    values["occurred_at"] =
        occurred.occurredAt() ? Json(formatInstant(*occurred.occurredAt())) : Json(nullptr);
    values["occurred_date_precision"] = datePrecisionCode(occurred.precision());
    values["correction_of_event_id"] = orNull(options.correctionOfEventId);
    AuditWriter::write(context, {.entityKind = "device_events",
                                 .entityId = event.id,
                                 .newValues = values,
                                 .operation = options.correctionOfEventId ? "correction" : "insert"});
    return event;
}

Json OperationSteps::deviceFieldValue(const Device& device, std::string_view key) {
    if (key == "display_name") return device.displayName;
    if (key == "device_type_id") return orNull(device.deviceTypeId);
    if (key == "current_location_id") return orNull(device.currentLocationId);
    if (key == "technical_status") return device.technicalStatus;
    if (key == "manufactured_year") return orNull(device.manufacturedYear);
    if (key == "manufactured_month") return orNull(device.manufacturedMonth);
    if (key == "manufactured_day") return orNull(device.manufacturedDay);
    if (key == "manufactured_date_is_estimated") return device.manufacturedDateIsEstimated;
    if (key == "notes") return orNull(device.notes);
    if (key == "individual_restrictions") return orNull(device.individualRestrictions);
    if (key == "archived_at")
        return device.archivedAt ? Json(formatInstant(*device.archivedAt)) : Json(nullptr);
    throw std::invalid_argument("Поле карточки не поддерживается: " + std::string(key));
}

Device OperationSteps::applyDeviceChange(const Device& device, const Json& change,
                                         const WriteContext& context, std::string_view operation) {
    if (!change.is_object()) throw std::invalid_argument("Изменение карточки должно быть объектом JSON");
    Json oldValues = Json::object();
    for (const auto& [key, value] : change.items()) oldValues[key] = deviceFieldValue(device, key);

    DevicesCompanion update;
    for (const auto& [key, value] : change.items()) {
        if (key == "display_name") {
            const std::string name = requiredText(value, key);
            update.displayName = name;
            update.displayNameNormalized = normalizeName(name);
        } else if (key == "device_type_id") {
            update.deviceTypeId = textOrNull(value, key);
        } else if (key == "current_location_id") {
            update.currentLocationId = textOrNull(value, key);
        } else if (key == "technical_status") {
            update.technicalStatus = requiredText(value, key);
        } else if (key == "manufactured_year") {
            update.manufacturedYear = integerOrNull(value, key);
        } else if (key == "manufactured_month") {
            update.manufacturedMonth = integerOrNull(value, key);
        } else if (key == "manufactured_day") {
            update.manufacturedDay = integerOrNull(value, key);
        } else if (key == "manufactured_date_is_estimated") {
            if (!value.is_boolean()) wrongValue(key);
            update.manufacturedDateIsEstimated = value.get<bool>();
        } else if (key == "notes") {
            update.notes = textOrNull(value, key);
        } else if (key == "individual_restrictions") {
            update.individualRestrictions = textOrNull(value, key);
        } else if (key == "archived_at") {
            if (value.is_null()) {
                update.archivedAt = std::nullopt;
            } else {
                const auto parsed = value.is_string() ? parseInstant(value.get<std::string>()) : std::nullopt;
                if (!parsed) wrongValue(key);
                update.archivedAt = *parsed;
            }
        }
    }
    update.version = device.version + 1;
    db_->devices().update(update, "id = ?", params(device.id));

    AuditWriter::write(context, {.entityKind = "devices",
                                 .entityId = device.id,
                                 .newValues = change,
                                 .operation = operation,
                                 .baseVersion = device.version,
                                 .oldValues = &oldValues});
    return requireDevice(device.id);
}

void OperationSteps::enqueue(const WriteContext& context, OutboxKind kind, const Json& payload) {
    enqueueOperation(context, {.kind = kind, .payload = payload, .createdAt = now_()});
}

std::optional<std::string> OperationSteps::blankToNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = trimText(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<Instant> OperationSteps::endAfterStart(Instant at, const std::optional<Instant>& start) {
    if (!start) return at;
    const Instant now = OperationSteps::wholeSecondsOf(at);
    const Instant begun = OperationSteps::wholeSecondsOf(*start);
    if (now > begun) return at;
    if (now == begun) return std::nullopt;
    return begun + std::chrono::seconds(1);
}

Instant OperationSteps::wholeSecondsOf(Instant time) { return wholeSeconds(time); }

void OperationSteps::putBaseVersion(Json& payload, const Device& device) {
    if (device.serverVersion) payload["base_version"] = *device.serverVersion;
}

}  // namespace norvane
