/*
 * Forwards each call unchanged to the file store; only this source includes the store's header,
 * which the class header merely forward-declares.
 */
#include "domain/stored_files.h"

#include "data/file_store.h"

namespace norvane {

std::filesystem::path StoredFiles::fileOf(const FileBlob& blob) const { return store_->fileOf(blob); }

std::string StoredFiles::stage(const std::filesystem::path& source, const std::string& entryKey) const {
    return store_->stage(source, entryKey);
}

std::filesystem::path StoredFiles::resolve(std::string_view key) const { return store_->resolve(key); }

}  // namespace norvane
