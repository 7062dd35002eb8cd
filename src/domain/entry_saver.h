#pragma once

// Saves a quick journal entry with its staged photos: the entry first, then each photo through the file store
// in a transaction of its own. A photo that fails ends the save with a report; the draft and the staged
// photos stay, and saving again with the same entry id and photo list continues without duplicates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.h"
#include "domain/attachment_queries.h"
#include "domain/operations.h"
#include "records/staged_photo.h"

namespace norvane {

class AppDatabase;
class FileStore;

struct EntrySaveResult {
    std::int64_t total = 0;              // staged photos of the entry
    std::int64_t saved = 0;              // files attached to the entry now, earlier attempts included
    std::optional<std::string> problem;  // about the first photo that failed

    std::string explanation() const;
    bool operator==(const EntrySaveResult&) const = default;
};

class EntrySaver {
  public:
    EntrySaver(AppDatabase& db, FileStore& files, Clock now = systemClock());

    // A refusal of the entry (OperationRefused) comes before any photo is touched.
    EntrySaveResult save(const std::string& deviceId, const std::string& entryId, QuickEntryKind kind,
                         const std::optional<std::string>& newTechnicalStatus,
                         const std::vector<StagedPhoto>& photos, std::string_view text);
    // The keys of the staged photos whose content is already attached to the entry, in list order.
    std::vector<std::string> savedKeys(const std::string& entryId, const std::vector<StagedPhoto>& photos);
    // Deletes the device's drafts of the kind and the entry's staging folder; refused once the entry is
    // written. An entry id that is not of the entry-key form has no staging folder: only the drafts go.
    void discardDraft(const std::string& deviceId, std::string_view kind, const std::string& entryId);
    // Deletes the staging folders a process ended between a complete save's deletion of the draft and its
    // clean-up left behind: those of entries in the journal that no stored draft names, but for the entry
    // `except`. Returns how many.
    int clearLeftStaging(const std::string& except = {});

  private:
    // The staged copy of a photo, or none when its key names no file the store may read.
    std::optional<std::filesystem::path> stagedFileOf(const StagedPhoto& photo) const;

    AppDatabase* db_;
    FileStore* files_;
    Clock now_;
    Operations operations_;
    AttachmentQueries attachments_;
};

}  // namespace norvane
