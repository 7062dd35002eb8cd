// Journal entries.
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

// Writes one journal entry for a device and, when the entry reports a different technical status,
// changes the device in the same journaled write. Input that needs no database is refused first;
// the caller's event id then decides whether this is a repeat, which returns the stored entry and
// writes nothing. A new entry goes to the event table, then the status to the device, and last one
// outbox operation carries both.
DeviceEvent Operations::addEntry(const std::string& deviceId, const std::string& eventId, bool hasPhotos,
                                 QuickEntryKind kind, const std::optional<std::string>& newTechnicalStatus,
                                 std::string_view text) {
    const std::string trimmed = trimText(text);
    if (trimmed.empty() && !hasPhotos)
        throw OperationRefused("Запись без текста и без фотографии не сохраняется");
    if (newTechnicalStatus && !isTechnicalStatus(*newTechnicalStatus)) {
        throw OperationRefused("Неизвестное техническое состояние: " + *newTechnicalStatus);
    }

    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const Device device = steps_->requireDevice(deviceId);
        // This comes before the archive check, so a repeat still succeeds when the device was
        // archived after the first attempt.
        if (auto existing = steps_->findEvent(eventId)) {
            // A repeat after a partial failure: the entry is already written, whatever the repeat holds.
            if (existing->deviceId == device.id) return std::move(*existing);
            throw OperationRefused("Запись с таким идентификатором относится к другому экземпляру");
        }
        steps_->requireNotArchived(device);

        // Naming the status the device already has leaves a plain entry: no device update, and no
        // status_change or base version in the payload.
        const bool statusChanges = newTechnicalStatus && *newTechnicalStatus != device.technicalStatus;
        Json statusChange = nullptr;
        if (statusChanges)
            statusChange = Json::object({{"old", device.technicalStatus}, {"new", *newTechnicalStatus}});
        const std::string eventType(quickEntryEventType(kind));
        const std::string title(quickEntryTitle(kind));

        Json details = Json::object();
        // Without a change this is null, which writeEvent drops, so the event stores no details.
        details["status_change"] = statusChange;
        DeviceEvent event = steps_->writeEvent(context, details, device.id, eventType, title,
                                               {.id = eventId, .description = trimmed});
        if (statusChanges) {
            steps_->applyDeviceChange(device, Json::object({{"technical_status", *newTechnicalStatus}}),
                                      context);
        }

        Json payload = Json::object();
        payload["event_id"] = event.id;
        payload["device_id"] = device.id;
        payload["event_type"] = eventType;
        payload["title"] = title;
        payload["description"] = trimmed.empty() ? Json(nullptr) : Json(trimmed);
        payload["occurred_at"] = formatInstant(at);
        payload["occurred_date_precision"] = "exact";
        if (statusChanges) {
            payload["status_change"] = statusChange;
            // The device was read before applyDeviceChange, so the base version describes the
            // state that the change started from.
            steps_->putBaseVersion(payload, device);
        }
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::deviceEvent, payload);
        return event;
    });
}

}  // namespace norvane
