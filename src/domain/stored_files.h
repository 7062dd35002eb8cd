#pragma once

// The screens' door to the file store (data/file_store.h): where a stored file lies, and the staging of the
// photos picked for an entry. Every member may fail with FileStoreError as the store's own does.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/rows.h"

namespace norvane {

class FileStore;

class StoredFiles {
  public:
    explicit StoredFiles(FileStore& store) : store_(&store) {}

    // The content file of a file record; fails when it has no storage key.
    std::filesystem::path fileOf(const FileBlob& blob) const;
    // Copies a picked photo into the staging folder of the entry; returns its relative key.
    std::string stage(const std::filesystem::path& source, const std::string& entryKey) const;
    // The file of a stored key below the data folder; whether it exists is not tested.
    std::filesystem::path resolve(std::string_view key) const;

  private:
    FileStore* store_;
};

}  // namespace norvane
