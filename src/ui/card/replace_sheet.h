#pragma once

// Replacing the shown device in its assembly by a free one, in one operation that keeps the slot, and
// taking it out of its assembly after a confirmation.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/register.h"
#include "ui/card/card_sheet.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace norvane {

class BusyButton;

class ReplaceSheet : public CardSheet {
  public:
    static ReplaceSheet* open(QWidget* anchor, Register& reg, const Device& device, Done done);

    const std::vector<DeviceSummary>& candidates() const { return candidates_; }
    QLineEdit* searchField() const { return picker_.field; }
    // As a tap on the candidate's row.
    void choose(const std::string& deviceId);

  private:
    ReplaceSheet(Register& reg, const Device& device);
    void loadCurrent();
    void search(const QString& text);
    void submit();
    void redraw();

    Register* reg_;
    Device device_;
    TypeAhead searches_;
    std::vector<DeviceSummary> candidates_;
    std::optional<Device> chosen_;
    std::optional<AssemblyMembership> membership_;
    std::optional<Device> parent_;
    std::optional<QString> error_;

    QStackedWidget* pages_;
    DeviceSearchPage picker_;
    QLabel* where_;
    QLabel* out_;
    QLabel* in_;
    QLabel* errorLine_;
    QPushButton* other_;
    BusyButton* submit_;
};

// Asks before taking the device out of its assembly; done(true) after it was taken out. A device that
// stands nowhere, and a removal the register refuses, are told in a message dialog.
void confirmRemove(QWidget* anchor, Register& reg, const Device& device, std::function<void(bool)> done);

}  // namespace norvane
