/*
 * Keeps one journal entry being composed and its stored draft in step while slow work runs on the
 * register's worker. Gestures change the state on the UI thread and hand a full snapshot to the
 * shared draft writer, which writes the newest one from a worker job. A restore must end before
 * edits are taken, since the draft may bring its own event id, and that id names the staging
 * folder and the event. Saving holds draft writes until its job reports back, and discarding stops
 * them. The writer's fields are guarded by its mutex, while the sheet's own fields change only on
 * the UI thread.
 */
#include "ui/card/entry_sheet_state.h"

#include <QPointer>
#include <algorithm>
#include <filesystem>

#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/uuid_form.h"
#include "domain/keys.h"
#include "ui/card/card_sheet.h"
#include "ui/shell/async.h"

namespace norvane {
namespace {

// "staging", the event id and a plain file name, and nothing else. Keys are joined with the platform's
// separator (a backslash on Windows); either separator is read.
bool isStagedKeyOf(const std::string& key, const std::string& eventId) {
    // The name starts after both separators: with a 36-character id, nameAt is 7 + 1 + 36 + 1 =
    // 45, so a key needs at least 46 characters. The size test comes first and keeps the indexing
    // below it within the string.
    const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    const std::string_view staging = "staging";
    const size_t nameAt = staging.size() + 1 + eventId.size() + 1;
    if (key.size() <= nameAt || key.compare(0, staging.size(), staging) != 0 ||
        !isSeparator(key[staging.size()]) || key.compare(staging.size() + 1, eventId.size(), eventId) != 0 ||
        !isSeparator(key[nameAt - 1])) {
        return false;
    }
    // The rest must be one plain name, so a key cannot lead out of the entry's folder through
    // further path parts.
    return isPlainFileName(std::string_view(key).substr(nameAt));
}

bool holdsKey(const std::vector<StagedPhoto>& photos, const std::string& key) {
    return std::any_of(photos.begin(), photos.end(),
                       [&](const StagedPhoto& photo) { return photo.key == key; });
}

}  // namespace

// The event id is settled before the photos, because each photo key is checked against the id
// finally chosen. If the stored id is rejected and freshEventId is used, keys under the old id's
// folder no longer match and are counted as missing.
RestoredEntry readEntryDraft(const Json& payload, const std::string& freshEventId,
                             const std::function<bool(const std::string& key)>& exists) {
    RestoredEntry entry;
    entry.eventId = freshEventId;
    if (auto id = textMemberOf(payload, "event_id"); id && !id->empty()) {
        if (isUuidForm(*id)) {
            entry.eventId = *id;
        } else {
            logFailure("Черновик записи: неверный номер записи пропущен", *id);
        }
    }
    entry.text = textMemberOf(payload, "text").value_or(std::string());
    // A kind this code does not know falls back to a note, and an unknown status is dropped below,
    // so the rest of the draft still opens.
    if (auto kind = textMemberOf(payload, "kind"))
        entry.kind = quickEntryKindOf(*kind).value_or(QuickEntryKind::note);
    if (auto status = textMemberOf(payload, "new_status"); status && isTechnicalStatus(*status)) {
        entry.newStatus = *status;
    }
    // find is asked only of an object; any other payload yields no photos.
    const auto photos = payload.is_object() ? payload.find("photos") : payload.end();
    if (payload.is_object() && photos != payload.end() && photos->is_array()) {
        for (const Json& element : *photos) {
            std::optional<StagedPhoto> photo = StagedPhoto::fromJson(element);
            // An element that is no photo at all is skipped without being counted, so missing
            // covers only readable photos that cannot be used.
            if (!photo) continue;
            if (!isStagedKeyOf(photo->key, entry.eventId)) {
                logFailure("Черновик записи: ключ фото вне папки записи пропущен", photo->key);
                ++entry.missing;
            } else if (!exists(photo->key)) {
                ++entry.missing;
            } else {
                entry.photos.push_back(std::move(*photo));
            }
        }
    }
    return entry;
}

// The kind is stored under its event type name, the form that readEntryDraft turns back into a
// kind. eventSaved is left out on purpose of the format: after a restore it is taken from whether
// the journal has the event.
Json EntryDraft::payload() const {
    Json list = Json::array();
    for (const StagedPhoto& photo : photos) list.push_back(photo.toJson());
    Json payload = Json::object();
    payload["text"] = text;
    payload["kind"] = std::string(quickEntryEventType(kind));
    payload["event_id"] = eventId;
    payload["new_status"] = newStatus ? Json(*newStatus) : Json(nullptr);
    payload["photos"] = std::move(list);
    return payload;
}

// Blank text alone does not keep a draft. An entry already in the journal does, even with no photo
// left, because its event id must survive for the next save.
bool EntryDraft::holdsSomething() const { return !isBlank(text) || !photos.empty() || eventSaved; }

// ------------------------------------------------------------------------------------------------------

DraftWriter::DraftWriter(Register& reg, std::string deviceId) : reg_(&reg), deviceId_(std::move(deviceId)) {}

// Leaves dirty_ alone, so opening a sheet causes no write; the state only becomes the base that
// staged() adds photos to.
void DraftWriter::start(EntryDraft draft) {
    std::lock_guard lock(mutex_);
    draft_ = std::move(draft);
}

void DraftWriter::put(EntryDraft draft) {
    std::unique_lock lock(mutex_);
    // A photo staged on the worker whose answer the sheet has not seen yet stays in the draft.
    for (const StagedPhoto& photo : unseen_) {
        // The snapshot was taken without knowing of this photo, so storing it as it is would drop
        // the photo from the draft. The key test prevents a second copy when the snapshot has it
        // already.
        if (!holdsKey(draft.photos, photo.key)) draft.photos.push_back(photo);
    }
    draft_ = std::move(draft);
    dirty_ = true;
    schedule(lock);
}

// The lock argument shows that the caller holds mutex_. At most one job waits: three quick puts
// post one flush, which writes the third state. While held or stopped nothing is posted, and
// dirty_ remembers the change for saved() or resume().
void DraftWriter::schedule(std::unique_lock<std::mutex>&) {
    if (queued_ || held_ || stopped_) return;
    queued_ = true;
    // The job owns the writer, so a waiting write outlives the sheet. This needs the writer to be
    // held by a shared_ptr already, as the state's constructor does.
    std::shared_ptr<DraftWriter> self = shared_from_this();
    // Refused only while the register stops, after the window has gone.
    if (!reg_->worker().post([self] { self->flush(); })) queued_ = false;
}

void DraftWriter::staged(const StagedPhoto& photo) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        unseen_.push_back(photo);
        if (!holdsKey(draft_.photos, photo.key)) draft_.photos.push_back(photo);
        dirty_ = true;
        if (held_) return;
    }
    // Called after the lock's scope has ended, since flush takes the same non-recursive mutex.
    // Already on the worker, it writes directly instead of posting a job.
    flush();
}

