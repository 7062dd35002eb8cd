#include "data/outbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/transaction_guard.h"
#include "data/write_context.h"

namespace norvane {

void enqueueOperation(const WriteContext& context, const OutboxOperation& operation) {
    AppDatabase& db = context.db();
    // A context kept past its transaction by reference is a fault of the calling code.
    requireOpenTransaction(db, "Запись в очередь отправки");
    const Json& payload = operation.payload;
    if (!payload.is_object()) throw std::invalid_argument("Операция для отправки должна быть объектом JSON");

    std::int64_t seconds = toUnixSeconds(operation.createdAt.value_or(context.at()));
    // The newest row by insertion order; rowid is the primary b-tree, so this does not scan the queue.
    if (auto last = db.selectFirst("SELECT created_at FROM sync_outbox ORDER BY rowid DESC LIMIT 1")) {
        if (auto previous = last->integer("created_at")) seconds = std::max(seconds, *previous);
    }

    Json ids = Json::array();
    for (auto& id : entityIdsOf(payload)) ids.push_back(std::move(id));

    auto row =
        SyncOutboxCompanion::insert(newUuid(), context.operationId(), std::string(codeOf(operation.kind)),
                                    dumpJson(payload), fromUnixSeconds(seconds));
    row.status = std::string(codeOf(OutboxStatus::pending));
    row.entityIds = dumpJson(ids);
    db.syncOutbox().insert(row);
}

}  // namespace norvane
