#pragma once

#include <QString>
#include <string_view>

namespace norvane {

// The Russian label of a journal event type; any other code, the empty one too, comes back unchanged.
QString eventTypeLabel(std::string_view code);

}  // namespace norvane
