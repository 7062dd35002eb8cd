#pragma once

// The synchronisation page: the sign-in form while nobody is signed in, otherwise the server's state with
// "Синхронизировать" and "Выйти"; below, how many outbox operations wait, conflict or were rejected, and,
// when the application can update itself, the update tile. It redraws and recounts on every notification
// of the synchronisation state.

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "domain/local_base.h"
#include "ui/kit/page_stack.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace norvane {

class BusyButton;
class ClampLabel;
class Register;
class Spinner;
class SyncStatus;
class UpdateController;

class SyncScreen : public Page {
  public:
    // update may be null (no update tile), and so may pages (the queue pages do not open); the rest must
    // outlive the page.
    SyncScreen(Register& reg, SyncStatus& sync, UpdateController* update, PageStack* pages,
               const QString& initialLogin = {}, QWidget* parent = nullptr);

    bool isBusy() const { return busy_; }
    const std::map<std::string, std::int64_t>& counts() const { return counts_; }
    const std::optional<QString>& error() const { return error_; }

  private:
    QWidget* buildForm(const QString& initialLogin);
    QWidget* buildStatus();
    void onChanged();
    void loadCounts();
    void signIn();
    void signOut();
    void redraw();

    Register* reg_;
    SyncStatus* sync_;
    PageStack* pages_;
    std::optional<QString> error_;
    bool busy_ = false;
    bool signingOut_ = false;
    bool wasSignedIn_ = false;
    std::map<std::string, std::int64_t> counts_;
    // Only the newest count read is applied.
    std::uint64_t countsGeneration_ = 0;

    QWidget* form_;
    QLabel* signedOutReason_;
    QLineEdit* address_;
    QLabel* addressNote_;
    QLineEdit* login_;
    QLineEdit* password_;
    QLabel* errorLine_;
    BusyButton* signInButton_;

    QWidget* status_;
    QLabel* server_;
    QLabel* user_;
    QLabel* binding_;
    QLabel* lastRun_;
    ClampLabel* result_;
    BusyButton* syncNow_;
    Spinner* syncSpinner_;
    BusyButton* signOutButton_;

    QLabel* waiting_;
    QLabel* conflicts_;
    QLabel* rejected_;
    QWidget* conflictsBox_;
    QPushButton* openQueue_;
};

}  // namespace norvane
