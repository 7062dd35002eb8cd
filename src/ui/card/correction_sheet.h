#pragma once

// Corrects a journal entry without changing it: the right text, the right date of the fact, and why. One
// correction id per opened sheet, so pressing "Сохранить" again after a lost answer writes one correction.

#include <optional>
#include <string>

#include "domain/effective_event.h"
#include "domain/register.h"
#include "ui/card/card_sheet.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace norvane {

class BusyButton;
class ManufacturedDateField;
class SwitchRow;

// The entry's date as the partial-date field starts it: a day for exact and day dates (an exact one on its
// local day), a month or a year, the empty date when unknown.
ManufacturedDate startingDateOf(const EventDate& date);

class CorrectionSheet : public CardSheet {
  public:
    static CorrectionSheet* open(QWidget* anchor, Register& reg, const EffectiveEvent& entry, Done done);

    const std::string& correctionId() const { return correctionId_; }

  private:
    CorrectionSheet(Register& reg, const EffectiveEvent& entry);
    bool dateLocked() const;
    void switchDate(bool on);
    void submit();
    void redraw();

    Register* reg_;
    EffectiveEvent entry_;
    std::string original_;
    std::string correctionId_;
    bool changeDate_ = false;
    // None until the date field reports a change: the entry's own date then stands unchanged.
    std::optional<std::optional<ManufacturedDate>> date_;
    std::optional<QString> dateError_;
    std::optional<QString> error_;

    QPlainTextEdit* text_;
    SwitchRow* switch_ = nullptr;
    QVBoxLayout* dateHolder_ = nullptr;
    ManufacturedDateField* dateField_ = nullptr;
    QLineEdit* reason_;
    QLabel* errorLine_;
    QPushButton* closeButton_;
    BusyButton* save_;
};

}  // namespace norvane
