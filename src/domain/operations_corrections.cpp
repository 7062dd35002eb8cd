// Corrections of journal entries.
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/text.h"
#include "domain/effective_event.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

namespace {

// How far past the operation's time a corrected date may lie: one day. At 12:00 on 10 May, 12:00
// on 11 May still passes and anything later is refused.
constexpr auto kMaxAheadOfNow = std::chrono::seconds(86400);

}  // namespace

// Corrections recorded at the same time are told apart by rowid, which keeps their order stable.
std::vector<DeviceEvent> Operations::correctionsOf(const std::string& eventId) {
    return steps_->db().deviceEvents().select("correction_of_event_id = ?", params(eventId),
                                              "recorded_at, rowid");
}

DeviceEvent Operations::correctEvent(const std::string& correctionId, const std::string& eventId,
                                     const std::optional<EventDate>& newDate,
                                     const std::optional<std::string>& newText, std::string_view reason) {
    std::optional<std::string> text;
    if (newText) {
        text = trimText(*newText);
        if (text->empty()) throw OperationRefused("Текст исправления не может быть пустым");
    }
    if (!text && !newDate) throw OperationRefused("Нечего исправлять: ни текст, ни дата не изменены");

    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        // Read before the repeat check, which needs it, but a missing entry is refused only
        // afterwards, so a repeat can still complete.
        const std::optional<DeviceEvent> requested = steps_->findEvent(eventId);
        if (auto existing = steps_->findEvent(correctionId)) {
            // A repeat completes with the correction already written; an id that belongs to any other
            // event is not that correction and must not pass for it.
            const bool sameCorrection =
                existing->correctionOfEventId &&
                (*existing->correctionOfEventId == eventId ||
                 (requested && requested->correctionOfEventId == existing->correctionOfEventId));
            // A correction aimed at another correction is stored against the original entry. If C1
            // corrects E and C2 was requested for C1, C2 names E; its repeat fails the direct
            // comparison with C1 and matches through C1's own target E.
            if (!sameCorrection)
                throw OperationRefused("Запись с таким идентификатором не является этим исправлением");
            return std::move(*existing);
        }
        if (!requested) throw OperationRefused("Запись не найдена");
        DeviceEvent entry = *requested;
        // From here on the entry is the original, so its corrections form a flat list and the
        // rules below test its type and device.
        if (entry.correctionOfEventId) {
            // One step only: the entry a correction corrects, when it still exists.
            if (auto corrected = steps_->findEvent(*entry.correctionOfEventId)) entry = std::move(*corrected);
        }
        // Placed after the repeat check, so a correction already written is returned even if the
        // device has been archived since.
        steps_->requireEditable(entry.deviceId);

        if (newDate) {
            if (entry.eventType == "install" || entry.eventType == "remove") {
                throw OperationRefused(
                    "Дату установки и демонтажа здесь исправить нельзя: от неё зависит период работы в "
                    "сборке. "
                    "Текст записи исправить можно");
            }
            // A date of unknown precision or without a time has nothing to compare and skips this
            // check.
            if (newDate->precision() != DatePrecision::unknown && newDate->occurredAt() &&
                *newDate->occurredAt() > at + kMaxAheadOfNow) {
                throw OperationRefused("Дата факта не может быть в будущем");
            }
        }

        // The new values are compared with the entry as its earlier corrections left it. If text
        // "A" was corrected to "B", sending "B" changes nothing, while "A" is a real change back.
        const EffectiveEvent effective = effectiveEvent(entry, correctionsOf(entry.id));
        Json fields = Json::object();
        const bool textChanges = text && *text != effective.description().value_or(std::string());
        if (textChanges) {
            fields["description"] =
                Json::object({{"old", jsonOrNull(effective.description())}, {"new", *text}});
        }
        if (newDate && !newDate->sameAs(effective.date())) {
            fields["occurred"] =
                Json::object({{"old", effective.date().toJson()}, {"new", newDate->toJson()}});
        }
        if (fields.empty()) throw OperationRefused("Нечего исправлять: значения совпадают с прежними");
        const std::optional<std::string> why = steps_->blankToNull(std::string(reason));
        Json details = Json::object();
        details["corrects_event_type"] = entry.eventType;
        details["fields"] = fields;
        details["reason"] = jsonOrNull(why);
        // The description is set only when the text really changes. The date is always passed,
        // falling back to the effective one, because writeEvent would otherwise date the
        // correction at the current operation's time.
        DeviceEvent correction =
            steps_->writeEvent(context, details, entry.deviceId, "correction", "Исправление записи",
                               {.id = correctionId,
                                .description = textChanges ? text : std::nullopt,
                                .occurred = newDate ? *newDate : effective.date(),
                                .correctionOfEventId = entry.id});

        Json payload = Json::object();
        payload["correction_event_id"] = correction.id;
        payload["corrects_event_id"] = entry.id;
        payload["device_id"] = entry.deviceId;
        payload["fields"] = fields;
        // An absent reason is an explicit null here, whereas writeEvent drops it from the stored
        // details.
        payload["reason"] = jsonOrNull(why);
        payload["recorded_at"] = formatInstant(at);
        payload["actor_text"] = jsonOrNull(context.actorText());
        steps_->enqueue(context, OutboxKind::correctEvent, payload);
        return correction;
    });
}

}  // namespace norvane
