#pragma once

#include <optional>

namespace norvane {

// The user's choice of dark or light for applications as Windows keeps it (AppsUseLightTheme): true for
// dark. Nothing when the value cannot be read, and always on Linux, whose desktop settings are read by the
// theme itself.
std::optional<bool> appsUseDarkTheme();

}  // namespace norvane
