// Detaching a file from a device or a journal entry. The link row, the file record and the stored content
// all stay; only the link's removed_at is set.
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "data/sql_rules.h"
#include "domain/operations.h"
#include "domain/operations_internal.h"

namespace norvane {

// A link that is no longer active skips the whole write block and goes straight to the count, so a
// repeat adds no audit record and queues nothing.
std::int64_t Operations::detachAttachment(const std::string& linkId) {
    return steps_->run([&](WriteContext& context) {
        const Instant at = context.at();
        const auto link = steps_->db().attachmentLinks().selectOne("id = ?", params(linkId));
        if (!link) throw OperationRefused("Привязка файла не найдена");

        if (sql::isActiveAttachmentLink(*link)) {
            // The device comes from the link itself or, failing that, from the linked journal
            // entry. It decides whether the detachment is allowed and is named in the payload.
            std::optional<std::string> deviceId = link->deviceId;
            if (!deviceId && link->eventId) {
                if (const auto event = steps_->findEvent(*link->eventId)) deviceId = event->deviceId;
            }
            if (!deviceId) throw OperationRefused("Привязки к типу и к месту здесь не открепляются");
            // Called for its refusals only: files of an archived device cannot be detached.
            steps_->requireEditable(*deviceId);

            // A link made after this clock's time (the clock was set back) is never closed before it began.
            const Instant removedAt = at < link->createdAt ? link->createdAt : at;
            // Read just for the file name; a missing record sends a null name and does not stop
            // the detachment.
            const auto blob = steps_->db().fileBlobs().selectOne("id = ?", params(link->blobId));

            AttachmentLinksCompanion change;
            // The row, the audit and the payload all carry this adjusted time. For a link created
            // at 12:00:10 and a clock showing 12:00:05, all three say 12:00:10.
            change.removedAt = removedAt;
            steps_->db().attachmentLinks().update(change, "id = ?", params(link->id));
            const Json values = Json::object({{"removed_at", formatInstant(removedAt)}});
            const Json old = Json::object({{"removed_at", nullptr}});
            AuditWriter::write(context, {.entityKind = "attachment_links",
                                         .entityId = link->id,
                                         .newValues = values,
                                         .operation = "update",
                                         .oldValues = &old});

            Json payload = Json::object();
            payload["link_id"] = link->id;
            payload["blob_id"] = link->blobId;
            payload["device_id"] = *deviceId;
            payload["event_id"] = jsonOrNull(link->eventId);
            payload["file_name"] = blob ? jsonOrNull(blob->originalFilename) : Json(nullptr);
            payload["at"] = formatInstant(removedAt);
            payload["actor_text"] = jsonOrNull(context.actorText());
            steps_->enqueue(context, OutboxKind::detachAttachment, payload);
        }

        // Appended to the active-link condition, hence the leading AND; the parameters follow its
        // order, file first and then link. Excluding this link means that detaching one of three
        // active links to a file returns 2.
        static constexpr std::string_view others = " AND blob_id = ? AND id <> ?";
        return steps_->db().attachmentLinks().countWhere(sql::joined<sql::activeAttachmentLink, others>,
                                                         params(link->blobId, link->id));
    });
}

}  // namespace norvane
