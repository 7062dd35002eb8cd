// The outbox's state machine: the moves of a row's status with what they write, and the rule for rows the
// server has not confirmed yet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "data/app_database.h"
#include "data/outbox.h"
#include "data/sql_rules.h"
#include "data/write_context.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

constexpr const char* kMovedDevice = "0b7c6f0e-3f1a-4c2b-9d8e-1a2b3c4d5e6f";
constexpr const char* kOther = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

class OutboxMovesTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the database closes before the directory that
    // holds its file goes away; keep dir declared first.
    test::TempDir dir;
    AppDatabase db{dir / "norvane.sqlite"};
    Instant start = makeUtcInstant(2024, 5, 17, 9, 30, 15);

    // Queues one operation on the device; returns the row's id.
    std::string queue(const char* device = kMovedDevice) {
        // The context carries both the transaction and the time; enqueueOperation can run only
        // inside the callback.
        journaledWrite(db, start, [&](WriteContext& context) {
            enqueueOperation(context,
                             {.kind = OutboxKind::deviceEvent, .payload = Json{{"device_id", device}}});
        });
        // Rows are inserted one at a time and none is deleted here, so the highest rowid belongs
        // to the row just queued.
        return db.syncOutbox().select({}, {}, "rowid DESC").front().id;
    }
    // The result is dereferenced unchecked, so the id must be that of a stored row.
    SyncOutboxData row(const std::string& id) { return *db.syncOutbox().selectOne("id = ?", params(id)); }
    // Writes the column directly and so goes around the state machine: a test can put a row in
    // whatever status it needs, with attempts and updated_at left as they were.
    void setStatus(const std::string& id, OutboxStatus status) {
        db.execute("UPDATE sync_outbox SET status = ? WHERE id = ?", params(codeOf(status), id));
    }
};

// Takes two rows through the moves one after another, so each check also rests on what the earlier
// moves left in the row.
TEST_F(OutboxMovesTest, AMoveWritesItsStatusTimeAttemptsErrorAndAnswer) {
    const std::string first = queue();
    const std::string second = queue(kOther);
    // Only last_error changes here. A null updated_at still means that the row has not moved since
    // it was queued.
    noteOutboxWait(db, second, "Файл ещё не передан");
    EXPECT_EQ(row(second).lastError, "Файл ещё не передан");
    EXPECT_EQ(row(second).updatedAt, std::nullopt) << "a note is no move";

    const Instant sent = start + std::chrono::seconds(5);
    // The result is the number of rows moved, 2 here because both are pending. countsAttempt takes
    // attempts from 0 to 1, and keepLastError spares the note on the second row, which a move
    // would otherwise overwrite.
    EXPECT_EQ(
        moveOutboxRows(db, {first, second}, sendableStatuses,
                       {.to = OutboxStatus::sending, .keepLastError = true, .countsAttempt = true}, sent),
        2);
    for (const auto& id : {first, second}) {
        EXPECT_EQ(row(id).status, "sending");
        EXPECT_EQ(row(id).attempts, 1);
        EXPECT_EQ(row(id).updatedAt, sent);
    }
    EXPECT_EQ(row(second).lastError, "Файл ещё не передан");

    const Instant answered = sent + std::chrono::seconds(1);
    // These two moves leave keepLastError and countsAttempt unset: the note on the second row
    // gives way to the new error, and attempts stays at 1 although the status changes again.
    moveOutboxRows(db, {first}, {OutboxStatus::sending},
                   {.to = OutboxStatus::confirmed, .response = R"({"status":"confirmed"})"}, answered);
    moveOutboxRows(db, {second}, {OutboxStatus::sending},
                   {.to = OutboxStatus::failedRetryable, .lastError = "Сервер занят"}, answered);
    EXPECT_EQ(row(first).status, "confirmed");
    EXPECT_EQ(row(first).response, R"({"status":"confirmed"})");
    EXPECT_EQ(row(first).lastError, std::nullopt);
    EXPECT_EQ(row(second).status, "failed_retryable");
    EXPECT_EQ(row(second).lastError, "Сервер занят");
    EXPECT_EQ(row(second).response, std::nullopt);
    EXPECT_EQ(row(second).attempts, 1);
    EXPECT_EQ(row(second).updatedAt, answered);

    // Sent again and cut short: back to pending with its attempts and error.
    moveOutboxRows(db, {second}, sendableStatuses,
                   {.to = OutboxStatus::sending, .keepLastError = true, .countsAttempt = true}, answered);
    // This overload takes a status in place of ids and moves the rows found in it. The first row
    // is already confirmed, so only the second counts. The way back to pending counts no attempt:
    // attempts stays at the 2 reached by the second send.
    EXPECT_EQ(moveOutboxRows(db, OutboxStatus::sending, {.to = OutboxStatus::pending, .keepLastError = true},
                             answered + std::chrono::seconds(1)),
              1);
    EXPECT_EQ(row(second).status, "pending");
    EXPECT_EQ(row(second).attempts, 2);
    EXPECT_EQ(row(second).lastError, "Сервер занят");
    EXPECT_EQ(row(first).status, "confirmed");
}

