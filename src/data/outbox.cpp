#include "data/outbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/transaction_guard.h"

namespace norvane {

void enqueueOperation(AppDatabase& db, Instant createdAt, std::string_view kind, const std::string& operationId,
                      const Json& payload) {
    requireOpenTransaction(db, "Запись в очередь отправки");
    if (!payload.is_object()) throw std::invalid_argument("Операция для отправки должна быть объектом JSON");

    std::int64_t seconds = toUnixSeconds(createdAt);
    // The newest row by insertion order; rowid is the primary b-tree, so this does not scan the queue.
    if (auto last = db.selectFirst("SELECT created_at FROM sync_outbox ORDER BY rowid DESC LIMIT 1")) {
        if (auto previous = last->integer("created_at")) seconds = std::max(seconds, *previous);
    }

    Json ids = Json::array();
    for (auto& id : entityIdsOf(payload)) ids.push_back(std::move(id));

    auto row = SyncOutboxCompanion::insert(newUuid(), operationId, std::string(kind), dumpJson(payload),
                                           fromUnixSeconds(seconds));
    row.entityIds = dumpJson(ids);
    db.syncOutbox().insert(row);
}

}  // namespace norvane
