#pragma once

// What the entry sheet holds without its widgets: the entry typed so far, its photos and their copies in
// flight, the save and its answer, and the writer that keeps the device's draft. The sheet forwards every
// gesture here and draws what the state then holds; a test drives the same object over a real register.

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/register.h"

namespace norvane {

// What a draft payload gives back once its ids and keys are checked.
struct RestoredEntry {
    std::string eventId;
    std::string text;
    QuickEntryKind kind = QuickEntryKind::note;
    std::optional<std::string> newStatus;
    std::vector<StagedPhoto> photos;
    // Photos whose staged file is gone, or whose key names no file of this entry's staging folder.
    int missing = 0;
    bool eventExists = false;
    std::vector<std::string> savedKeys;
};

// Reads a draft payload for an entry that would otherwise get freshEventId. An event id that is not a UUID
// and a photo key other than "staging/<event id>/<plain file name>" are ignored and logged; nothing of
// them reaches a path. exists says whether a staged key's file is there.
RestoredEntry readEntryDraft(const Json& payload, const std::string& freshEventId,
                             const std::function<bool(const std::string& key)>& exists);

// What the draft of an entry holds at one moment.
struct EntryDraft {
    std::string text;
    QuickEntryKind kind = QuickEntryKind::note;
    std::string eventId;
    std::optional<std::string> newStatus;
    std::vector<StagedPhoto> photos;
    bool eventSaved = false;

    Json payload() const;
    // Whether the draft is kept rather than deleted: some text, a photo, or an entry already in the journal.
    bool holdsSomething() const;
};

// The one writer of a sheet's draft. It keeps the newest state and writes it from a job of the register's
// worker, which takes whatever is newest when it runs; so the last state is written even when the sheet has
// gone before the job ran, and no state waits for an answer on the UI thread. Shared by the sheet's state
// and the jobs it posts.
class DraftWriter : public std::enable_shared_from_this<DraftWriter> {
  public:
    DraftWriter(Register& reg, std::string deviceId);

    // UI thread. The state the sheet opened with, or a restored draft's: the base for photos staged later;
    // nothing is written.
    void start(EntryDraft draft);
    // UI thread. The newest state: written by a job posted now, or by one already waiting.
    void put(EntryDraft draft);
    // Worker. A picked file was copied into staging: it belongs to the draft from now on, also when the
    // sheet never hears of it. Written at once unless a save runs.
    void staged(const StagedPhoto& photo);
    // UI thread. The sheet shows the staged photo now, and its puts carry it.
    void acknowledge(const std::string& key);
    // UI thread, before a save is posted: no write is posted until the save's job has called saved().
    void hold();
    // Worker, at the end of the save's job. A complete save has deleted the draft: nothing more is written.
    // Otherwise what changed meanwhile is written now.
    void saved(bool complete);
    // Worker, before a discard: nothing more is written; resume() when the discard was refused.
    void stop();
    void resume();

    // Whether nothing waits to be written and no write runs.
    bool settled() const;
    // Runs on the worker for a write that failed; the state shows it.
    void onFailure(std::function<void(std::exception_ptr)> failed);

  private:
    // Worker.
    void flush();
    void schedule(std::unique_lock<std::mutex>& lock);

    Register* reg_;
    const std::string deviceId_;
    mutable std::mutex mutex_;
    EntryDraft draft_;
    // Staged photos the sheet has not shown yet, in the order they were staged.
    std::vector<StagedPhoto> unseen_;
    bool dirty_ = false;
    bool queued_ = false;
    bool writing_ = false;
    bool held_ = false;
    bool stopped_ = false;
    std::function<void(std::exception_ptr)> failed_;
};

class EntrySheetState : public QObject {
  public:
    EntrySheetState(Register& reg, Device device);

    // Called after every change the sheet must draw; finished(result) once the sheet must close with that
    // result (a complete save: true; a discard: false).
    std::function<void()> changed;
    std::function<void(bool)> finished;

    // Reads the device's draft; until its answer the form is locked.
    void restore();

    // Gestures.
    void setText(const QString& text);
    void chooseKind(QuickEntryKind kind);
    void chooseStatus(std::optional<std::string> status);
    // A file is being chosen: saving waits until the choice and its copy have ended.
    void beginPick();
    // The choice ended; a file chosen is copied into staging and added.
    void picked(std::optional<std::filesystem::path> file, const QString& name);
    void removePhoto(const std::string& key);
    // Starts a save; false when none may start now.
    bool submit();
    // After the user confirmed.
    void discard();

    const Device& device() const { return device_; }
    const std::string& eventId() const { return eventId_; }
    const QString& text() const { return text_; }
    QuickEntryKind kind() const { return kind_; }
    const std::optional<std::string>& newStatus() const { return newStatus_; }
    const std::vector<StagedPhoto>& photos() const { return photos_; }
    const std::set<std::string>& savedKeys() const { return savedKeys_; }
    bool eventSaved() const { return eventSaved_; }
    bool restoredDraft() const { return restoredDraft_; }
    bool restoring() const { return restoring_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& notice() const { return notice_; }
    // A choice, a copy or a removal of a photo is under way.
    bool photoWork() const { return picking_ || copies_ > 0 || removals_ > 0; }

    // What the sheet offers.
    bool canEdit() const { return !restoring_ && !finished_; }
    bool canChooseKindAndStatus() const { return !restoring_ && !busy_ && !eventSaved_; }
    bool canPick() const { return !restoring_ && !busy_ && !picking_; }
    bool canSave() const { return !restoring_ && !busy_ && !photoWork() && !finished_; }
    bool canClose() const { return !busy_; }
    bool offersDiscard() const { return !eventSaved_ && holdsSomething(); }
    bool canDiscard() const { return canSave(); }
    bool canRemove(const std::string& key) const;
    // What dismissing the sheet reports: the entry is written already.
    bool changedOnDismiss() const { return eventSaved_; }
    // Whether every change has reached the draft.
    bool draftSettled() const { return writer_->settled(); }

  private:
    EntryDraft draft() const;
    bool holdsSomething() const { return draft().holdsSomething(); }
    void saveDraft();
    void applyRestored(const std::optional<RestoredEntry>& restored);
    void notify();

    Register* reg_;
    Device device_;
    std::shared_ptr<DraftWriter> writer_;
    std::string eventId_;
    QString text_;
    QuickEntryKind kind_ = QuickEntryKind::note;
    std::optional<std::string> newStatus_;
    std::vector<StagedPhoto> photos_;
    std::set<std::string> savedKeys_;
    bool eventSaved_ = false;
    bool restoredDraft_ = false;
    bool restoring_ = true;
    bool busy_ = false;
    bool picking_ = false;
    int copies_ = 0;
    int removals_ = 0;
    // Set once the entry is saved whole or discarded: no draft may be written after that.
    bool finished_ = false;
    std::optional<QString> error_;
    std::optional<QString> notice_;
};

}  // namespace norvane
