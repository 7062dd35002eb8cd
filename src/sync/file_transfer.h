#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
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
    static constexpr std::int64_t defaultChunkSize = 524288;
    static constexpr std::int64_t defaultRangeSize = 1048576;

    FileTransfer(AppDatabase& db, ApiClient& api, FileStore& store, Clock clock = systemClock(),
                 std::int64_t chunkSize = defaultChunkSize, std::int64_t rangeSize = defaultRangeSize);

    // For a record whose content the server does not have yet; sets its `uploaded_at` on success.
    UploadOutcome upload(const FileBlobRecord& blob);
    // Returns once the content is in the store; concurrent calls for one blob share one download.
    void download(const std::string& blobId);

  private:
    void markUploaded(const std::string& blobId);
    void runDownload(const std::string& blobId);

    AppDatabase& db_;
    ApiClient& api_;
    FileStore& store_;
    Clock clock_;
    std::int64_t chunkSize_;
    std::int64_t rangeSize_;
    std::mutex downloadsMutex_;
    // The download running for each blob id; an entry exists exactly while it runs.
    std::map<std::string, std::shared_future<void>> downloads_;
};

}  // namespace norvane
