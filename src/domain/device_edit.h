#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "domain/partial_dates.h"
#include "records/rows.h"

namespace norvane {

// The edited card as the device edit screen hands it to Operations::updateDevice.
struct DeviceEdit {
    std::string displayName;  // as typed; trimmed by the operation
    std::optional<std::string> deviceTypeId;
    std::optional<std::string> currentLocationId;
    ManufacturedDate manufactured;  // already validated by its constructor
    std::string technicalStatus;
    std::string notes;                   // blank means none
    std::string individualRestrictions;  // blank means none
};

// The card fields the edit carries as free text, by the Device member's name; the editor gives each a text
// box and the card shows it. Every other card field has a member of its own type above and its own control.
struct FreeTextSlot {
    std::string_view field;
    std::string DeviceEdit::*member;
};

inline constexpr std::array<FreeTextSlot, 2> freeTextSlots = {{
    {"notes", &DeviceEdit::notes},
    {"individualRestrictions", &DeviceEdit::individualRestrictions},
}};

}  // namespace norvane
