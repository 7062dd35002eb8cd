/*
 * Checks what queuing an operation writes to sync_outbox and that the row lives and dies with the
 * transaction around it. journaledWrite opens a write context for a given time, enqueueOperation
 * inserts the row through that context, and the tests read it back in rowid order. The created
 * time is adjusted on the way in, so that sorting by it still gives the order of queuing. A
 * context works only on the thread whose transaction it belongs to.
 */
#include "data/outbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "data/app_database.h"
#include "data/write_context.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

constexpr const char* kDevice = "0b7c6f0e-3f1a-4c2b-9d8e-1a2b3c4d5e6f";
constexpr const char* kEvent = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";

class OutboxTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    AppDatabase db{dir / "norvane.sqlite"};

    // Completes with the operation id of the queued row.
    std::string enqueue(Instant at, const Json& payload, OutboxKind kind = OutboxKind::deviceEvent) {
        // journaledWrite hands on what the callback returns, which is how the operation id gets
        // out of the context.
        return journaledWrite(db, at, [&](WriteContext& context) {
            enqueueOperation(context, {.kind = kind, .payload = payload});
            return context.operationId();
        });
    }
    // The rowid gives the order of insertion whatever created_at says, so a test can index the
    // rows by the order of its calls.
    std::vector<SyncOutboxData> rows() { return db.syncOutbox().select({}, {}, "rowid"); }
};

TEST_F(OutboxTest, WritesTheRowAsQueuedWithDefaultsForTheSendingState) {
    // The keys are added one by one because their order counts: the stored text is compared whole
    // and has them in this order, explicit nulls included.
    Json payload = Json::object();
    payload["event_id"] = kEvent;
    payload["device_id"] = kDevice;
    payload["description"] = "Течь сальника";
    payload["status_change"] = nullptr;
    payload["at"] = "2024-05-17T09:30:15.123456Z";
    payload["actor_text"] = nullptr;
    const std::string operationId = enqueue(makeUtcInstant(2024, 5, 17, 9, 30, 16, 900000), payload);

    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    const auto& row = all[0];
    EXPECT_EQ(row.id.size(), 36u);
    // The row and the operation have separate ids; 36 is the length of a UUID in text.
    EXPECT_NE(row.id, operationId);
    EXPECT_EQ(row.operationId, operationId);
    EXPECT_EQ(row.kind, "device_event");
    EXPECT_EQ(
        row.payload,
        R"({"event_id":"5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d","device_id":"0b7c6f0e-3f1a-4c2b-9d8e-1a2b3c4d5e6f",)"
        R"("description":"Течь сальника","status_change":null,"at":"2024-05-17T09:30:15.123456Z","actor_text":null})");
    // The fraction is cut off, not rounded: 16 seconds and 900000 is stored as 16, not 17. The
    // time inside the payload is plain text and keeps its .123456.
    EXPECT_EQ(row.createdAt, makeUtcInstant(2024, 5, 17, 9, 30, 16));
    // The list does not follow the payload: event_id comes first there, yet the id starting with
    // 0b stands before the one starting with 5a.
    EXPECT_EQ(row.entityIds,
              R"(["0b7c6f0e-3f1a-4c2b-9d8e-1a2b3c4d5e6f","5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d"])");
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.attempts, 0);
    EXPECT_FALSE(row.lastError.has_value());
    EXPECT_FALSE(row.updatedAt.has_value());
    EXPECT_FALSE(row.response.has_value());
}

TEST_F(OutboxTest, EntityIdsNameEachUuidOnceAndAreEmptyWithoutOne) {
    Json twice = Json::object();
    twice["device_id"] = kDevice;
    // The same UUID again, two objects deep. The search for ids goes into nested values, and the
    // second find adds nothing to the list.
    twice["changes"] = Json::object({{"parent", {{"new", kDevice}}}});
    twice["actor_text"] = "Иванов";
    enqueue(makeUtcInstant(2024, 1, 1), twice);

    Json none = Json::object();
    none["title"] = "Запись";
    none["actor_text"] = nullptr;
    enqueue(makeUtcInstant(2024, 1, 1), none);

    const auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].entityIds, R"(["0b7c6f0e-3f1a-4c2b-9d8e-1a2b3c4d5e6f"])");
    // Without a UUID the column holds an empty JSON array, not null, so a reader can parse it in
    // either case.
    EXPECT_EQ(all[1].entityIds, "[]");
}

