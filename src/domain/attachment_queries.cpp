#include "domain/attachment_queries.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "data/app_database.h"
#include "data/sql_rules.h"

namespace norvane {

namespace {

// The file records of the links, by id.
std::unordered_map<std::string, FileBlob> blobsOf(AppDatabase& db, const std::vector<AttachmentLink>& links) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& link : links) {
        if (seen.insert(link.blobId).second) ids.push_back(link.blobId);
    }
    static constexpr std::string_view column = "id";
    std::unordered_map<std::string, FileBlob> blobs;
    for (auto& blob : db.fileBlobs().select(sql::joined<column, inIdList>, {idList(ids)})) {
        blobs.emplace(blob.id, std::move(blob));
    }
    return blobs;
}

// created_at holds whole seconds; rowid keeps links of the same second in the order they were stored.
constexpr std::string_view kOrder = "created_at ASC, rowid ASC";

}  // namespace

std::string_view attachmentTargetText(AttachmentTarget target) {
    return target == AttachmentTarget::event ? "AttachmentTarget.event" : "AttachmentTarget.device";
}

bool Attachment::isImage() const { return blob.mimeType.value_or(std::string()).starts_with("image/"); }

bool Attachment::isAvailable() const { return blob.storageKey && blob.availabilityStatus == "available"; }

std::vector<Attachment> AttachmentQueries::ofDevice(const std::string& deviceId) const {
    std::unordered_map<std::string, DeviceEvent> events;
    for (auto& event : db_->deviceEvents().select("device_id = ?", params(deviceId))) {
        events.emplace(event.id, std::move(event));
    }
    // The entries are named by a subquery, so a device with any number of entries needs no list of ids.
    static constexpr std::string_view onDevice =
        " AND (device_id = ? OR event_id IN (SELECT id FROM device_events WHERE device_id = ?))";
    const auto links = db_->attachmentLinks().select(sql::joined<sql::activeAttachmentLink, onDevice>,
                                                     params(deviceId, deviceId), kOrder);
    if (links.empty()) return {};

    const auto blobs = blobsOf(*db_, links);
    std::vector<Attachment> result;
    for (const auto& link : links) {
        const auto blob = blobs.find(link.blobId);
        if (blob == blobs.end()) continue;
        Attachment attachment{blob->second, link,
                              link.eventId ? AttachmentTarget::event : AttachmentTarget::device,
                              std::nullopt};
        if (link.eventId) {
            const auto event = events.find(*link.eventId);
            if (event != events.end()) attachment.event = event->second;
        }
        result.push_back(std::move(attachment));
    }
    return result;
}

std::vector<Attachment> AttachmentQueries::ofEvent(const std::string& eventId) const {
    static constexpr std::string_view onEvent = " AND event_id = ?";
    const auto links = db_->attachmentLinks().select(sql::joined<sql::activeAttachmentLink, onEvent>,
                                                     params(eventId), kOrder);
    if (links.empty()) return {};

    const auto blobs = blobsOf(*db_, links);
    std::vector<Attachment> result;
    for (const auto& link : links) {
        const auto blob = blobs.find(link.blobId);
        if (blob == blobs.end()) continue;
        result.push_back(Attachment{blob->second, link, AttachmentTarget::event, std::nullopt});
    }
    return result;
}

}  // namespace norvane
