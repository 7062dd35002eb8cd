// The batch loop of the push: which operations go next, marking them, sending them and recording the answer.

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "data/app_database.h"
#include "data/outbox.h"
#include "data/sql_rules.h"
#include "records/outbox_vocabulary.h"
#include "sync/api_exception.h"
#include "sync/push_internal.h"

namespace norvane {

namespace {

using namespace push_detail;

const char* const unsendableText = "Операцию нельзя отправить: её данные в очереди повреждены";
const char* const noResultText = "Сервер не ответил по этой операции";

constexpr std::string_view queueSelect =
    "SELECT id, operation_id, kind, payload, status, entity_ids FROM sync_outbox WHERE ";
// The rowid breaks ties between equal created_at values, so the scan order is fixed. The blocking
// in nextBatch depends on it, since a row can be held back only by rows that were scanned before
// it.
constexpr std::string_view queueOrder = " ORDER BY created_at, rowid";
constexpr std::string_view waitingSelect = "SELECT id, status FROM sync_outbox WHERE ";

// A status text that outboxStatusOf does not know counts as not sendable, so nextBatch leaves such
// a row out and blocks its entities.
bool sendable(const std::string& status) {
    const std::optional<OutboxStatus> known = outboxStatusOf(status);
    return known && isSendable(*known);
}

// Null text, unparsable text and anything but an array give an empty list, and elements that are
// not strings are dropped: ["a", 5, "b"] gives a and b. An operation with an empty list neither
// waits for others nor holds them back.
std::vector<std::string> entityIdsIn(const std::optional<std::string>& text) {
    std::vector<std::string> ids;
    if (!text) return ids;
    const auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_array()) return ids;
    for (const Json& id : *parsed) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

template <class Rows>
std::vector<std::string> idsOf(const Rows& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto* row : rows) ids.push_back(row->id);
    return ids;
}

}  // namespace

namespace push_detail {

void malformedAnswer() { throw ValueTypeError(kMalformedAnswerText); }

}  // namespace push_detail

void SyncEngine::push(SyncReport& report) {
    // The ids returned here are kept out of every batch and block their entities in nextBatch;
    // countWaiting does not count them either.
    std::set<std::string> skip = uploadFiles(report);
    PushQueue queue;
    readQueue(queue);
    while (true) {
        // These pointers, like those in batch, refer to elements of queue.rows. They stay valid
        // because the vector is replaced only after a failed marking, when the round is abandoned.
        std::vector<const QueuedOperation*> unsendable;
        std::vector<Json> payloads;
        const std::vector<const QueuedOperation*> batch = nextBatch(queue, skip, payloads, unsendable);
        if (batch.empty() && unsendable.empty()) break;
        if (!markSending(batch, unsendable)) {
            // Another writer changed the queue since it was read: choose again from what is stored now.
            queue = PushQueue{};
            // The new queue starts with nothing blocked, but skip is kept. An operation already
            // sent in this push is therefore not sent again, and if it is still selected,
            // nextBatch blocks its entities anew.
            readQueue(queue);
            continue;
        }
        if (batch.empty()) continue;
        // Done before the request, so that an operation travels at most once per push, and so that
        // countWaiting does not count a second time what is counted from the answer.
        for (const auto* row : batch) skip.insert(row->id);

        Json items = Json::array();
        // payloads[i] belongs to batch[i], because nextBatch appends to both for each row that
        // joins.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            items.push_back(Json{{"operation_id", batch[i]->operationId},
                                 {"kind", batch[i]->kind},
                                 {"payload", std::move(payloads[i])}});
        }
        Json answer;
        try {
            answer = api_.push(items);
        } catch (const AuthRequired&) {
            // The rows go back to pending with no error text and the report stays untouched; the
            // caller receives the exception.
            setBatchStatus(batch, OutboxStatus::pending, std::nullopt);
            throw;
        } catch (const NetworkFailure& failure) {
            // A failed request ends the whole push: the batch becomes retryable, later batches are
            // not tried and countWaiting does not run.
            setBatchStatus(batch, OutboxStatus::failedRetryable, failure.message());
            report.retryLater += static_cast<int>(batch.size());
            report.error = failure.message();
            return;
        } catch (const ApiException& failure) {
            setBatchStatus(batch, OutboxStatus::failedRetryable, failure.message());
            report.retryLater += static_cast<int>(batch.size());
            report.error = "Сервер отказал: " + failure.message();
            return;
        }

        // A later result for the same operation replaces an earlier one.
        std::unordered_map<std::string, const Json*> results;
        // A missing or null list is treated as an empty one, so each operation of the batch is
        // recorded below as unanswered.
        if (const Json* list = memberOf(answer, "results"); list && !list->is_null()) {
            if (!list->is_array()) malformedAnswer();
            for (const Json& result : *list) {
                const auto operationId = textMemberOf(result, "operation_id");
                if (!operationId) malformedAnswer();
                // The map points into answer, which must stay alive and unchanged until the
                // results are recorded.
                results[*operationId] = &result;
            }
        }

        // Counted on a copy, so that a recording rolled back counts nothing.
        SyncReport counted = report;
        std::vector<OutboxStatus> statuses;
        db_.transaction([&] {
            // Both variables live outside the transaction and are not restored by a rollback, so
            // the body resets them before it adds anything.
            statuses.clear();
            counted = report;
            const Instant now = clock_();
            for (const auto* row : batch) {
                // The lookup starts from the batch, so a result for an operation that was not sent
                // in it is ignored.
                const auto result = results.find(row->operationId);
                if (result == results.end()) {
                    moveOutboxRows(db_, {row->id}, {OutboxStatus::sending},
                                   {.to = OutboxStatus::failedRetryable, .lastError = noResultText}, now);
                    ++counted.retryLater;
                    statuses.push_back(OutboxStatus::failedRetryable);
                } else {
                    statuses.push_back(record(*row, *result->second, counted));
                }
            }
        });
        report = counted;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Anything but a confirmation holds back later operations on the same entities. If an
            // operation on entity a fails in the first batch, one on a in the second batch stays
            // out; two operations on a within one batch still travel together.
            if (statuses[i] != OutboxStatus::confirmed)
                queue.blocked.insert(batch[i]->entityIds.begin(), batch[i]->entityIds.end());
        }
    }
    countWaiting(skip, report);
}

