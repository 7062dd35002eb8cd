/*
 * Gives the font calls empty bodies, so a continuation passed in is dropped without running.
 */
#include "platform/font_configuration.h"

namespace norvane {

void startFontConfiguration() {}

void continueFontConfiguration(std::function<void()>) {}

void awaitFontConfiguration() {}

std::string matchedFontFamily(const std::string&, const std::string&) { return {}; }

}  // namespace norvane
