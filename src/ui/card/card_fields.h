#pragma once

// The card fields without a control of their own, in the card's field order: the editor gives each a text
// box and the card's details show its text. They come from the card-field descriptor and the edit's free
// text members, so a text field added to both appears on the card and in the editor without more code.

#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/device_edit.h"

namespace norvane {

struct FreeCardField {
    std::string_view field;  // the Device member's name
    QString heading;         // above its text box and above its text on the card
    QString editName;        // the object name of its text box
    int minLines;
    int maxLines;
    const std::optional<std::string> Device::*value;
    std::string DeviceEdit::*edit;
};

const std::vector<FreeCardField>& freeCardFields();

}  // namespace norvane
