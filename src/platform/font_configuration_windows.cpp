#include "platform/font_configuration.h"

namespace norvane {

void startFontConfiguration() {}

void continueFontConfiguration(std::function<void()>) {}

void awaitFontConfiguration() {}

}  // namespace norvane
