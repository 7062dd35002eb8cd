#pragma once

// Pop-up windows as the application wants them, whichever screen made them: a short drop-down opens with
// every item in view, a menu is as wide as its widest item, and no pop-up hangs past its screen's edge.

class QApplication;

namespace norvane {

void fitPopups(QApplication& application);

}  // namespace norvane