void DraftWriter::acknowledge(const std::string& key) {
    std::lock_guard lock(mutex_);
    // From here on the sheet's own list decides. If the photo stayed in unseen_, a later put after
    // its removal would add it back to the draft.
    std::erase_if(unseen_, [&](const StagedPhoto& photo) { return photo.key == key; });
}

void DraftWriter::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void DraftWriter::saved(bool complete) {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        if (complete) {
            // The saver has deleted the draft; a write now would bring it back.
            stopped_ = true;
            dirty_ = false;
            unseen_.clear();
            return;
        }
        // Reached after a partial or failed save: changes put while held were only marked dirty
        // and had no job posted, so they must be written here.
        if (!dirty_) return;
    }
    flush();
}

void DraftWriter::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

// Takes back stop(). Changes that a flush skipped while stopped are still marked dirty and are
// written now.
void DraftWriter::resume() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
        if (!dirty_) return;
    }
    flush();
}

bool DraftWriter::settled() const {
    std::lock_guard lock(mutex_);
    // A dirty state counts as settled once stopped, because no flush will write it unless resume()
    // is called.
    return (!dirty_ || stopped_) && !queued_ && !writing_;
}

void DraftWriter::onFailure(std::function<void(std::exception_ptr)> failed) {
    std::lock_guard lock(mutex_);
    failed_ = std::move(failed);
}

