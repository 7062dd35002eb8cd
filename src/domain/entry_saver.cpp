#include "domain/entry_saver.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "common/errors.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/uuid_form.h"
#include "data/app_database.h"
#include "data/draft_repository.h"
#include "data/file_store.h"

namespace norvane {

std::string EntrySaveResult::explanation() const {
    if (!problem) return "Запись сохранена.";
    return "Запись сохранена, фотографий — " + std::to_string(saved) + " из " + std::to_string(total) + ". " +
           *problem + " Повтор продолжит с этого места и не создаст дубликатов.";
}

EntrySaver::EntrySaver(AppDatabase& db, FileStore& files, Clock now)
    : db_(&db), files_(&files), now_(now), operations_(db, now), attachments_(db) {}

std::optional<std::filesystem::path> EntrySaver::stagedFileOf(const StagedPhoto& photo) const {
    // A key from a draft is outside input: one the store refuses names nothing inside the data folder.
    try {
        return files_->resolve(photo.key);
    } catch (const FileStoreError&) {
        return std::nullopt;
    }
}

EntrySaveResult EntrySaver::save(const std::string& deviceId, const std::string& entryId, QuickEntryKind kind,
                                 const std::optional<std::string>& newTechnicalStatus,
                                 const std::vector<StagedPhoto>& photos, std::string_view text) {
    const DeviceEvent entry =
        operations_.addEntry(deviceId, entryId, !photos.empty(), kind, newTechnicalStatus, text);

    std::optional<std::string> problem;
    for (size_t i = 0; i < photos.size() && !problem; ++i) {
        const StagedPhoto& photo = photos[i];
        const std::string label = "Фото " + std::to_string(i + 1) + " («" + photo.name + "»)";
        const auto file = stagedFileOf(photo);
        std::error_code error;
        if (!file || !std::filesystem::exists(*file, error)) {
            problem = label + " пропало с устройства. Уберите его из записи кнопкой ×.";
            break;
        }
        try {
            files_->attach(entry.id, photo.name, *file);
        } catch (const NorvaneError& failure) {
            problem = label + " не сохранено: " + failure.message() + ". Нажмите «Сохранить» ещё раз.";
        } catch (const std::exception&) {
            // Only our own errors carry a Russian text; any other one is English and stays out of the
            // message.
            problem = label + " не сохранено из-за ошибки программы. Нажмите «Сохранить» ещё раз.";
        }
    }

    const auto saved = static_cast<std::int64_t>(attachments_.ofEvent(entry.id).size());
    const auto total = static_cast<std::int64_t>(photos.size());
    if (!problem) {
        DraftRepository(*db_, now_).discard(deviceId, DraftRepository::quickEntryKind);
        // Only the copies this save took: a photo picked meanwhile is no part of it.
        std::vector<std::string> keys;
        for (const StagedPhoto& photo : photos) keys.push_back(photo.key);
        files_->clearStaged(entry.id, keys);
        try {
            clearLeftStaging(entry.id);
        } catch (const std::exception& failure) {
            // The entry is saved; a folder left over is tried again at the next save or start.
            logFailure("Не удалось удалить оставшиеся временные файлы записей", failure.what());
        }
    }
    return EntrySaveResult{total, saved, problem};
}

std::vector<std::string> EntrySaver::savedKeys(const std::string& entryId,
                                               const std::vector<StagedPhoto>& photos) {
    std::unordered_set<std::string> digests;
    for (const auto& attachment : attachments_.ofEvent(entryId)) digests.insert(attachment.blob.sha256);

    std::vector<std::string> keys;
    for (const auto& photo : photos) {
        const auto file = stagedFileOf(photo);
        std::error_code error;
        if (!file || !std::filesystem::exists(*file, error)) continue;
        if (digests.count(sha256OfFile(*file)) > 0) keys.push_back(photo.key);
    }
    return keys;
}

void EntrySaver::discardDraft(const std::string& deviceId, std::string_view kind,
                              const std::string& entryId) {
    if (operations_.findEvent(entryId)) {
        throw OperationRefused(
            "Запись уже сохранена в журнале, не все фотографии. Её нельзя отменить, только дополнить "
            "(«Сохранить») "
            "или исправить в истории.");
    }
    DraftRepository(*db_, now_).discard(deviceId, kind);
    // An id of another form (a draft is outside input) names no staging folder: there is none to delete.
    if (isUuidForm(entryId)) files_->clearStaging(entryId);
}

int EntrySaver::clearLeftStaging(const std::string& except) {
    const std::vector<std::string> entries = files_->stagedEntries();
    if (entries.empty()) return 0;
    // A draft that names the entry anywhere keeps its folder, whatever its payload's shape.
    const std::vector<Draft> drafts = db_->drafts().select();
    int cleared = 0;
    for (const std::string& entry : entries) {
        if (entry == except || !operations_.findEvent(entry)) continue;
        const bool named = std::any_of(drafts.begin(), drafts.end(), [&](const Draft& draft) {
            return draft.id == entry || draft.payload.find(entry) != std::string::npos;
        });
        if (named) continue;
        files_->clearStaging(entry);
        ++cleared;
    }
    return cleared;
}

}  // namespace norvane
