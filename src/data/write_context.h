#pragma once

// The frame of every journaled write (a change the user made to the records, written with its audit records
// and its outbox operation): journaledWrite runs the body in one transaction and hands it the WriteContext
// (operation id, actor's signature, time). AuditWriter and enqueueOperation take the context, so nothing can
// write an audit record or an outbox row outside a transaction.

#include <optional>
#include <string>
#include <utility>

#include "common/instant.h"
#include "data/app_database.h"

namespace norvane {

class WriteContext;

namespace detail {
struct WriteFrame;
}

class WriteContext {
  public:
    WriteContext(const WriteContext&) = delete;
    WriteContext& operator=(const WriteContext&) = delete;

    AppDatabase& db() const { return *db_; }
    // The operation's time: in every time column the operation fills and in its audit records.
    const Instant& at() const { return at_; }
    // Shared by the operation's audit records and its outbox row.
    const std::string& operationId() const { return operationId_; }
    // Read once when the transaction began.
    const std::optional<std::string>& actorText() const { return actorText_; }

    // What follows in this transaction gets an operation id of its own: one transaction that queues more than
    // one outbox operation (a move queues a removal and then an installation).
    void startNextOperation();

  private:
    friend struct detail::WriteFrame;
    WriteContext(AppDatabase& db, Instant at);

    AppDatabase* db_;
    Instant at_;
    std::string operationId_;
    std::optional<std::string> actorText_;
};

namespace detail {
struct WriteFrame {
    template <class Body>
    static auto run(AppDatabase& db, Instant at, Body& body) {
        return db.transaction([&] {
            WriteContext context(db, at);
            return body(context);
        });
    }
};
}  // namespace detail

// Runs body(WriteContext&) in one transaction (a savepoint inside a caller's) and completes with its result;
// when the body throws, everything it wrote is rolled back and the failure passes on.
template <class Body>
auto journaledWrite(AppDatabase& db, Instant at, Body&& body) {
    return detail::WriteFrame::run(db, at, body);
}

}  // namespace norvane
