#pragma once

// The page on which the user decides the outbox operations the server answered as conflicts: one card
// per open case with what the operation was, why it conflicts and, for a disputed edit, each field with
// the value seen, the value wanted and the value now on the server. Every decision goes to the conflict
// resolver; the cases are read again afterwards and, when the user is signed in, a synchronisation starts
// so that what was decided is sent at once.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "ui/kit/page_stack.h"
#include "ui/sync/conflicts_state.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace norvane {

class Register;
class StateSwitch;
class SyncStatus;

class ConflictsScreen : public Page {
    Q_OBJECT

  public:
    // sync: whether the user is signed in, and the synchronisation started after a decision.
    ConflictsScreen(Register& reg, SyncStatus& sync, QWidget* parent = nullptr);

    const ConflictsState& state() const { return state_; }
    bool isLoading() const { return state_.loading(); }

  Q_SIGNALS:
    // A load has been applied to the page.
    void loaded();
    // An action has ended and the reload after it has been asked for.
    void actionEnded();

  private:
    void load();
    void rebuild();
    // Enables the buttons as busy and the choices allow, without making the cards again.
    void refresh();
    QWidget* card(const ConflictCase& conflict);
    QWidget* fieldBlock(const ConflictCase& conflict, const ConflictField& field);
    QWidget* otherBody(const ConflictCase& conflict);
    QWidget* actions(const ConflictCase& conflict);
    // Runs a decision of the resolver on the worker; message is the toast on success, signedOutMessage the
    // one shown instead when nobody is signed in (when it differs).
    void run(std::function<void(ConflictResolver&)> action, const QString& message,
             std::function<void()> afterwards = {}, const QString& signedOutMessage = {});

    Register* reg_;
    SyncStatus* sync_;
    std::shared_ptr<ConflictResolver> resolver_;
    ConflictsState state_;
    StateSwitch* switch_;
    QScrollArea* scroll_;
    QVBoxLayout* cards_;
    // Buttons that the busy flag disables, and the apply buttons with their case.
    std::vector<QPushButton*> guarded_;
    std::vector<std::pair<QPushButton*, std::string>> applyButtons_;
};

}  // namespace norvane
