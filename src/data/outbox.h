#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "data/database.h"
#include "records/outbox_vocabulary.h"

namespace norvane {

class AppDatabase;
class WriteContext;

// One operation for the server; its operation id is the context's.
struct OutboxOperation {
    OutboxKind kind;
    const Json& payload;  // an object
    // The creation time; the context's time when none is given.
    std::optional<Instant> createdAt = std::nullopt;
};

// Queues one operation for the server: the only writer of new sync_outbox rows. It runs inside the
// transaction of the context, so the operation commits with its rows. The stored created_at never goes below
// that of the row queued before it, so a clock set back cannot reorder what is sent.
void enqueueOperation(const WriteContext& context, const OutboxOperation& operation);

// The outbox's state machine: after its insert, a row changes status only through the functions below, and
// only along these moves: pending or failed_retryable to sending (taken into a batch) or to failed_permanent
// (it cannot be sent); sending to any other status (the server's answer, or back to pending); conflict to
// pending (sent again after a decision). A confirmed or failed_permanent row stays as it is.
bool isOutboxMove(OutboxStatus from, OutboxStatus to);

// What a move writes besides the status; every move sets updated_at.
struct OutboxMove {
    OutboxStatus to;
    // The last error afterwards (nothing clears it), unless keepLastError.
    std::optional<std::string> lastError = std::nullopt;
    bool keepLastError = false;
    // The server's answer (JSON text) to store; nothing keeps the stored one.
    std::optional<std::string> response = std::nullopt;
    // The row is sent once more: attempts grows by one.
    bool countsAttempt = false;
};

// Moves those of the rows named that are in one of the statuses `from`; returns how many moved. A move the
// state machine does not know is a fault of the calling code (std::logic_error).
std::int64_t moveOutboxRows(AppDatabase& db, const std::vector<std::string>& ids,
                            std::initializer_list<OutboxStatus> from, const OutboxMove& move, Instant at);
// Moves every row in status `from`.
std::int64_t moveOutboxRows(AppDatabase& db, OutboxStatus from, const OutboxMove& move, Instant at);

// Sends a row in conflict again as a new operation: a new operation id, pending, no attempts, no last error
// and no answer; with a payload given, that payload and its entity ids replace the stored ones. Kind and
// creation time stay, so the row keeps its place in the queue. False when the row is not in conflict.
bool requeueOutboxRow(AppDatabase& db, const std::string& id, const Json* payload, Instant at);

// Notes why a row waits for a later cycle; its status, attempts and update time stay.
void noteOutboxWait(AppDatabase& db, const std::string& id, const std::string& reason);

// A list of statuses as one bound value, for "status" + std::string(inIdList).
SqlValue statusList(std::initializer_list<OutboxStatus> statuses);

}  // namespace norvane
