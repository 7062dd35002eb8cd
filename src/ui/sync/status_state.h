#pragma once

// What the page "Локальная база" holds without its widgets: the counts and open issues as last read, the
// generation that drops a superseded read, whether a re-check or an export load runs, and the line of
// message under the page. Every gesture gives the read to run; its answer comes back with that read.

#include <QString>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/local_base.h"

namespace norvane {

class Register;

// What one read of the page gives.
struct StatusSnapshot {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    std::vector<IntegrityIssueView> issues;
};

// Which read an answer belongs to.
struct StatusRead {
    std::uint64_t generation = 0;
};

class StatusState {
  public:
    // Reads the counts and the open issues; runs on the worker.
    static StatusSnapshot read(Register& reg);

    // A plain read of counts and issues.
    StatusRead refresh();
    // None while a re-check runs.
    std::optional<StatusRead> recheck();
    // None while a load runs; the message line empties.
    std::optional<StatusRead> load();

    // Each returns false when the snapshot was dropped because a newer read began.
    bool apply(const StatusRead& read, StatusSnapshot snapshot);
    bool recheckEnded(const StatusRead& read, StatusSnapshot snapshot);
    void recheckFailed() { rechecking_ = false; }
    // summary: what the loader says it loaded and left out.
    bool loadEnded(const StatusRead& read, const std::string& summary, StatusSnapshot snapshot);
    // The message says a refusal in its own words and any other failure after "Не удалось загрузить: ".
    void loadFailed(std::exception_ptr failure);
    void actorSaved(const std::string& text);

    const std::vector<std::pair<std::string, std::int64_t>>& counts() const { return snapshot_.counts; }
    const std::vector<IntegrityIssueView>& issues() const { return snapshot_.issues; }
    const std::optional<QString>& message() const { return message_; }
    bool loading() const { return loading_; }
    bool rechecking() const { return rechecking_; }

  private:
    std::uint64_t generation_ = 0;
    StatusSnapshot snapshot_;
    std::optional<QString> message_;
    bool loading_ = false;
    bool rechecking_ = false;
};

}  // namespace norvane
