#pragma once

#include <string>
#include <string_view>

#include "common/instant.h"
#include "common/json.h"

namespace norvane {

class AppDatabase;

// Queues one operation for the server: the only writer of new sync_outbox rows. It runs inside the
// caller's transaction (and refuses to run outside one), so the operation commits with its rows.
// The stored created_at never goes below that of the row queued before it, so a clock set back cannot
// reorder what is sent.
void enqueueOperation(AppDatabase& db, Instant createdAt, std::string_view kind, const std::string& operationId,
                      const Json& payload);

}  // namespace norvane
