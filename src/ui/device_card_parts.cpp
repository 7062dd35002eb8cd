#include "ui/device_card.h"

namespace norvane {

// The sections and sheets of the card that live in files of their own are wired in here; the card hides
// every action whose part is left empty.
DeviceCardParts defaultCardParts() {
    DeviceCardParts parts;
    return parts;
}

}  // namespace norvane
