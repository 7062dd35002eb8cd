#pragma once

#include <optional>
#include <string>

#include "domain/partial_dates.h"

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

}  // namespace norvane