TEST_F(OutboxTest, ClockSetBackDoesNotReorderTheQueue) {
    const Json payload = Json::object({{"actor_text", nullptr}});
    const std::string first = enqueue(makeUtcInstant(2024, 5, 17, 12, 0, 0), payload);
    const std::string second =
        enqueue(makeUtcInstant(2024, 5, 17, 11, 0, 0), payload);  // clock moved back an hour
    const std::string third = enqueue(makeUtcInstant(2024, 5, 17, 12, 30, 0), payload);

    const auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].createdAt, makeUtcInstant(2024, 5, 17, 12, 0, 0));
    // The second row was queued at 11:00 but is stored with 12:00, the time of the row before it.
    // Left at 11:00 it would be sent first. The third, at 12:30, is later than both and keeps its
    // own time.
    EXPECT_EQ(all[1].createdAt, makeUtcInstant(2024, 5, 17, 12, 0, 0));
    EXPECT_EQ(all[2].createdAt, makeUtcInstant(2024, 5, 17, 12, 30, 0));
    // The sending order (created_at, then rowid) is the order of queuing.
    const auto sent = db.select("SELECT operation_id FROM sync_outbox ORDER BY created_at, rowid");
    // The first two rows tie on created_at, so rowid decides between them.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text("operation_id"), first);
    EXPECT_EQ(sent[1].text("operation_id"), second);
    EXPECT_EQ(sent[2].text("operation_id"), third);
}

// Queuing outside a transaction does not compile: the only way in is a context, which journaledWrite alone
// makes.
static_assert(!std::is_invocable_v<decltype(&enqueueOperation), AppDatabase&, const OutboxOperation&>);

TEST_F(OutboxTest, RollsBackWithItsCallerAndJoinsTheCallersTransaction) {
    const Json payload = Json::object({{"actor_text", nullptr}});
    // The inner write has already returned without error when the outer step throws. Had it
    // committed on its own, its row would survive and the count would be 1.
    EXPECT_THROW(db.transaction([&] {
        enqueue(makeUtcInstant(2024, 1, 1), payload);
        throw std::runtime_error("later step failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(db.syncOutbox().countWhere(), 0);

    // Here journaledWrite owns the transaction, and an exception from its callback has to undo the
    // row already inserted.
    EXPECT_THROW(journaledWrite(db, makeUtcInstant(2024, 1, 1),
                                [&](WriteContext& context) {
                                    enqueueOperation(context,
                                                     {.kind = OutboxKind::deviceEvent, .payload = payload});
                                    throw std::runtime_error("later step failed");
                                }),
                 std::runtime_error);
    EXPECT_EQ(db.syncOutbox().countWhere(), 0);
}

TEST_F(OutboxTest, AnotherThreadsOpenTransactionDoesNotCount) {
    const Json payload = Json::object({{"actor_text", nullptr}});
    bool refused = false;
    // A context handed to another thread does not carry its transaction along.
    journaledWrite(db, makeUtcInstant(2024, 1, 1), [&](WriteContext& context) {
        // The transaction is open on the outer thread all this while, so the refusal depends on
        // which thread calls, not on whether a transaction exists.
        std::thread other([&] {
            // An exception that leaves a thread's function ends the program, so it is caught here
            // and carried out as a flag.
            try {
                enqueueOperation(context, {.kind = OutboxKind::deviceEvent, .payload = payload});
            } catch (const std::logic_error&) {
                refused = true;
            }
        });
        // Joining inside the callback keeps the context alive for the other thread and makes its
        // write to the flag visible here without a lock.
        other.join();
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(db.syncOutbox().countWhere(), 0);
}

}  // namespace
}  // namespace norvane
