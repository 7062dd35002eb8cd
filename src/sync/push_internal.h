#pragma once

// What the push's steps share inside the engine; not for other callers.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "sync/sync_engine.h"

namespace norvane {

// An unconfirmed outbox row as the push reads it once.
struct SyncEngine::QueuedOperation {
    std::string id;
    std::string operationId;
    std::string kind;
    std::string payload;
    std::string status;
    std::vector<std::string> entityIds;
};

// The queue of one push: the rows in sending order, how far the batches have taken them and the entity ids
// that the rows already passed hold back.
struct SyncEngine::PushQueue {
    std::vector<QueuedOperation> rows;
    std::size_t next = 0;
    std::unordered_set<std::string> blocked;
};

namespace push_detail {

// The answer of the server broke its form: the cycle stops and the batch stays in sending.
[[noreturn]] void malformedAnswer();

}  // namespace push_detail

}  // namespace norvane
