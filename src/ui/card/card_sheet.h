#pragma once

// What the sheets of the device card share: each is the content of a bottom sheet that completes once with
// whether it changed stored data, cannot be dismissed while it is busy, and makes its labels the same way.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/overlays.h"

class QHBoxLayout;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace norvane {

class BusyButton;
class Register;

class CardSheet : public QWidget {
  public:
    // done runs once after the sheet has closed: true when stored data changed.
    using Done = std::function<void(bool)>;

    BottomSheet* sheet() const { return sheet_; }
    bool isOpen() const { return sheet_ && !closed_; }
    bool isBusy() const { return busy_; }

  protected:
    explicit CardSheet(QWidget* parent = nullptr) : QWidget(parent) {}
    // Puts this content into a new sheet over anchor's window and shows it.
    void present(QWidget* anchor, const QString& title, Done done);
    void close(bool changed);
    // Also keeps the sheet from being dismissed while busy.
    void setBusy(bool busy);
    // The sheet measures itself again after its content changed.
    void refit();
    // What a dismissal (outside click, Esc) reports: whether stored data changed already.
    void setChangedOnDismiss(bool changed) { changedOnDismiss_ = changed; }
    // Runs work on the register's worker with the sheet busy, and closes it as changed when work ends.
    // show(error) redraws the sheet with that error line: none at the start and after a failure the
    // failure reporter tells, the refusal's own text after a refusal.
    void writeAndClose(Register& reg, std::function<void()> work,
                       std::function<void(std::optional<QString> error)> show);

  private:
    QPointer<BottomSheet> sheet_;
    bool busy_ = false;
    bool closed_ = false;
    bool changedOnDismiss_ = false;
};

// For tests: runs on the database worker at named steps of the sheets' work ("entry-restore" and
// "entry-save" before the entry sheet's restore and save, "correction-written" after a correction was
// written), so that a test can hold a step while it types, or make it fail.
void setSheetWorkerHook(std::function<void(std::string_view step)> hook);
void passSheetWorkerHook(std::string_view step);

// A label in the theme's small body style that wraps.
QLabel* smallText(const QString& text, QWidget* parent = nullptr);
// A hidden label in the error colour with the key; setErrorText shows or hides it.
QLabel* errorText(const QString& key, QWidget* parent = nullptr);
void setErrorText(QLabel* label, const std::optional<QString>& text);

// The row of buttons at a sheet's foot, on its right: secondary, then primary filled.
QHBoxLayout* sheetButtons(QPushButton* secondary, BusyButton* primary);

// The search page of a sheet that picks a device: a field over a list of 240 pixels, which gives way to
// the nothing text while there are no rows. The keys are key + "-search", "-empty" and "-list".
struct DeviceSearchPage {
    QWidget* page;
    QLineEdit* field;
    QStackedWidget* box;
    QListWidget* list;
};
DeviceSearchPage deviceSearchPage(const QString& key, const QString& placeholder, const QString& nothing);

// A row of that list: the device's name over its smaller second line, each cut to the row's width, keyed key
// + "-" + the device id, which it also carries under Qt::UserRole + 1.
struct DeviceSearchRow {
    std::string deviceId;
    QString name;
    QString second;
};
void showDeviceRows(const DeviceSearchPage& page, const QString& key,
                    const std::vector<DeviceSearchRow>& rows);

}  // namespace norvane
