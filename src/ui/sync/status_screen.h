#pragma once

// The page "Локальная база": how many rows each table holds, the open integrity issues with their re-check,
// the author's signature stamped on every change, and the load of a server's export file into an empty
// database. After a load or a re-check it calls its change callback, so that the opener searches again.

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/kit/page_stack.h"
#include "ui/sync/status_state.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace norvane {

class BusyButton;
class Register;
class SyncStatus;

// The title of a counted table; any other name is shown as it is.
QString tableTitle(const std::string& table);

class StatusScreen : public Page {
  public:
    // With sync given, the author's hint follows whether someone is signed in.
    StatusScreen(Register& reg, std::function<void()> onChanged, SyncStatus* sync = nullptr,
                 QWidget* parent = nullptr);

    const StatusState& state() const { return state_; }
    const std::vector<std::pair<std::string, std::int64_t>>& counts() const { return state_.counts(); }
    const std::vector<IntegrityIssueView>& issues() const { return state_.issues(); }
    const std::optional<QString>& message() const { return state_.message(); }
    bool isBusy() const { return state_.loading(); }

  private:
    QWidget* buildIssuesBox();
    void addActorSection(QVBoxLayout* layout);
    void addLoadSection(QVBoxLayout* layout);
    void refresh();
    void recheck();
    void saveActor();
    void load();
    void rebuild();
    void redraw();
    void rebuildIssues();

    Register* reg_;
    SyncStatus* sync_;
    std::function<void()> onChanged_;
    StatusState state_;

    QVBoxLayout* countRows_;
    QWidget* issuesBox_;
    QVBoxLayout* issueRows_;
    QPushButton* recheck_;
    QLabel* actorHint_;
    QLineEdit* actor_;
    QLineEdit* path_;
    BusyButton* load_;
    QLabel* messageLine_;
};

}  // namespace norvane
