/*
 * Writes sync_outbox. A new row goes in through the table's change record inside the caller's open
 * transaction; later status changes are UPDATE statements whose WHERE clause tests the current
 * status, so the check and the write are one step. Both moveOutboxRows overloads end in runMove,
 * which asks isOutboxMove about every source status first. requeueOutboxRow goes its own way
 * because it also replaces the operation id and possibly the payload.
 */
#include "data/outbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/transaction_guard.h"
#include "data/write_context.h"

namespace norvane {

namespace {

// Both enqueueOperation and requeueOutboxRow derive entity_ids here, which keeps the column in
// step with the payload stored beside it.
Json entityIdsJson(const Json& payload) {
    Json ids = Json::array();
    for (auto& id : entityIdsOf(payload)) ids.push_back(std::move(id));
    return ids;
}

}  // namespace

void enqueueOperation(const WriteContext& context, const OutboxOperation& operation) {
    AppDatabase& db = context.db();
    // A context kept past its transaction by reference is a fault of the calling code.
    requireOpenTransaction(db, "Запись в очередь отправки");
    const Json& payload = operation.payload;
    if (!payload.is_object()) throw std::invalid_argument("Операция для отправки должна быть объектом JSON");

    // Compared in whole seconds, the unit the column holds. If the newest row has 1000 and the
    // clock now says 940, the new row is stored with 1000 too; equal times are allowed.
    std::int64_t seconds = toUnixSeconds(operation.createdAt.value_or(context.at()));
    // The newest row by insertion order; rowid is the primary b-tree, so this does not scan the queue.
    if (auto last = db.selectFirst("SELECT created_at FROM sync_outbox ORDER BY rowid DESC LIMIT 1")) {
        if (auto previous = last->integer("created_at")) seconds = std::max(seconds, *previous);
    }

    auto row =
        SyncOutboxCompanion::insert(newUuid(), context.operationId(), std::string(codeOf(operation.kind)),
                                    dumpJson(payload), fromUnixSeconds(seconds));
    row.status = std::string(codeOf(OutboxStatus::pending));
    row.entityIds = dumpJson(entityIdsJson(payload));
    db.syncOutbox().insert(row);
}

bool isOutboxMove(OutboxStatus from, OutboxStatus to) {
    switch (from) {
        case OutboxStatus::pending:
        case OutboxStatus::failedRetryable:
            return to == OutboxStatus::sending || to == OutboxStatus::failedPermanent;
        case OutboxStatus::sending:
            return to != OutboxStatus::sending;
        case OutboxStatus::conflict:
            return to == OutboxStatus::pending;
        case OutboxStatus::confirmed:
        case OutboxStatus::failedPermanent:
            return false;
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can point out a status added later.
    return false;
}

SqlValue statusList(std::initializer_list<OutboxStatus> statuses) {
    std::vector<std::string> codes;
    for (const OutboxStatus status : statuses) codes.emplace_back(codeOf(status));
    return idList(codes);
}

namespace {

// One statement text per shape of the move, so the statement cache keeps a handful of them.
std::int64_t runMove(AppDatabase& db, const std::vector<std::string>* ids,
                     std::initializer_list<OutboxStatus> from, const OutboxMove& move, Instant at) {
    // One forbidden source refuses the whole call before any SQL runs: from {pending, confirmed}
    // to sending throws, although pending alone would pass.
    for (const OutboxStatus status : from) {
        if (!isOutboxMove(status, move.to)) {
            throw std::logic_error("Очередь отправки не знает перехода " + std::string(codeOf(status)) +
                                   " -> " + std::string(codeOf(move.to)));
        }
    }
    // The text and the values grow together, so each appended "?" must push its value in the same
    // order.
    std::string text = "UPDATE sync_outbox SET status = ?, updated_at = ?";
    SqlParams values{std::string(codeOf(move.to)), toUnixSeconds(at)};
    if (!move.keepLastError) {
        text += ", last_error = ?";
        values.push_back(toSql(move.lastError));
    }
    if (move.response) {
        text += ", response = ?";
        values.push_back(*move.response);
    }
    if (move.countsAttempt) text += ", attempts = attempts + 1";
    text += " WHERE status" + std::string(inIdList);
    values.push_back(statusList(from));
    // Only a null pointer leaves the condition out. An empty list still adds it, so it does not
    // widen the move to every row in the status.
    if (ids != nullptr) {
        text += " AND id" + std::string(inIdList);
        values.push_back(idList(*ids));
    }
    return db.execute(text, values);
}

}  // namespace

std::int64_t moveOutboxRows(AppDatabase& db, const std::vector<std::string>& ids,
                            std::initializer_list<OutboxStatus> from, const OutboxMove& move, Instant at) {
    return runMove(db, &ids, from, move, at);
}

std::int64_t moveOutboxRows(AppDatabase& db, OutboxStatus from, const OutboxMove& move, Instant at) {
    return runMove(db, nullptr, {from}, move, at);
}

bool requeueOutboxRow(AppDatabase& db, const std::string& id, const Json* payload, Instant at) {
    // Slots left unset keep their stored columns.
    SyncOutboxCompanion update;
    update.operationId = newUuid();
    if (payload != nullptr) {
        update.payload = dumpJson(*payload);
        update.entityIds = dumpJson(entityIdsJson(*payload));
    }
    update.status = std::string(codeOf(OutboxStatus::pending));
    // A present null, which clears the column; an absent slot would leave the old error in place.
    update.lastError = std::nullopt;
    update.attempts = 0;
    update.response = std::nullopt;
    update.updatedAt = at;
    return db.syncOutbox().update(update, "id = ? AND status = ?",
                                  params(id, std::string(codeOf(OutboxStatus::conflict)))) > 0;
}

// No status condition applies here, and an unknown id changes nothing without an error.
void noteOutboxWait(AppDatabase& db, const std::string& id, const std::string& reason) {
    db.execute("UPDATE sync_outbox SET last_error = ? WHERE id = ?", params(reason, id));
}

}  // namespace norvane
