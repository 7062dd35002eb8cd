#pragma once

// The pieces of the home page's app bar and the banners above its search field: the brand with the running
// version, the synchronisation button with its state, the banner of the start-up file repair and the banner
// of open integrity issues.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "domain/register.h"
#include "ui/kit/buttons.h"
#include "ui/kit/tap_row.h"

namespace norvane {

class ClampLabel;
class Spinner;
class SyncStatus;

// The logo 26 px high and, when the application's version is known, "v<version>" beside it.
QWidget* makeBrandTitle();

// The banner's sentences: what the repair finished and what needs attention; empty when the report only
// counts removed files.
QString recoveryBannerText(const RecoveryReport& report);

// Redraws itself on every notification: a spinner while a cycle runs, otherwise the sync icon, crossed out
// while nobody is signed in, with a dot when the last cycle failed.
class SyncButton : public BadgeButton {
  public:
    // sync must outlive the button.
    explicit SyncButton(SyncStatus& sync, QWidget* parent = nullptr);
    bool showsSpinner() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void redraw();

    SyncStatus* sync_;
    Spinner* spinner_;
};

// A full-width strip with the report's text and a close button that calls onDismiss.
class RecoveryBanner : public TapRow {
  public:
    RecoveryBanner(const RecoveryReport& report, std::function<void()> onDismiss, QWidget* parent = nullptr);
};

// A full-width strip in the error container colour that opens the local database page when tapped.
class IntegrityBanner : public TapRow {
  public:
    explicit IntegrityBanner(QWidget* parent = nullptr);
    void setCount(std::int64_t openIssues);

  private:
    ClampLabel* text_;
};

}  // namespace norvane
