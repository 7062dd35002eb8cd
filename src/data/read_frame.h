#pragma once

// One read of the read models over the derived tables. The frame holds the connection for the whole read,
// so that no other thread's statement comes between a check and the reads relying on it; it begins the read
// (the tables rebuilt after another connection's commit, the upkeep the update hook reported done); and it
// answers which derived tables can be read, each table's plain form standing in for it until then.
//
// Frames nest: a screen's read opens one around all its queries (Register::latest does), and each query
// opens its own inside it. An inner frame shares the outer one's read, so the page, the count and the row
// facts of one keystroke see the tables in one state, and the read is begun once. Only a write inside the
// outer frame makes an inner frame begin the read again.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "data/app_database.h"

namespace norvane {

class ReadFrame {
  public:
    template <class Body>
    static auto run(AppDatabase& db, Body&& body) -> std::invoke_result_t<Body&, ReadFrame&> {
        return db.connection().hold([&]() -> decltype(auto) {
            ReadFrame frame(db);
            return body(frame);
        });
    }

    ReadFrame(const ReadFrame&) = delete;
    ReadFrame& operator=(const ReadFrame&) = delete;

    AppDatabase& db() const { return *db_; }

    // The unconfirmed outbox rows (orow, entity_ids) as a table expression: the derived table once built,
    // the outbox itself before.
    std::string unconfirmedRows() const { return db_->derived().unconfirmedSource(); }
    // The ids the unconfirmed outbox rows name.
    const std::unordered_set<std::string>& pendingEntityIds() { return db_->derived().pendingEntityIds(); }
    // Whether temp.latest_event can be read; until then the events themselves are.
    bool latestEventReady() { return db_->derived().latestEventReady(); }
    // Makes temp.link_closure, linked_all and root_closure current (built at once when stale).
    void needClosure() { db_->derived().ensureClosure(); }
    // The search's index in memory, or null where it cannot answer (not built, a change not yet read again,
    // a transaction open).
    const SearchIndex* searchIndex() const { return db_->derived().searchIndex(); }
    std::optional<std::vector<std::int64_t>> identifierRowsOf(
        const std::vector<std::string>& deviceIds) const {
        return db_->derived().identifierRowsOf(deviceIds);
    }
    const RowSet& rowsWhere(const std::string& where, const SqlParams& values) {
        return db_->derived().rowsWhere(where, values);
    }
    // Fills temp.text_match; false where no fill is possible (a transaction open): the plain condition then.
    bool fillTextMatch(const std::string& namePattern, const std::string& codePattern) {
        return db_->derived().fillTextMatch(namePattern, codePattern);
    }

  private:
    explicit ReadFrame(AppDatabase& db) : db_(&db) { db.derived().openFrame(); }
    ~ReadFrame() { db_->derived().closeFrame(); }

    AppDatabase* db_;
};

}  // namespace norvane
