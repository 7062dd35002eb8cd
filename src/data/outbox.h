#pragma once

#include <optional>

#include "common/instant.h"
#include "common/json.h"
#include "data/outbox_vocabulary.h"

namespace norvane {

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

}  // namespace norvane
