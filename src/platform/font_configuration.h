#pragma once

namespace norvane {

// Loads the system's font configuration (its files and the font caches they name) on a thread of its own,
// so that it runs beside the window's start instead of at the first text. Call once, early, on the thread
// that later calls awaitFontConfiguration. Does nothing on Windows, whose fonts the system keeps.
void startFontConfiguration();

// Waits for the loading begun by startFontConfiguration, before the first use of fonts: begun a second
// time by the toolkit meanwhile, it would be done twice. Returns at once when none was begun.
void awaitFontConfiguration();

}  // namespace norvane
