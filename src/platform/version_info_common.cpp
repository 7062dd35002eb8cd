/*
 * Joins the version and build number macros with a plus sign.
 */
#include "platform/version_info.h"

namespace norvane {

std::string builtInProductVersion() { return std::string(NORVANE_VERSION_TEXT) + "+" + NORVANE_BUILD_NUMBER; }

}  // namespace norvane
