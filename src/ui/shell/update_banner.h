#pragma once

// The two views of the update state: the banner at the top of the home page that offers a found build, and
// the tile at the end of the synchronisation page that shows the running version, checks by hand and
// installs. Both redraw on every notification of the controller and act only through it.

#include <QWidget>

class QLabel;
class QPushButton;

namespace norvane {

class BusyButton;
class ClampLabel;
class ProgressStrip;
class TapRow;
class UpdateController;

class UpdateBanner : public QWidget {
  public:
    // update must outlive the banner.
    explicit UpdateBanner(UpdateController& update, QWidget* parent = nullptr);

  private:
    void redraw();
    void showNotes();

    UpdateController* update_;
    TapRow* band_;
    QLabel* title_;
    ClampLabel* message_;
    ProgressStrip* progress_;
    QPushButton* later_;
    BusyButton* install_;
};

class UpdateStatusTile : public QWidget {
  public:
    // update must outlive the tile.
    explicit UpdateStatusTile(UpdateController& update, QWidget* parent = nullptr);

  private:
    void redraw();

    UpdateController* update_;
    QLabel* version_;
    QLabel* available_;
    QLabel* status_;
    BusyButton* check_;
    QPushButton* install_;
};

}  // namespace norvane
