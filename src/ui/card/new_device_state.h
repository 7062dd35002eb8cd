#pragma once

// What the new-device page holds without its widgets: the typed fields, the cards that already carry the
// code, the save in flight and its error. The page forwards gestures here and draws what it answers.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "domain/partial_dates.h"
#include "domain/register.h"

namespace norvane {

// The device to create, taken from the fields when the user submits.
struct NewDeviceRequest {
    std::string name;
    std::string code;
    std::optional<std::string> typeId;
    std::optional<std::string> locationId;
    ManufacturedDate manufactured;
};

class NewDeviceState {
  public:
    explicit NewDeviceState(QString initialCode);

    // The code changed: clears a shown error, and returns the code whose cards must be looked up, or none
    // when it is blank (the matches are cleared then).
    std::optional<std::string> setCode(const QString& code);
    void setName(const QString& name) { name_ = name; }
    void setType(std::optional<std::string> id) { typeId_ = std::move(id); }
    void setLocation(std::optional<std::string> id) { locationId_ = std::move(id); }
    // The date field's value, or none with its error while what is typed is not a date.
    void setManufactured(std::optional<ManufacturedDate> value, std::optional<QString> error);
    void applyMatches(std::vector<Device> matches) { matches_ = std::move(matches); }

    // Starts a save: the request, or none while one runs or the date is wrong (the error says why then).
    std::optional<NewDeviceRequest> submit();
    // The save ended; a refusal shows its text.
    void saved() { saving_ = false; }
    void refused(const QString& message);
    void failed() { saving_ = false; }

    // A match may be taken, unless a save runs.
    bool canChooseMatch() const { return !saving_; }
    // Something was typed or chosen since the page opened.
    bool isDirty() const;
    // Back is allowed at once (nothing typed, or the user chose to leave); while saving it is refused.
    enum class Back { go, ask, stay };
    Back back() const;
    void leave() { leaving_ = true; }

    bool saving() const { return saving_; }
    const std::optional<QString>& error() const { return error_; }
    const std::vector<Device>& matches() const { return matches_; }

  private:
    QString initialCode_;
    QString code_;
    QString name_;
    std::optional<std::string> typeId_;
    std::optional<std::string> locationId_;
    std::optional<ManufacturedDate> manufactured_ = ManufacturedDate();
    std::optional<QString> dateError_;
    std::vector<Device> matches_;
    bool saving_ = false;
    bool leaving_ = false;
    std::optional<QString> error_;
};

}  // namespace norvane
