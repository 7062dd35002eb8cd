/*
 * Answers with an empty optional without asking the system anything.
 */
#include "platform/app_theme.h"

namespace norvane {

std::optional<bool> appsUseDarkTheme() { return std::nullopt; }

}  // namespace norvane
