#pragma once

// The files and photos hanging on a device and on its journal entries, as the device card and the entry
// saver read them. Only active links (removed_at NULL) are listed; a link whose file record is missing is
// left out. Links on a device type or a location are never listed here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/rows.h"

namespace norvane {

class AppDatabase;

// What a link hangs on.
enum class AttachmentTarget { device, event };

// "AttachmentTarget.device" or "AttachmentTarget.event".
std::string_view attachmentTargetText(AttachmentTarget target);

struct Attachment {
    FileBlob blob;
    AttachmentLink link;
    AttachmentTarget target = AttachmentTarget::device;
    // The entry the link hangs on; none for a link on the device itself and in the results of ofEvent.
    std::optional<DeviceEvent> event;

    // The record's MIME type starts with "image/".
    bool isImage() const;
    // The content lies on this computer: a storage key and the status "available".
    bool isAvailable() const;

    bool operator==(const Attachment&) const = default;
};

class AttachmentQueries {
  public:
    explicit AttachmentQueries(AppDatabase& db) : db_(&db) {}

    // The files of the device and of all its journal entries (corrections included), by created_at.
    std::vector<Attachment> ofDevice(const std::string& deviceId) const;
    // The files of one journal entry, by created_at.
    std::vector<Attachment> ofEvent(const std::string& eventId) const;

  private:
    AppDatabase* db_;
};

}  // namespace norvane
