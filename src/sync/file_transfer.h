#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"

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

}  // namespace norvane
