#pragma once

// The application font's family where the desktop's font names one Qt cannot draw Russian text in.

#include <QString>

class QApplication;

namespace norvane {

// The family of the installed face the font configuration gives for family and Russian text where Qt's font
// database cannot draw Russian text in family itself: a generic "Sans Serif" (the database holds it only
// as a name for Latin text, so Qt searches for a replacement for other scripts and ends on that face) or a
// desktop font that is not installed. Empty where Qt draws Russian in family, or no installed face that
// does is given.
QString installedFaceFor(const QString& family);

// On the font configuration's loading thread, once it is loaded: fills Qt's font database, which every
// thread shares, and finds the installed face for the desktop's font family (installedFaceFor), so that the
// first text needs no search for it.
void prepareApplicationFont(const QString& family);

// On the UI thread after awaitFontConfiguration: names the prepared face in the application font, and from
// then on sets the font again from the desktop's own at each change of the desktop's theme, which Qt no
// longer follows once the application names its font. Without a prepared face nothing changes.
void settleApplicationFont(QApplication& application);

}  // namespace norvane
