#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "data/schema.h"
#include "records/reports.h"
#include "records/staged_photo.h"

namespace norvane {

class AppDatabase;

// The checkpoints of a save, in the order attach passes them.
enum class SaveStage {
    afterJournal,  // the journal row exists
    afterCopy,     // the copy is complete and as long as the source
    afterHash,     // the journal row is file_ready
    afterMove,     // the content lies in blobs
};

// The result of attach; callers read nothing from it.
struct SavedAttachment {};

// The content-addressed store of attached files below the data folder: blobs/<sha256>, with a save journal
// that lets the next start finish or abandon any save a crash interrupted. Copying and hashing run outside
// transactions; the commit of a saved file is one transaction with its audit record and outbox operation.
//
// Every stored key or id that becomes a path is checked first: keys must name a file in blobs/, incoming/,
// downloads/ or staging/<entry id>/, entry ids must be UUIDs and blob ids plain file names. Anything else
// fails with FileStoreError and nothing outside the data folder is touched. A failure of the file system
// (no space, no access, a missing file) leaves every member as FileStoreError with a Russian reason.
class FileStore {
  public:
    // Making the store touches neither the disk nor the database.
    FileStore(AppDatabase& db, std::filesystem::path root, Clock now = systemClock());

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path blobsDir() const;
    std::filesystem::path incomingDir() const;
    std::filesystem::path downloadsDir() const;

    // Creates blobs and incoming when they are missing.
    void prepare();

    // Saves source as an attachment of the journal event under fileName. Fails with FileStoreError for a
    // missing or empty source or a short copy; any other failure leaves the journal row for recovery.
    SavedAttachment attach(const std::string& eventId, const std::string& fileName,
                           const std::filesystem::path& source);

    // Settles the journal rows an earlier run left unfinished, deletes stray files from incoming and the
    // temporary copies that a cross-volume move left in blobs.
    // One row that cannot be settled is marked needs_attention; the others go on.
    RecoveryReport recover();

    // Copies a picked photo into the staging folder of the entry; returns its relative key.
    std::string stage(const std::filesystem::path& source, const std::string& entryKey);
    // Deletes the entry's staging folder with everything in it, when it exists.
    void clearStaging(const std::string& entryKey);
    // Deletes the staged copies of these keys from the entry's staging folder, then the folder once nothing
    // else is left in it: a photo staged while the entry was being saved stays. A key outside the folder
    // is skipped.
    void clearStaged(const std::string& entryKey, const std::vector<std::string>& keys);
    // The entry keys of the staging folders there are; names of any other form are left out.
    std::vector<std::string> stagedEntries() const;
    // The entry's staging folder (not created).
    std::filesystem::path stagingDir(const std::string& entryKey) const;

    // The file of a stored key below the data folder; whether it exists is not tested.
    std::filesystem::path resolve(std::string_view key) const;
    // The content file of a file record; fails with FileStoreError when it has no storage key.
    std::filesystem::path fileOf(const FileBlob& blob) const;

    // The partial download of a file record (not created).
    std::filesystem::path downloadPart(const std::string& blobId) const;
    // Makes a completely downloaded, verified file in downloads the content of its file record.
    void installDownloaded(const std::filesystem::path& file, const FileBlob& blob);

    // Called at each checkpoint of attach; lets a test stop a save there.
    void setCheckpoint(std::function<void(SaveStage)> checkpoint) { checkpoint_ = std::move(checkpoint); }

  private:
    SavedAttachment commit(const FileSaveJournalData& row);
    void moveIntoPlace(const std::filesystem::path& file, std::string_view key);
    std::optional<FileSaveJournalData> journalRow(const std::string& id);
    void update(const std::string& id, const FileSaveJournalCompanion& changes);
    void fail(const std::string& id);
    FileSaveJournalData attention(const FileSaveJournalData& row, const std::string& text);
    void settle(const FileSaveJournalData& row, RecoveryReport& report);
    void passCheckpoint(SaveStage stage) const;

    AppDatabase& db_;
    std::filesystem::path root_;
    Clock now_;
    std::function<void(SaveStage)> checkpoint_;
};

// The MIME type of a file name by its last extension, or nothing.
std::optional<std::string> mimeTypeOf(std::string_view fileName);

}  // namespace norvane
