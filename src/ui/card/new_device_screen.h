#pragma once

// The page that creates a device card from a code or a name, with type, location and manufacturing date
// optional. While the code is typed it lists the cards that already carry it, so that the user can take
// one of those instead. Its result is the created or chosen Device, or nothing when the user goes back.

#include <QMetaType>
#include <optional>
#include <vector>

#include "domain/partial_dates.h"
#include "ui/card/new_device_state.h"
#include "ui/kit/page_stack.h"
#include "ui/search/reference_pickers.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace norvane {

class BusyButton;

class NewDeviceScreen : public Page {
  public:
    NewDeviceScreen(Register& reg, const QString& initialCode, QWidget* parent = nullptr);

    // The Device a finished page hands back, or none.
    static std::optional<Device> deviceOf(const QVariant& result);

    // Going back with something typed asks first; nothing leaves while the device is being created.
    bool allowBack() override;
    // Something was typed or chosen since the page opened.
    bool isDirty() const { return state_.isDirty(); }
    const NewDeviceState& state() const { return state_; }

  private:
    QWidget* buildMatchesBox();
    void checkMatches(const QString& text);
    void showMatches();
    void submit();
    void showError();

    Register* reg_;
    NewDeviceState state_;
    TypeAhead matchRequest_;
    QLineEdit* code_;
    QLineEdit* name_;
    TypePicker* types_;
    LocationPicker* locations_;
    ReferenceData reference_;
    QWidget* matchesBox_;
    QVBoxLayout* matchRows_;
    QLabel* errorLine_;
    BusyButton* submit_;
};

}  // namespace norvane

Q_DECLARE_METATYPE(norvane::Device)
