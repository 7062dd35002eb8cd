/*
 * Decides what the new-device page may do next: whether a lookup is due, whether a save may start
 * and whether going back needs a question. A successful submit() raises saving_, which then
 * refuses a second submit and holds back() at stay until saved(), failed() or refused() lowers it.
 */
#include "ui/card/new_device_state.h"

#include "common/text.h"

namespace norvane {

NewDeviceState::NewDeviceState(QString initialCode)
    : initialCode_(initialCode), code_(std::move(initialCode)) {}

std::optional<std::string> NewDeviceState::setCode(const QString& code) {
    code_ = code;
    error_.reset();
    std::string text = code.toStdString();
    if (isBlank(text)) {
        matches_.clear();
        return std::nullopt;
    }
    return text;
}

void NewDeviceState::setManufactured(std::optional<ManufacturedDate> value, std::optional<QString> error) {
    manufactured_ = std::move(value);
    dateError_ = std::move(error);
}

std::optional<NewDeviceRequest> NewDeviceState::submit() {
    if (saving_) return std::nullopt;
    if (dateError_ || !manufactured_) {
        // A missing date without a text of its own gets the fixed message, so this refusal is
        // never silent.
        error_ = dateError_.value_or(QStringLiteral("Проверьте дату изготовления"));
        return std::nullopt;
    }
    saving_ = true;
    error_.reset();
    return NewDeviceRequest{name_.toStdString(), code_.toStdString(), typeId_, locationId_, *manufactured_};
}

void NewDeviceState::refused(const QString& message) {
    saving_ = false;
    error_ = message;
}

bool NewDeviceState::isDirty() const {
    // Compared with the initial code, so a prefilled code alone does not count as typing; an
    // unreadable date does.
    return code_ != initialCode_ || !name_.isEmpty() || typeId_ || locationId_ || dateError_ ||
           manufactured_ != std::optional<ManufacturedDate>(ManufacturedDate());
}

NewDeviceState::Back NewDeviceState::back() const {
    if (saving_) return Back::stay;
    if (leaving_ || !isDirty()) return Back::go;
    return Back::ask;
}

}  // namespace norvane
