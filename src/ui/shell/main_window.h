#pragma once

#include <QWidget>

#include "ui/shell/root.h"

namespace norvane {

class PageStack;

// The application's one window: title "Norvane", 1280 by 720 at (10, 10), holding the page stack whose
// bottom page is the root view. Sheets and snack bars are drawn inside it.
class MainWindow : public QWidget {
    Q_OBJECT

  public:
    explicit MainWindow(StartupHooks hooks = {}, QWidget* parent = nullptr);

    Root* root() const { return root_; }
    PageStack* pages() const { return pages_; }

  private:
    Root* root_;
    PageStack* pages_;
};

}  // namespace norvane
