#include "platform/font_configuration.h"

namespace norvane {

void startFontConfiguration() {}

void awaitFontConfiguration() {}

}  // namespace norvane