// Takes a copy under the lock and writes it without the lock, so a put on the UI thread never
// waits for the store. queued_ and dirty_ are cleared before the write, so a change arriving
// during it posts another job and is not lost.
void DraftWriter::flush() {
    EntryDraft draft;
    {
        std::lock_guard lock(mutex_);
        queued_ = false;
        if (stopped_ || !dirty_) return;
        draft = draft_;
        dirty_ = false;
        writing_ = true;
    }
    std::exception_ptr error;
    try {
        if (draft.holdsSomething()) {
            reg_->drafts().save(deviceId_, draft.payload());
        } else {
            // An emptied entry deletes its stored draft, so clearing the text and removing the
            // last photo leaves nothing to restore.
            reg_->drafts().discard(deviceId_, EntryDrafts::quickEntryKind);
        }
    } catch (...) {
        error = std::current_exception();
    }
    std::function<void(std::exception_ptr)> failed;
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
        // The next change writes it again, whole.
        if (error) dirty_ = true;
        failed = failed_;
    }
    // The handler is copied under the lock and called outside it, so it may call back into the
    // writer without a deadlock.
    if (error && failed) failed(error);
}

// ------------------------------------------------------------------------------------------------------

EntrySheetState::EntrySheetState(Register& reg, Device device)
    : reg_(&reg),
      device_(std::move(device)),
      writer_(std::make_shared<DraftWriter>(reg, device_.id)),
      eventId_(newRecordId()) {
    // The writer can outlive this state through its jobs, so its failure handler holds only a
    // guarded pointer and passes the error to the UI thread.
    QPointer<QObject> self(this);
    writer_->onFailure([self](std::exception_ptr error) {
        detail::postToUi(self, [error] { FailureReporter::report(error); });
    });
}

void EntrySheetState::notify() {
    if (changed) changed();
}

EntryDraft EntrySheetState::draft() const {
    return EntryDraft{text_.toStdString(), kind_, eventId_, newStatus_, photos_, eventSaved_};
}

// The job gets copies of the device id and the fresh event id and touches no member, because the
// state may be gone while it runs. With no stored draft the answer is empty and the entry keeps
// its fresh id.
void EntrySheetState::restore() {
    restoring_ = true;
    notify();
    Register* reg = reg_;
    const std::string deviceId = device_.id;
    const std::string fresh = eventId_;
    runAsync(
        this, *reg_,
        [reg, deviceId, fresh]() -> std::optional<RestoredEntry> {
            passSheetWorkerHook("entry-restore");
            std::optional<Draft> draft = reg->drafts().find(deviceId);
            if (!draft) return std::nullopt;
            const std::optional<StoredFiles> files = reg->storedFiles();
            RestoredEntry entry =
                readEntryDraft(EntryDrafts::payloadOf(*draft), fresh, [files](const std::string& key) {
                    // Without an open file store no key can be found, so each photo with a valid
                    // key counts as missing.
                    std::error_code ignored;
                    return files && std::filesystem::is_regular_file(files->resolve(key), ignored);
                });
            // The journal decides whether the entry was written. The id has been checked by now,
            // and saved keys are looked up only for the photos that were kept.
            entry.eventExists = reg->operations().findEvent(entry.eventId).has_value();
            if (entry.eventExists) entry.savedKeys = reg->entrySaver().savedKeys(entry.eventId, entry.photos);
            return entry;
        },
        [this](std::optional<RestoredEntry> restored) { applyRestored(restored); },
        {[this] {
             // The form opens empty rather than stay locked; the draft stays as it was stored.
             restoring_ = false;
             writer_->start(draft());
             notify();
         },
         {}});
}

