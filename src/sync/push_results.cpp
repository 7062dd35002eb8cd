// What a push result means for the local database, and the uploads of attachment contents before the push.

#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "data/outbox.h"
#include "data/sql_rules.h"
#include "records/outbox_vocabulary.h"
#include "sync/file_transfer.h"
#include "sync/push_internal.h"

namespace norvane {

namespace {

using namespace push_detail;

const std::string attachmentKind(codeOf(OutboxKind::attachment));
const char* const availableCode = "available";
// Ends in the middle of its condition: uploadFiles joins inIdList and uploadsOrder to it and binds
// the status list as the second parameter.
constexpr std::string_view uploadsSelect = "SELECT id, payload FROM sync_outbox WHERE kind = ? AND status";
constexpr std::string_view uploadsOrder = " ORDER BY created_at, rowid";

std::optional<std::string> payloadText(const std::string& payload, const char* key) {
    const auto decoded = parseJson(payload);
    if (!decoded) return std::nullopt;
    return textMemberOf(*decoded, key);
}

}  // namespace

// Settles one sent row. Local records are changed first and the outbox row leaves sending last,
// carrying the server's whole answer. The returned status is the one stored, which can differ from
// the one the server gave.
OutboxStatus SyncEngine::record(const QueuedOperation& row, const Json& result, SyncReport& report) {
    const Json* status = memberOf(result, "status");
    if (!status || !status->is_string()) malformedAnswer();
    const Json* message = memberOf(result, "message");
    if (message && !message->is_string() && !message->is_null()) malformedAnswer();

    const std::optional<OutboxStatus> given = outboxStatusOf(status->get<std::string>());
    // These three statuses are taken as given; whatever else the server names, known or not, is
    // stored as failedRetryable.
    OutboxStatus next = given == OutboxStatus::confirmed || given == OutboxStatus::conflict ||
                                given == OutboxStatus::failedPermanent
                            ? *given
                            : OutboxStatus::failedRetryable;
    std::optional<std::string> refusal;
    if (row.kind == attachmentKind) {
        const auto code = textMemberOf(result, "code");
        if (next == OutboxStatus::conflict && code == "already_linked") {
            // The server already has this link, so the local duplicate goes and the conflict ends
            // as confirmed, leaving the user nothing to decide.
            refusal = dropDuplicateLink(row, result);
            next = OutboxStatus::confirmed;
        } else if (next == OutboxStatus::failedRetryable && code == "file_not_uploaded") {
            forgetUpload(row);
        }
    }
    if (next == OutboxStatus::confirmed) {
        // The test is on next rather than given, so a conflict turned confirmed above passes here
        // too. A refusal it left is kept, and adoption is not tried again.
        rememberServerVersion(row, result);
        if (row.kind == attachmentKind && !refusal) refusal = adoptServerBlob(row, result);
    }

    std::optional<std::string> lastError;
    if (next != OutboxStatus::confirmed) {
        if (message && message->is_string()) lastError = message->get<std::string>();
    } else {
        // A confirmed row can still carry an error text: the server took the operation, but the
        // device's file record could not be merged.
        lastError = refusal;
    }
    moveOutboxRows(db_, {row.id}, {OutboxStatus::sending},
                   {.to = next, .lastError = lastError, .response = dumpJson(result)}, clock_());

    if (next == OutboxStatus::confirmed) {
        ++report.pushed;
    } else if (next == OutboxStatus::conflict) {
        ++report.conflicts;
    } else if (next == OutboxStatus::failedPermanent) {
        ++report.rejected;
    } else {
        ++report.retryLater;
    }
    return next;
}

void SyncEngine::rememberServerVersion(const QueuedOperation& row, const Json& result) {
    const Json* outcome = memberOf(result, "result");
    const Json* version = outcome ? memberOf(*outcome, "device_version") : nullptr;
    if (!version || !version->is_number()) return;
    const auto deviceId = payloadText(row.payload, "device_id");
    const auto number = jsonToInt64(*version);
    if (!deviceId || !number) return;
    db_.execute("UPDATE devices SET server_version = ? WHERE id = ?", params(*number, *deviceId));
}

// Acts only when the ids differ: a payload naming blob A and an answer naming B give adoptBlob(A,
// B). A returned text is a refusal; nothing means merged or not needed.
std::optional<std::string> SyncEngine::adoptServerBlob(const QueuedOperation& row, const Json& result) {
    const Json* outcome = memberOf(result, "result");
    const auto serverId = outcome ? textMemberOf(*outcome, "blob_id") : std::nullopt;
    const auto localId = payloadText(row.payload, "blob_id");
    if (!serverId || !localId || *serverId == *localId) return std::nullopt;
    return adoptBlob(*localId, *serverId);
}

// The link is deleted before the blob is adopted, so adoptBlob does not move the duplicate onto
// the server's record. It goes even when the adoption is then refused.
std::optional<std::string> SyncEngine::dropDuplicateLink(const QueuedOperation& row, const Json& result) {
    if (const auto linkId = payloadText(row.payload, "link_id")) {
        db_.execute("DELETE FROM attachment_links WHERE id = ?", params(*linkId));
    }
    const Json* details = memberOf(result, "details");
    const Json* current = details ? memberOf(*details, "current") : nullptr;
    const auto serverId = current ? textMemberOf(*current, "blob_id") : std::nullopt;
    const auto localId = payloadText(row.payload, "blob_id");
    if (!serverId || !localId || *serverId == *localId) return std::nullopt;
    return adoptBlob(*localId, *serverId);
}

// Clearing uploaded_at makes uploadFiles send the content again.
void SyncEngine::forgetUpload(const QueuedOperation& row) {
    const auto blobId = payloadText(row.payload, "blob_id");
    if (!blobId) return;
    if (const auto blob = blobOf(*blobId)) {
        db_.execute("UPDATE file_blobs SET uploaded_at = NULL WHERE id = ?", params(blob->id));
    }
}

// Outbox payloads keep the id they were queued with, so a blob that adoptBlob moved to another id
// is found through its alias.
std::optional<FileBlob> SyncEngine::blobOf(const std::string& blobId) {
    if (auto found = db_.fileBlobs().selectOne("id = ?", params(blobId))) return found;
    if (const auto alias = settings_.blobAlias(blobId))
        return db_.fileBlobs().selectOne("id = ?", params(*alias));
    return std::nullopt;
}

// Moves the local file record and its links to the server's id. When the local record is already
// gone, as after an earlier adoption, nothing changes.
std::optional<std::string> SyncEngine::adoptBlob(const std::string& localId, const std::string& serverId) {
    const std::optional<FileBlob> local = db_.fileBlobs().selectOne("id = ?", params(localId));
    if (!local) return std::nullopt;
    const Instant now = clock_();
    const std::optional<FileBlob> server = db_.fileBlobs().selectOne("id = ?", params(serverId));
    if (!server) {
        // The whole local record under the server's id, which has the content from now on.
        FileBlobsCompanion adopted = FileBlobsCompanion::fromRow(*local);
        adopted.id = serverId;
        adopted.uploadedAt = now;
        db_.fileBlobs().insert(adopted);
    } else {
        // Another content under the server's id: moving the links there would show them a different file.
        if (server->sha256 != local->sha256 || server->sizeBytes != local->sizeBytes) {
            return "Сервер хранит этот файл под записью с другим содержимым: запись файла на устройстве "
                   "оставлена как была";
        }
        // The stored file is handed over before the local row is deleted, or the remaining record
        // would stay without content. An uploaded_at already set is kept; otherwise the current
        // time is used, as the server has the content.
        if (server->availabilityStatus != availableCode && local->availabilityStatus == availableCode) {
            FileBlobsCompanion content;
            content.storageKey = local->storageKey;
            content.verifiedAt = local->verifiedAt;
            content.availabilityStatus = std::string(availableCode);
            content.uploadedAt = server->uploadedAt.value_or(now);
            db_.fileBlobs().update(content, "id = ?", params(serverId));
        }
    }
    // The server's row exists by now, so the links do not name a missing record; the local row
    // goes only after they have moved.
    db_.execute("UPDATE attachment_links SET blob_id = ? WHERE blob_id = ?", params(serverId, localId));
    db_.execute("DELETE FROM file_blobs WHERE id = ?", params(localId));
    settings_.setBlobAlias(localId, serverId);
    return std::nullopt;
}

// Goes through the attachment rows in queue order and returns the ids of those whose file could
// not be sent; each has its reason noted and counts under retryLater.
std::set<std::string> SyncEngine::uploadFiles(SyncReport& report) {
    std::set<std::string> waiting;
    const auto rows = db_.select(sql::joined<uploadsSelect, inIdList, uploadsOrder>,
                                 {attachmentKind, statusList(sendableStatuses)});
    const auto wait = [&](const std::string& rowId, const std::string& reason) {
        noteOutboxWait(db_, rowId, reason);
        waiting.insert(rowId);
        ++report.retryLater;
    };
    for (const ResultRow& row : rows) {
        const std::string rowId = row.text("id").value_or("");
        const auto blobId = payloadText(row.text("payload").value_or(""), "blob_id");
        if (!blobId) continue;
        const auto blob = blobOf(*blobId);
        if (!blob) {
            wait(rowId, "Запись файла не найдена на устройстве");
            continue;
        }
        // The blob is read anew for each row, so a second row naming a blob sent earlier in this
        // loop is skipped here.
        if (blob->uploadedAt) continue;
        FileBlobRecord record;
        record.id = blob->id;
        record.sha256 = blob->sha256;
        record.sizeBytes = blob->sizeBytes;
        record.mimeType = blob->mimeType;
        record.originalFilename = blob->originalFilename;
        record.storageKey = blob->storageKey;
        record.availabilityStatus = blob->availabilityStatus;
        try {
            files_.upload(record);
            // Also counts files the server turned out to have already, as the outcome of upload is
            // not looked at.
            ++report.filesSent;
        } catch (const FileTransferError& failure) {
            wait(rowId, failure.message());
        } catch (const ApiException& failure) {
            wait(rowId, failure.message());
        }
    }
    return waiting;
}

}  // namespace norvane
