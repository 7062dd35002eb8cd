#pragma once

#include <functional>
#include <string>

#if !defined(_WIN32)
struct _FcConfig;
#endif

namespace norvane {

// Loads the system's font configuration (its files and the font caches they name) on a thread of its own,
// so that it runs beside the window's start instead of at the first text. Call once, early, before anything
// else uses fontconfig, on the thread that later calls awaitFontConfiguration. Does nothing on Windows,
// whose fonts the system keeps.
void startFontConfiguration();

// Runs next on the loading thread once the configuration is loaded (the toolkit's font database, which
// needs it, can then be filled there before the first text). Call at most once after startFontConfiguration
// and before awaitFontConfiguration; next is dropped when no loading was begun.
void continueFontConfiguration(std::function<void()> next);

// Waits for the loading begun by startFontConfiguration and for what continues it, before the first use of
// fonts: begun a second time by the toolkit meanwhile, the loading would be done twice. Returns at once when
// none was begun.
void awaitFontConfiguration();

// The family of the face the current font configuration gives for a family name and a text in language (an
// RFC 3066 tag such as "ru"), as a text's font is matched: a generic or missing family gets the face
// configured for it. Empty when it gives none, and on Windows.
std::string matchedFontFamily(const std::string& family, const std::string& language);

#if !defined(_WIN32)
// The system's configuration with its fonts, loaded as fontconfig's own start loads it but without reading
// its folder of templates; not made current. Null where that way does not apply (no configuration file, no
// cache folder named); fontconfig's own start then handles the case.
_FcConfig* loadSystemFontConfiguration();
#endif

}  // namespace norvane
