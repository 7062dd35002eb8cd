#pragma once

// The quick journal entry of the device card: what happened, its kind, the status after it, and files.
// Everything typed or picked is kept as the device's draft at once, so closing the sheet or the application
// loses nothing; the entry's event id lives in the draft, so a save that stopped at a photo continues on
// the same event without duplicates.

#include <QPointer>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/register.h"
#include "ui/card_sheet.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace norvane {

class BusyButton;
class Chip;
class FlowLayout;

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

class EntrySheet : public CardSheet {
  public:
    // done(true) only after the entry and every photo were saved; a save that stopped at a photo also
    // returns true when the sheet closes, since the entry is written then.
    static EntrySheet* open(QWidget* anchor, Register& reg, const Device& device, Done done);

    const std::string& eventId() const { return eventId_; }
    bool restoring() const { return restoring_; }
    bool eventSaved() const { return eventSaved_; }
    const std::vector<StagedPhoto>& photos() const { return photos_; }
    const std::set<std::string>& savedKeys() const { return savedKeys_; }
    // Whether no draft write is running or waiting.
    bool draftSettled() const { return !draftWriting_ && !draftWaiting_; }

  private:
    EntrySheet(Register& reg, const Device& device);
    void restore();
    void applyRestored(const std::optional<RestoredEntry>& restored);
    void chooseKind(QuickEntryKind kind);
    void saveDraft();
    void writeDraft();
    Json payload() const;
    bool draftHoldsSomething() const;
    void addPhoto();
    void removePhoto(const std::string& key);
    void submit();
    void discard();
    void redraw();
    void redrawPhotos();

    Register* reg_;
    Device device_;
    std::string eventId_;
    QuickEntryKind kind_ = QuickEntryKind::note;
    std::optional<std::string> newStatus_;
    std::vector<StagedPhoto> photos_;
    std::set<std::string> savedKeys_;
    bool eventSaved_ = false;
    bool restoredDraft_ = false;
    bool restoring_ = true;
    // Set once the entry is saved whole or discarded: no draft may be written after that.
    bool finished_ = false;
    std::optional<QString> error_;
    std::optional<QString> notice_;
    // One writer: the payload waiting is the latest state; it is written when the running write ends.
    bool draftWriting_ = false;
    bool draftWaiting_ = false;

    std::vector<Chip*> kinds_;
    QLabel* restoredLine_;
    QLabel* noticeLine_;
    QPlainTextEdit* text_;
    QPushButton* pick_;
    QWidget* photoBox_;
    FlowLayout* photoChips_;
    QLabel* photoCount_;
    QWidget* statusBox_;
    QComboBox* status_;
    QLabel* repairNote_;
    QLabel* errorLine_;
    QPushButton* discard_;
    QPushButton* closeButton_;
    BusyButton* save_;
};

}  // namespace norvane
