// What a push result means for the local database, and the uploads of attachment contents before the push.

#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "data/outbox_vocabulary.h"
#include "sync/file_transfer.h"
#include "sync/push_internal.h"

namespace norvane {

namespace {

using namespace push_detail;

const std::string attachmentKind(codeOf(OutboxKind::attachment));
const std::string confirmedCode(codeOf(OutboxStatus::confirmed));
const std::string conflictCode(codeOf(OutboxStatus::conflict));
const std::string retryableCode(codeOf(OutboxStatus::failedRetryable));
const std::string permanentCode(codeOf(OutboxStatus::failedPermanent));
const std::string pendingCode(codeOf(OutboxStatus::pending));
const char* const availableCode = "available";

std::optional<std::string> payloadText(const std::string& payload, const char* key) {
    const auto decoded = parseJson(payload);
    if (!decoded) return std::nullopt;
    return textMemberOf(*decoded, key);
}

}  // namespace

std::string SyncEngine::record(const QueuedOperation& row, const Json& result, SyncReport& report) {
    const Json* status = memberOf(result, "status");
    if (!status || !status->is_string()) malformedAnswer();
    const Json* message = memberOf(result, "message");
    if (message && !message->is_string() && !message->is_null()) malformedAnswer();

    const std::string given = status->get<std::string>();
    std::string next =
        given == confirmedCode || given == conflictCode || given == permanentCode ? given : retryableCode;
    std::optional<std::string> refusal;
    if (row.kind == attachmentKind) {
        const auto code = textMemberOf(result, "code");
        if (next == conflictCode && code == "already_linked") {
            refusal = dropDuplicateLink(row, result);
            next = confirmedCode;
        } else if (next == retryableCode && code == "file_not_uploaded") {
            forgetUpload(row);
        }
    }
    if (next == confirmedCode) {
        rememberServerVersion(row, result);
        if (row.kind == attachmentKind && !refusal) refusal = adoptServerBlob(row, result);
    }

    std::optional<std::string> lastError;
    if (next != confirmedCode) {
        if (message && message->is_string()) lastError = message->get<std::string>();
    } else {
        lastError = refusal;
    }
    db_.execute(
        "UPDATE sync_outbox SET status = ?, last_error = ?, response = ?, updated_at = ? WHERE id = ?",
        params(next, lastError, dumpJson(result), toUnixSeconds(clock_()), row.id));

    if (next == confirmedCode) {
        ++report.pushed;
    } else if (next == conflictCode) {
        ++report.conflicts;
    } else if (next == permanentCode) {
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

std::optional<std::string> SyncEngine::adoptServerBlob(const QueuedOperation& row, const Json& result) {
    const Json* outcome = memberOf(result, "result");
    const auto serverId = outcome ? textMemberOf(*outcome, "blob_id") : std::nullopt;
    const auto localId = payloadText(row.payload, "blob_id");
    if (!serverId || !localId || *serverId == *localId) return std::nullopt;
    return adoptBlob(*localId, *serverId);
}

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

void SyncEngine::forgetUpload(const QueuedOperation& row) {
    const auto blobId = payloadText(row.payload, "blob_id");
    if (!blobId) return;
    if (const auto blob = blobOf(*blobId)) {
        db_.execute("UPDATE file_blobs SET uploaded_at = NULL WHERE id = ?", params(blob->id));
    }
}

std::optional<SyncEngine::FileRecord> SyncEngine::blobOf(const std::string& blobId) {
    const auto read = [this](const std::string& id) -> std::optional<FileRecord> {
        const auto row = db_.selectFirst(
            "SELECT id, sha256, size_bytes, mime_type, storage_key, original_filename, created_at, "
            "verified_at, "
            "availability_status, uploaded_at FROM file_blobs WHERE id = ?",
            params(id));
        if (!row) return std::nullopt;
        FileRecord record;
        record.id = row->text("id").value_or("");
        record.sha256 = row->text("sha256").value_or("");
        record.sizeBytes = row->integer("size_bytes").value_or(0);
        record.mimeType = row->text("mime_type");
        record.storageKey = row->text("storage_key");
        record.originalFilename = row->text("original_filename");
        record.createdAt = row->integer("created_at").value_or(0);
        record.verifiedAt = row->integer("verified_at");
        record.availabilityStatus = row->text("availability_status").value_or("");
        record.uploadedAt = row->integer("uploaded_at");
        return record;
    };
    if (auto found = read(blobId)) return found;
    if (const auto alias = settings_.blobAlias(blobId)) return read(*alias);
    return std::nullopt;
}

std::optional<std::string> SyncEngine::adoptBlob(const std::string& localId, const std::string& serverId) {
    const auto local = db_.selectFirst(
        "SELECT sha256, size_bytes, storage_key, verified_at, availability_status FROM file_blobs WHERE id = "
        "?",
        params(localId));
    if (!local) return std::nullopt;
    const std::int64_t now = toUnixSeconds(clock_());
    const auto server = db_.selectFirst(
        "SELECT sha256, size_bytes, availability_status, uploaded_at FROM file_blobs WHERE id = ?",
        params(serverId));
    if (!server) {
        db_.execute(
            "INSERT INTO file_blobs (id, sha256, size_bytes, mime_type, storage_key, original_filename, "
            "created_at, verified_at, availability_status, uploaded_at) SELECT ?, sha256, size_bytes, "
            "mime_type, "
            "storage_key, original_filename, created_at, verified_at, availability_status, ? FROM file_blobs "
            "WHERE id = ?",
            params(serverId, now, localId));
    } else {
        // Another content under the server's id: moving the links there would show them a different file.
        if (server->text("sha256") != local->text("sha256") ||
            server->integer("size_bytes") != local->integer("size_bytes")) {
            return "Сервер хранит этот файл под записью с другим содержимым: запись файла на устройстве "
                   "оставлена как была";
        }
        if (server->text("availability_status") != availableCode &&
            local->text("availability_status") == availableCode) {
            db_.execute(
                "UPDATE file_blobs SET storage_key = ?, verified_at = ?, availability_status = ?, "
                "uploaded_at = ? "
                "WHERE id = ?",
                params(local->text("storage_key"), local->integer("verified_at"), availableCode,
                       server->integer("uploaded_at").value_or(now), serverId));
        }
    }
    db_.execute("UPDATE attachment_links SET blob_id = ? WHERE blob_id = ?", params(serverId, localId));
    db_.execute("DELETE FROM file_blobs WHERE id = ?", params(localId));
    settings_.setBlobAlias(localId, serverId);
    return std::nullopt;
}

std::set<std::string> SyncEngine::uploadFiles(SyncReport& report) {
    std::set<std::string> waiting;
    const auto rows = db_.select(
        "SELECT id, payload FROM sync_outbox WHERE kind = ? AND status IN (?, ?) ORDER BY created_at, rowid",
        params(attachmentKind, pendingCode, retryableCode));
    const auto wait = [&](const std::string& rowId, const std::string& reason) {
        db_.execute("UPDATE sync_outbox SET last_error = ? WHERE id = ?", params(reason, rowId));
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
