#pragma once

// The quick journal entry of the device card: what happened, its kind, the status after it, and files.
// Everything typed or picked is kept as the device's draft at once, so closing the sheet or the application
// loses nothing; the entry's event id lives in the draft, so a save that stopped at a photo continues on
// the same event without duplicates.

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/register.h"
#include "ui/card/card_sheet.h"
#include "ui/card/entry_sheet_state.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace norvane {

class BusyButton;
class Chip;
class FlowLayout;

class EntrySheet : public CardSheet {
  public:
    // done(true) only after the entry and every photo were saved; a save that stopped at a photo also
    // returns true when the sheet closes, since the entry is written then. Whatever closes the sheet, its
    // last state reaches the draft.
    static EntrySheet* open(QWidget* anchor, Register& reg, const Device& device, Done done);

    EntrySheetState& state() { return *state_; }
    const std::string& eventId() const { return state_->eventId(); }
    bool restoring() const { return state_->restoring(); }
    bool eventSaved() const { return state_->eventSaved(); }
    const std::vector<StagedPhoto>& photos() const { return state_->photos(); }
    const std::set<std::string>& savedKeys() const { return state_->savedKeys(); }
    // Whether no draft write is running or waiting.
    bool draftSettled() const { return state_->draftSettled(); }

  private:
    EntrySheet(Register& reg, const Device& device);
    QHBoxLayout* buildKindChips();
    QWidget* buildPhotoBox();
    QWidget* buildStatusBox();
    void addPhoto();
    void discard();
    void redraw();
    void redrawPhotos();

    // Goes with the sheet, and the answers of its jobs with it; the draft's last state is kept by the writer
    // those jobs share.
    std::unique_ptr<EntrySheetState> state_;
    bool wasRestoring_ = true;
    // While the field is filled from the state: no change of the user's.
    bool filling_ = false;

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