void SyncEngine::readQueue(PushQueue& queue) {
    const auto rows = db_.select(sql::joined<queueSelect, sql::unconfirmedOperation, queueOrder>);
    queue.rows.reserve(rows.size());
    for (const ResultRow& row : rows) {
        QueuedOperation operation;
        operation.id = row.text("id").value_or("");
        operation.operationId = row.text("operation_id").value_or("");
        operation.kind = row.text("kind").value_or("");
        operation.payload = row.text("payload").value_or("");
        operation.status = row.text("status").value_or("");
        operation.entityIds = entityIdsIn(row.text("entity_ids"));
        queue.rows.push_back(std::move(operation));
    }
}

// The rows are passed once per push: every row before queue.next either travelled in a batch or stays out
// of this push for good, so the ids it blocks are already in queue.blocked and the scan goes on from there.
std::vector<const SyncEngine::QueuedOperation*> SyncEngine::nextBatch(
    PushQueue& queue, const std::set<std::string>& skip, std::vector<Json>& payloads,
    std::vector<const QueuedOperation*>& unsendable) {
    std::vector<const QueuedOperation*> batch;
    // The limit counts only rows that join, so one call may pass over many others. A batch below
    // the limit means that the queue is exhausted.
    while (queue.next < queue.rows.size() && batch.size() < static_cast<std::size_t>(pushBatchSize)) {
        QueuedOperation& row = queue.rows[queue.next++];
        bool joins = sendable(row.status) && skip.count(row.id) == 0;
        for (std::size_t i = 0; joins && i < row.entityIds.size(); ++i) {
            if (queue.blocked.count(row.entityIds[i]) > 0) joins = false;
        }
        if (joins) {
            // Only a row that could otherwise join is parsed, so a damaged payload behind a
            // blocked entity is not reported as unsendable in this round.
            std::optional<Json> payload = parseJson(row.payload);
            if (payload && payload->is_object()) {
                payloads.push_back(std::move(*payload));
            } else {
                unsendable.push_back(&row);
                joins = false;
            }
        }
        if (joins) {
            batch.push_back(&row);
        } else {
            // Blocking spreads through shared entities. If the first row has a and is skipped, a
            // second with a and b stays out and blocks b, so a third with only b stays out too.
            queue.blocked.insert(row.entityIds.begin(), row.entityIds.end());
        }
    }
    return batch;
}

namespace {

// Thrown inside the marking transaction to roll it back.
struct QueueChanged {};

}  // namespace

// Both updates share one transaction and touch only rows whose stored status is still sendable. If
// three rows are expected and two change, the exception undoes everything, including the
// unsendable marks, and false tells push to read the queue again.
bool SyncEngine::markSending(const std::vector<const QueuedOperation*>& batch,
                             const std::vector<const QueuedOperation*>& unsendable) {
    try {
        db_.transaction([&] {
            const Instant now = clock_();
            if (!unsendable.empty()) {
                const std::int64_t changed =
                    moveOutboxRows(db_, idsOf(unsendable), sendableStatuses,
                                   {.to = OutboxStatus::failedPermanent, .lastError = unsendableText}, now);
                if (changed != static_cast<std::int64_t>(unsendable.size())) throw QueueChanged{};
            }
            if (!batch.empty()) {
                const std::int64_t changed = moveOutboxRows(
                    db_, idsOf(batch), sendableStatuses,
                    {.to = OutboxStatus::sending, .keepLastError = true, .countsAttempt = true}, now);
                if (changed != static_cast<std::int64_t>(batch.size())) throw QueueChanged{};
            }
        });
    } catch (const QueueChanged&) {
        return false;
    }
    return true;
}

void SyncEngine::setBatchStatus(const std::vector<const QueuedOperation*>& batch, OutboxStatus status,
                                const std::optional<std::string>& lastError) {
    // Only rows still marked as sending are moved, so a row that another writer has since given a
    // different status keeps it.
    moveOutboxRows(db_, idsOf(batch), {OutboxStatus::sending}, {.to = status, .lastError = lastError},
                   clock_());
}

// Adds the operations that this push did not send. Rows in counted are passed over, as push has
// already dealt with them.
void SyncEngine::countWaiting(const std::set<std::string>& counted, SyncReport& report) {
    const auto rows = db_.select(sql::joined<waitingSelect, sql::unconfirmedOperation>);
    for (const ResultRow& row : rows) {
        if (counted.count(row.text("id").value_or("")) > 0) continue;
        const std::optional<OutboxStatus> status = outboxStatusOf(row.text("status").value_or(""));
        if (status == OutboxStatus::conflict) {
            ++report.conflicts;
        } else if (status == OutboxStatus::failedPermanent) {
            ++report.rejected;
        } else {
            // Takes every remaining status, including a text that outboxStatusOf does not know: an
            // empty optional equals neither value above.
            ++report.retryLater;
        }
    }
}

}  // namespace norvane