void EntrySheetState::applyRestored(const std::optional<RestoredEntry>& restored) {
    if (restored) {
        eventId_ = restored->eventId;
        text_ = QString::fromStdString(restored->text);
        kind_ = restored->kind;
        newStatus_ = restored->newStatus;
        photos_ = restored->photos;
        savedKeys_ = std::set<std::string>(restored->savedKeys.begin(), restored->savedKeys.end());
        eventSaved_ = restored->eventExists;
        // Judged by what could be brought back: a draft with no text whose photos are all gone
        // does not count as restored.
        restoredDraft_ = !restored->text.empty() || !photos_.empty();
        if (eventSaved_) {
            notice_ = QStringLiteral(
                "Запись уже сохранена в журнале, но не все фотографии. Нажмите «Сохранить», чтобы докончить; "
                "дубликатов не будет.");
        }
        if (restored->missing > 0) {
            error_ = QStringLiteral("Фотографий, которых больше нет на устройстве: ") +
                     QString::number(restored->missing) + ".";
        }
    }
    restoring_ = false;
    // Comes after all fields are set, so the writer's base matches what the sheet shows. The
    // stored draft itself stays unchanged until the next edit.
    writer_->start(draft());
    notify();
}

void EntrySheetState::saveDraft() {
    // While restoring, the fields are still the empty defaults, and writing them would replace the
    // stored draft.
    if (restoring_ || finished_) return;
    writer_->put(draft());
}

void EntrySheetState::setText(const QString& text) {
    // Text equal to the current one ends here, so setting the field to what the state holds causes
    // no write and no further redraw. Once the event is in the journal its text is fixed.
    if (!canEdit() || eventSaved_ || text == text_) return;
    text_ = text;
    saveDraft();
    notify();
}

void EntrySheetState::chooseKind(QuickEntryKind kind) {
    if (!canChooseKindAndStatus()) return;
    kind_ = kind;
    // A note keeps no status; switching back to another kind does not bring the earlier choice
    // back.
    if (kind == QuickEntryKind::note) newStatus_.reset();
    saveDraft();
    notify();
}

void EntrySheetState::chooseStatus(std::optional<std::string> status) {
    if (!canChooseKindAndStatus()) return;
    newStatus_ = std::move(status);
    saveDraft();
    notify();
}

void EntrySheetState::beginPick() {
    if (!canPick()) return;
    picking_ = true;
    notify();
}

void EntrySheetState::picked(std::optional<std::filesystem::path> file, const QString& name) {
    picking_ = false;
    if (!file || finished_) {
        notify();
        return;
    }
    // A count, not a flag, because another file may be picked while a copy runs: with two copies,
    // saving stays blocked through 2 and 1 until 0. It is raised before notify, so the redraw does
    // not offer saving between the choice and the copy.
    ++copies_;
    notify();
    Register* reg = reg_;
    std::shared_ptr<DraftWriter> writer = writer_;
    const std::string eventId = eventId_;
    const std::string shown = name.toStdString();
    runAsync(
        this, *reg_,
        [reg, writer, source = *file, eventId, shown]() {
            const std::optional<StoredFiles> files = reg->storedFiles();
            if (!files) throw FileStoreError("Хранилище файлов не открыто");
            std::string key = files->stage(source, eventId);
            // Recorded on the worker before the answer is sent, so the draft names the copied file
            // even if the sheet closes before the answer arrives.
            writer->staged(StagedPhoto{key, shown});
            return key;
        },
        [this, shown](std::string key) {
            --copies_;
            writer_->acknowledge(key);
            if (!holdsKey(photos_, key)) photos_.push_back(StagedPhoto{key, shown});
            error_.reset();
            saveDraft();
            notify();
        },
        {[this] {
             --copies_;
             notify();
         },
         [this](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const FileStoreError& failure) {
                 error_ = QStringLiteral("Фото не добавлено: ") + QString::fromStdString(failure.message());
                 notify();
                 return true;
             } catch (...) {
                 return false;
             }
         }});
}

bool EntrySheetState::canRemove(const std::string& key) const {
    // A photo whose key is saved stays in the list. After a save that stored one of three photos,
    // the other two can still be removed.
    return !restoring_ && !busy_ && !finished_ && savedKeys_.count(key) == 0 && holdsKey(photos_, key);
}

