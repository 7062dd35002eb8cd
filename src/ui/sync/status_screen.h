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

#include "domain/local_base.h"
#include "ui/kit/page_stack.h"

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

    const std::vector<std::pair<std::string, std::int64_t>>& counts() const { return counts_; }
    const std::vector<IntegrityIssueView>& issues() const { return issues_; }
    const std::optional<QString>& message() const { return message_; }
    bool isBusy() const { return busy_; }

  private:
    struct Snapshot {
        std::vector<std::pair<std::string, std::int64_t>> counts;
        std::vector<IntegrityIssueView> issues;
    };
    static Snapshot read(Register& reg);

    void refresh();
    void apply(Snapshot snapshot);
    void recheck();
    void saveActor();
    void load();
    void rebuild();
    void redraw();
    void rebuildIssues();

    Register* reg_;
    SyncStatus* sync_;
    std::function<void()> onChanged_;
    std::vector<std::pair<std::string, std::int64_t>> counts_;
    std::vector<IntegrityIssueView> issues_;
    std::optional<QString> message_;
    bool busy_ = false;
    bool rechecking_ = false;
    // Only the newest read of counts and issues is applied.
    std::uint64_t generation_ = 0;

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