TEST_F(OutboxMovesTest, OnlyRowsInTheStatusesNamedMove) {
    const std::string waiting = queue();
    const std::string disputed = queue(kOther);
    // A conflict is not among the sendable statuses. Naming such a row is no error: it is skipped,
    // left out of the returned count and keeps its attempts.
    setStatus(disputed, OutboxStatus::conflict);
    EXPECT_EQ(
        moveOutboxRows(db, {waiting, disputed}, sendableStatuses,
                       {.to = OutboxStatus::sending, .keepLastError = true, .countsAttempt = true}, start),
        1);
    EXPECT_EQ(row(waiting).status, "sending");
    EXPECT_EQ(row(disputed).status, "conflict");
    EXPECT_EQ(row(disputed).attempts, 0);
    // One row is in sending at this point, so the 0 shows that an empty id list means no rows, not
    // a missing filter.
    EXPECT_EQ(moveOutboxRows(db, {}, {OutboxStatus::sending}, {.to = OutboxStatus::pending}, start), 0);
}

TEST_F(OutboxMovesTest, TheStateMachineKnowsItsMovesAndRefusesAnyOther) {
    using S = OutboxStatus;
    // Ten pairs are allowed. Nothing leads out of confirmed or failedPermanent, conflict leads
    // only back to pending, and no status may move to itself. A new move has to be entered here as
    // well as in the state machine.
    const std::set<std::pair<S, S>> moves = {
        {S::pending, S::sending},         {S::pending, S::failedPermanent},
        {S::failedRetryable, S::sending}, {S::failedRetryable, S::failedPermanent},
        {S::sending, S::pending},         {S::sending, S::confirmed},
        {S::sending, S::conflict},        {S::sending, S::failedRetryable},
        {S::sending, S::failedPermanent}, {S::conflict, S::pending},
    };
    const std::string id = queue();
    for (const S from : allOutboxStatuses) {
        for (const S to : allOutboxStatuses) {
            const bool known = moves.contains({from, to});
            EXPECT_EQ(isOutboxMove(from, to), known) << codeOf(from) << " -> " << codeOf(to);
            // For an allowed pair only the answer of isOutboxMove is checked; the writes below are
            // for refused pairs.
            if (known) continue;
            // Puts the row in the starting status, so that the filter {from} would match it and
            // the refusal must come from the pair itself, not from an absence of rows.
            setStatus(id, from);
            EXPECT_THROW(moveOutboxRows(db, {id}, {from}, {.to = to}, start), std::logic_error);
            EXPECT_EQ(row(id).status, codeOf(from));
            // setStatus does not touch updated_at, so a null here proves that the refused move
            // wrote nothing before it threw.
            EXPECT_EQ(row(id).updatedAt, std::nullopt);
        }
    }
}

TEST_F(OutboxMovesTest, ARequeuedConflictIsANewOperationInItsOldPlace) {
    const std::string id = queue();
    const SyncOutboxData before = row(id);
    // Gives a value other than the default to each column that the requeue has to reset, so a
    // forgotten one would show up below.
    db.execute(
        "UPDATE sync_outbox SET status = 'conflict', attempts = 2, last_error = 'Изменено на сервере', "
        "response = '{}', updated_at = 1 WHERE id = ?",
        params(id));
    const Instant decided = start + std::chrono::minutes(3);

    // The new payload names a different device, which makes a stale entity_ids visible. The number
    // in base_version adds no id to that list.
    const Json payload = Json{{"device_id", kOther}, {"base_version", 8}};
    EXPECT_TRUE(requeueOutboxRow(db, id, &payload, decided));
    const SyncOutboxData sent = row(id);
    // The row is still found under its old id; only the operation id is new.
    EXPECT_NE(sent.operationId, before.operationId);
    EXPECT_EQ(sent.payload, dumpJson(payload));
    EXPECT_EQ(sent.entityIds, std::string("[\"") + kOther + "\"]");
    EXPECT_EQ(sent.status, "pending");
    EXPECT_EQ(sent.attempts, 0);
    EXPECT_EQ(sent.lastError, std::nullopt);
    EXPECT_EQ(sent.response, std::nullopt);
    EXPECT_EQ(sent.updatedAt, decided);
    EXPECT_EQ(sent.kind, before.kind);
    // Sending goes by created_at and then rowid, so keeping created_at keeps the row's place in
    // the queue. The time of the decision goes to updated_at instead.
    EXPECT_EQ(sent.createdAt, before.createdAt);

    // Only a row in conflict is sent again; without a payload the stored one stays.
    EXPECT_FALSE(requeueOutboxRow(db, id, nullptr, decided));
    // The row is pending after the first requeue, so a repeated call returns false and leaves the
    // whole row equal to what it was, operation id included.
    EXPECT_EQ(row(id), sent);
    setStatus(id, OutboxStatus::conflict);
    EXPECT_TRUE(requeueOutboxRow(db, id, nullptr, decided));
    EXPECT_EQ(row(id).payload, sent.payload);
    EXPECT_EQ(row(id).entityIds, sent.entityIds);
    // Even with the same payload, a requeue gets a fresh operation id.
    EXPECT_NE(row(id).operationId, sent.operationId);
}

TEST_F(OutboxMovesTest, UnconfirmedIsEveryStatusButConfirmedInSqlAndInCode) {
    std::set<std::string> expected;
    for (const OutboxStatus status : allOutboxStatuses) {
        const std::string id = queue();
        setStatus(id, status);
        // The C++ predicate decides which ids are expected and the SQL condition below selects
        // from the same rows, so the two forms of the rule are held to each other.
        if (sql::isUnconfirmedOperation(status)) expected.insert(id);
    }
    std::set<std::string> selected;
    for (const SyncOutboxData& found : db.syncOutbox().select(sql::unconfirmedOperation))
        selected.insert(found.id);
    EXPECT_EQ(selected, expected);
    // Two forms that were wrong in the same way would still agree, so the size is pinned too:
    // exactly one status is left out.
    EXPECT_EQ(expected.size(), allOutboxStatuses.size() - 1);
}

}  // namespace
}  // namespace norvane
