// Card edits: update, archive, restore.
#include <array>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "data/column_json.h"
#include "data/sql_rules.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

// Compares the stored card with an edited copy and writes only the difference. The checks that
// need no database come before the transaction starts.
Device Operations::updateDevice(const std::string& deviceId, const DeviceEdit& edit) {
    const std::string name = trimText(edit.displayName);
    if (name.empty()) throw OperationRefused("Название не может быть пустым");
    if (!isTechnicalStatus(edit.technicalStatus)) {
        throw OperationRefused("Неизвестное техническое состояние: " + edit.technicalStatus);
    }

    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const Device device = steps_->requireEditable(deviceId);
        steps_->requireTypeAndLocation(edit.deviceTypeId, edit.currentLocationId);

        // The edit in the card's columns; blank notes and restrictions count as none on both sides.
        Device edited = device;
        // The copy starts from the stored row, so a card field that the edit does not cover
        // compares equal and stays out of the change.
        edited.displayName = name;
        edited.deviceTypeId = edit.deviceTypeId;
        edited.currentLocationId = edit.currentLocationId;
        edited.technicalStatus = edit.technicalStatus;
        edited.manufacturedYear = edit.manufactured.year();
        edited.manufacturedMonth = edit.manufactured.month();
        edited.manufacturedDay = edit.manufactured.day();
        edited.manufacturedDateIsEstimated = edit.manufactured.estimated();
        edited.notes = steps_->blankToNull(edit.notes);
        edited.individualRestrictions = steps_->blankToNull(edit.individualRestrictions);
        // Used for the comparison only. Stored notes of "  " against an empty edit are both none,
        // so they cause no change and the row keeps its blanks; the old values reported later
        // still come from the untouched device.
        Device stored = device;
        stored.notes = steps_->blankToNull(device.notes);
        stored.individualRestrictions = steps_->blankToNull(device.individualRestrictions);

        // The change list in the card's fixed field order, holding only the fields that differ.
        Json change = Json::object();
        forEachCardField([&](const ColumnSpec& column, auto field) {
            if (stored.*field != edited.*field) change[column.sqlName] = fieldToJson(edited.*field);
        });
        // Leaving here keeps the version as it is and writes no event, audit record or outbox
        // operation.
        if (change.empty()) return device;
        std::optional<std::string> statusEventId;
        // A new status also gets a journal entry, whose id travels in the payload next to the card
        // change. Other edits send a null id there.
        if (change.contains("technical_status")) {
            Json details = Json::object();
            details["status_change"] =
                Json::object({{"old", device.technicalStatus}, {"new", edit.technicalStatus}});
            statusEventId = steps_
                                ->writeEvent(context, details, device.id, "status_change",
                                             "Изменено техническое состояние")
                                .id;
        }
        Device changed = steps_->applyDeviceChange(device, change, context);

        Json changes = Json::object();
        for (const auto& [key, value] : change.items()) {
            // The old value must come from the row read before the update; taking it from the
            // changed row would put the new value on both sides.
            changes[key] = Json::object({{"old", steps_->deviceFieldValue(device, key)}, {"new", value}});
        }
        // The server takes the manufacturing date whole: its unchanged parts travel too.
        bool manufacturedChanged = false;
        for (const std::string_view key : manufacturedDateColumns)
            manufacturedChanged = manufacturedChanged || change.contains(key);
        // If only the month goes from 5 to 6, the year 2020 is sent as old 2020, new 2020. These
        // pairs are added to the payload alone, so the card update and its audit record still hold
        // just the real differences.
        if (manufacturedChanged) {
            for (const std::string_view key : manufacturedDateColumns) {
                if (change.contains(key)) continue;
                const Json stored = steps_->deviceFieldValue(device, key);
                changes[key] = Json::object({{"old", stored}, {"new", stored}});
            }
        }

        Json payload = Json::object();
        payload["device_id"] = device.id;
        steps_->putBaseVersion(payload, device);
        payload["changes"] = changes;
        payload["status_event_id"] = jsonOrNull(statusEventId);
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::updateDevice, payload);
        return changed;
    });
}

// Refuses a card that is already archived, then one installed in another device, then one with
// devices still installed in it. An archived card therefore takes no part in a current assembly at
// this moment.
Device Operations::archiveDevice(const std::string& deviceId) {
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const Device device = steps_->requireDevice(deviceId);
        if (device.archivedAt) throw OperationRefused("«" + device.displayName + "» уже в архиве");
        if (auto membership = steps_->assembly().currentMembership(device.id)) {
            // The parent is looked up only to name it in the message; if it cannot be found, the
            // refusal still stands with "?" in its place.
            const auto parent = steps_->assembly().device(membership->parentDeviceId);
            throw OperationRefused("«" + device.displayName + "» установлен в «" +
                                   (parent ? parent->displayName : std::string("?")) +
                                   "»: сначала снимите его");
        }
        std::vector<std::string> children;
        for (const auto& membership : steps_->assembly().membershipsOfParent(device.id)) {
            // Ended memberships are skipped, so devices that were removed earlier do not block
            // archiving.
            if (!sql::isCurrentMembership(membership)) continue;
            const auto child = steps_->assembly().device(membership.childDeviceId);
            children.push_back(child ? child->displayName : std::string("?"));
        }
        if (!children.empty()) {
            std::string names;
            // At most three names are listed and the rest are counted: five children A to E give
            // «A», «B», «C» и ещё 2, while exactly three get no tail.
            for (size_t index = 0; index < children.size() && index < 3; ++index) {
                if (index > 0) names += ", ";
                names += "«" + children[index] + "»";
            }
            if (children.size() > 3) names += " и ещё " + std::to_string(children.size() - 3);
            throw OperationRefused("В «" + device.displayName + "» установлено: " + names +
                                   ". Сначала снимите вложенные экземпляры");
        }
        // The mark goes through the same writer as a card edit, so it raises the version too. Its
        // time is the operation's time, equal to the payload's "at".
        Device archived = steps_->applyDeviceChange(
            device, Json::object({{"archived_at", formatInstant(at)}}), context, "archive");
        Json payload = Json::object();
        payload["device_id"] = device.id;
        steps_->putBaseVersion(payload, device);
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::archiveDevice, payload);
        return archived;
    });
}

Device Operations::restoreDevice(const std::string& deviceId) {
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        // requireEditable would refuse every archived card, so only existence is required here and
        // the archive mark is tested the other way round.
        const Device device = steps_->requireDevice(deviceId);
        if (!device.archivedAt) throw OperationRefused("«" + device.displayName + "» не в архиве");
        // A JSON null clears the column, and the audit record keeps the former archive time as the
        // old value.
        Device restored =
            steps_->applyDeviceChange(device, Json::object({{"archived_at", nullptr}}), context);
        Json payload = Json::object();
        payload["device_id"] = device.id;
        // Taken from the row read before the change, like the other card operations.
        steps_->putBaseVersion(payload, device);
        payload["at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::restoreDevice, payload);
        return restored;
    });
}

}  // namespace norvane