void EntrySheetState::removePhoto(const std::string& key) {
    if (!canRemove(key)) return;
    // Out of the list and the draft first: the draft write is queued before the file's deletion, and a save
    // pressed now takes the list without it, so no save meets the photo half removed.
    std::erase_if(photos_, [&](const StagedPhoto& photo) { return photo.key == key; });
    saveDraft();
    notify();
    Register* reg = reg_;
    const std::string eventId = eventId_;
    runAsync(
        this, *reg_,
        [reg, key, eventId] {
            // Only a file of this entry's own staging folder is ever deleted.
            const std::optional<StoredFiles> files = reg->storedFiles();
            if (!files || !isStagedKeyOf(key, eventId)) return;
            std::error_code ignored;
            std::filesystem::remove(files->resolve(key), ignored);
        },
        [] {});
}

bool EntrySheetState::submit() {
    if (!canSave()) return false;
    busy_ = true;
    error_.reset();
    notice_.reset();
    // Must come before the save job is posted, so that edits made during the save only mark the
    // draft dirty. The job releases the hold through saved() on success and on failure.
    writer_->hold();
    notify();
    Register* reg = reg_;
    std::shared_ptr<DraftWriter> writer = writer_;
    const std::string deviceId = device_.id;
    const std::string eventId = eventId_;
    const QuickEntryKind kind = kind_;
    const std::optional<std::string> status = newStatus_;
    // The save works on copies taken now; text typed while it runs changes only the sheet's state
    // and the draft.
    const std::vector<StagedPhoto> photos = photos_;
    const std::string text = text_.toStdString();
    struct Outcome {
        EntrySaveResult result;
        std::vector<std::string> savedKeys;
    };
    runAsync(
        this, *reg_,
        [reg, writer, deviceId, eventId, kind, status, photos, text] {
            bool complete = false;
            try {
                passSheetWorkerHook("entry-save");
                EntrySaver saver = reg->entrySaver();
                Outcome outcome{saver.save(deviceId, eventId, kind, status, photos, text), {}};
                complete = !outcome.result.problem;
                // Only an incomplete save needs to know which photos got through, so that they can
                // be locked against removal.
                if (!complete) outcome.savedKeys = saver.savedKeys(eventId, photos);
                writer->saved(complete);
                return outcome;
            } catch (...) {
                writer->saved(complete);
                throw;
            }
        },
        [this](Outcome outcome) {
            busy_ = false;
            if (!outcome.result.problem) {
                finished_ = true;
                notify();
                if (finished) finished(true);
                return;
            }
            // A result with a problem means the event is written but the photos are not all
            // stored. Text, kind and status lock, and the next submit uses the same event id for
            // the rest. An exception takes the other path and leaves eventSaved_ as it was.
            eventSaved_ = true;
            savedKeys_ = std::set<std::string>(outcome.savedKeys.begin(), outcome.savedKeys.end());
            error_ = QString::fromStdString(outcome.result.explanation());
            saveDraft();
            notify();
        },
        {[this] {
             busy_ = false;
             notify();
         },
         [this](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const OperationRefused& refused) {
                 error_ = QString::fromStdString(refused.message());
             } catch (...) {
                 error_ = QStringLiteral("Не удалось сохранить: ") +
                          FailureReporter::messageOf(std::current_exception());
             }
             notify();
             return true;
         }});
    return true;
}

void EntrySheetState::discard() {
    if (!canDiscard()) return;
    // No change of the sheet may be written after the discard and bring the draft back.
    finished_ = true;
    // Keeps the sheet from closing until the discard has been answered.
    busy_ = true;
    notify();
    Register* reg = reg_;
    std::shared_ptr<DraftWriter> writer = writer_;
    const std::string deviceId = device_.id;
    const std::string eventId = eventId_;
    runAsync(
        this, *reg_,
        [reg, writer, deviceId, eventId] {
            // Stops the writer before the draft is deleted, so a flush still waiting in the queue
            // finds it stopped and writes nothing.
            writer->stop();
            try {
                reg->entrySaver().discardDraft(deviceId, EntryDrafts::quickEntryKind, eventId);
            } catch (...) {
                writer->resume();
                throw;
            }
        },
        [this] {
            busy_ = false;
            notify();
            if (finished) finished(false);
        },
        {[this] {
             busy_ = false;
             // The draft still exists after a refusal, so the form becomes editable again and
             // later changes are saved.
             finished_ = false;
             notify();
         },
         showRefusal([this](const QString& message) {
             error_ = message;
             notify();
         })});
}

}  // namespace norvane
