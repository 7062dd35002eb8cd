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
    // The links on entries are found from the smaller side, both counted on their indexes alone: through the
    // device's entries (each entry's row read for its id), or through the links themselves (each link's
    // entry looked up by id). A device with a long history and a register with few files start from the
    // links; a register full of files and a device with a short history, from the entries.
    static constexpr std::string_view entriesSql =
        "SELECT count(*) AS n FROM device_events WHERE device_id = ?";
    static constexpr std::string_view linksSql = "SELECT count(*) AS n FROM attachment_links";
    const auto entries = db_->selectFirst(entriesSql, params(deviceId));
    const auto allLinks = db_->selectFirst(linksSql);
    const bool fromLinks = allLinks->integer("n").value_or(0) < entries->integer("n").value_or(0);
    // The entries are named by a subquery, so a device with any number of entries needs no list of ids.
    static constexpr std::string_view throughEntries =
        " AND (device_id = ? OR event_id IN (SELECT id FROM device_events WHERE device_id = ?))";
    static constexpr std::string_view throughLinks =
        " AND (device_id = ? OR EXISTS (SELECT 1 FROM device_events e WHERE e.id = attachment_links.event_id "
        "AND e.device_id = ?))";
    const auto links =
        db_->attachmentLinks().select(fromLinks ? sql::joined<sql::activeAttachmentLink, throughLinks>
                                                : sql::joined<sql::activeAttachmentLink, throughEntries>,
                                      params(deviceId, deviceId), kOrder);
    if (links.empty()) return {};

    // Only the entries that carry a file are read whole: a long history has few of them.
    std::vector<std::string> eventIds;
    std::unordered_set<std::string> seen;
    for (const auto& link : links) {
        if (link.eventId && seen.insert(*link.eventId).second) eventIds.push_back(*link.eventId);
    }
    std::unordered_map<std::string, DeviceEvent> events;
    if (!eventIds.empty()) {
        // By id: the unary plus keeps SQLite from walking the device's whole history by its index instead.
        static constexpr std::string_view ofTheDevice = "+device_id = ? AND id";
        for (auto& event : db_->deviceEvents().select(sql::joined<ofTheDevice, inIdList>,
                                                      params(deviceId, idList(eventIds)))) {
            events.emplace(event.id, std::move(event));
        }
    }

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
