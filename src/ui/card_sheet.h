#pragma once

// What the sheets of the device card share: each is the content of a bottom sheet that completes once with
// whether it changed stored data, cannot be dismissed while it is busy, and makes its labels the same way.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>

#include "ui/kit/overlays.h"

namespace norvane {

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

}  // namespace norvane
