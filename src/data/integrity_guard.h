#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "records/reports.h"

namespace norvane {

class AppDatabase;

// One uniqueness rule: a partial unique index created only while the stored data allows it.
struct IntegrityRule {
    std::string name;
    std::string title;
    std::string table;
    std::vector<std::string> columns;
    std::string condition;
    std::string createSql;

    std::string duplicatesSql() const;

    // The six rules, in the order they are checked.
    static const std::vector<IntegrityRule>& all();
};

class IntegrityGuard {
  public:
    explicit IntegrityGuard(AppDatabase& database, Clock clock = systemClock())
        : db_(database), clock_(std::move(clock)) {}

    // Checks the six rules: creates each index whose data allows it and closes its issues, records every
    // duplicate group of the others, all in one transaction. Returns the number of open issues afterwards.
    // The clock gives the times at which issues are recorded and closed.
    std::int64_t ensure();
    std::int64_t openIssueCount();
    std::vector<IntegrityIssueView> openIssues();

  private:
    void record(const IntegrityRule& rule, const std::vector<std::string>& ids,
                const std::string& subjectKey);
    void resolve(const IntegrityRule& rule);
    std::string describeRow(const std::optional<std::string>& table, const std::string& id);

    AppDatabase& db_;
    Clock clock_;
};

}  // namespace norvane
