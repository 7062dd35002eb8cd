#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/instant.h"

namespace norvane {

class ApiClient;
class AppDatabase;
class FileStore;

// A file record of `file_blobs` as the transfer needs it.
struct FileBlobRecord {
    std::string id;
    std::string sha256;
    std::int64_t sizeBytes = 0;
    std::optional<std::string> mimeType;
    std::optional<std::string> originalFilename;
    std::optional<std::string> storageKey;
    std::string availabilityStatus;
    std::optional<std::string> uploadedAt;
};

enum class UploadOutcome { uploaded, sameContent, alreadyThere };

// Moves attachment contents between the file store and the server: resumable chunked uploads and ranged
// downloads verified by size and SHA-256. Failures that are not the network's or the sign-in's are
// FileTransferError with a message shown unchanged.
class FileTransfer {
  public:
    FileTransfer(AppDatabase& db, ApiClient& api, FileStore& store, Clock clock = systemClock());

    // For a record whose content the server does not have yet; sets its `uploaded_at` on success.
    UploadOutcome upload(const FileBlobRecord& blob);
    // Returns once the content is in the store; concurrent calls for one blob share one download.
    void download(const std::string& blobId);

  private:
    AppDatabase& db_;
    ApiClient& api_;
    FileStore& store_;
    Clock clock_;
};

}  // namespace norvane
