#pragma once

// The device history written the plain way: every entry of every device read whole, with its corrections,
// then filtered, sorted and cut. Kept only to prove that the history queries in src/domain return exactly
// the same.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/history_queries.h"

namespace norvane::reference {

class HistoryQueries {
  public:
    explicit HistoryQueries(AppDatabase& db) : db_(&db), assembly_(db) {}

    std::vector<HistoryEntry> deviceHistory(const Device& device, const std::set<Relation>& relations,
                                            const HistoryFilter& filter = {},
                                            std::optional<std::size_t> limit = std::nullopt) const;
    std::vector<std::string> typesOf(const Device& device, const std::set<Relation>& relations) const;
    std::int64_t undatedHidden(const Device& device, const HistoryFilter& filter,
                               const std::set<Relation>& relations) const;

  private:
    AppDatabase* db_;
    AssemblyQueries assembly_;
};

}  // namespace norvane::reference
