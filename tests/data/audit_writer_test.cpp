/*
 * Checks which audit_log row AuditWriter stores for a change and when it stores none. The
 * fixture's write() saves the actor setting, calls AuditWriter inside journaledWrite and returns
 * the whole audit table. The parameterized cases compare the stored JSON texts for pairs of old
 * and new values. The remaining tests cover the fields taken from the write context, the
 * compile-time limits on that context, and the rollback when a later step throws.
 */
#include "data/audit_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

#include "data/actor_setting.h"
#include "data/app_database.h"
#include "data/write_context.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

class AuditWriterTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    AppDatabase db{dir / "norvane.sqlite"};
    // The microseconds are there on purpose: the stored time is expected without them, as
    // 09:30:15.
    const Instant at = makeUtcInstant(2024, 5, 17, 9, 30, 15, 123456);
    std::string operationId;  // of the last write

    // The actor is saved before the journaled write begins, so that the new row can carry it; a
    // blank actor removes the setting. The result holds every row in the table, not just the new
    // one, so a test that calls this twice must clear the log in between to see one row.
    std::vector<AuditLogData> write(const Json& newValues, const std::string& operation,
                                    const Json* oldValues,
                                    std::optional<std::int64_t> baseVersion = std::nullopt,
                                    std::string_view actor = "Иванов") {
        ActorSetting(db).write(actor);
        operationId = journaledWrite(db, at, [&](WriteContext& context) {
            AuditWriter::write(context, {.entityKind = "devices",
                                         .entityId = "dev-1",
                                         .newValues = newValues,
                                         .operation = operation,
                                         .baseVersion = baseVersion,
                                         .oldValues = oldValues});
            // The context cannot leave the callback, so its id is handed out through the return
            // value of journaledWrite.
            return context.operationId();
        });
        return db.auditLog().select();
    }
};

// Inputs and expected outputs are JSON texts. The outputs are compared as plain strings, so key
// order and spacing count.
struct ChangeCase {
    const char* name;
    const char* operation;
    const char* newValues;
    const char* oldValues;  // nullptr: none given
    // nullptr: no record expected
    const char* changedFields;
    const char* oldOut;
    const char* newOut;
};

class AuditChangeTest : public AuditWriterTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AuditChangeTest, ComparesValuesByTheirJsonText) {
    const auto& c = GetParam();
    const Json newValues = Json::parse(c.newValues);
    // When a case gives no old values, this stays a JSON null and is not used, because a null
    // pointer is passed instead. That is a different input from an empty object.
    const Json oldValues = c.oldValues ? Json::parse(c.oldValues) : Json();
    const auto rows = write(newValues, c.operation, c.oldValues ? &oldValues : nullptr);
    if (c.changedFields == nullptr) {
        EXPECT_TRUE(rows.empty());
        return;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].changedFields, c.changedFields);
    EXPECT_EQ(rows[0].oldValues, c.oldOut);
    EXPECT_EQ(rows[0].newValues, c.newOut);
}

// Names become part of the test names, so they must be unique and made of letters, digits or
// underscores. An insert writes a row even if nothing differs, while an update or archive without
// a difference writes none. The order of top-level keys in the old values does not matter, but the
// order inside a nested map does. For new b=2, a=1, c=null against old c=null, a=0, b=2, just "a"
// is recorded, with 0 as old and 1 as new. A key missing from the old values is listed as changed
// and left out of the old output.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuditChangeTest,
    ::testing::Values(
        ChangeCase{"UpdateThatChangesNothing", "update", R"({"notes":"a","day":null,"m":{"x":1}})",
                   R"({"m":{"x":1},"day":null,"notes":"a"})", nullptr, nullptr, nullptr},
        ChangeCase{"InsertThatChangesNothingStillWrites", "insert", R"({"notes":"a"})", R"({"notes":"a"})",
                   "[]", "{}", "{}"},
        ChangeCase{"InsertWithNoValues", "insert", "{}", nullptr, "[]", "{}", "{}"},
        ChangeCase{"ArchiveWithNoChangeWritesNothing", "archive", R"({"archived_at":null})",
                   R"({"archived_at":null})", nullptr, nullptr, nullptr},
        ChangeCase{"KeyTheOldValuesLackIsChangedWithoutOldValue", "update",
                   R"({"technical_status":"faulty","notes":"новое"})", R"({"technical_status":"unknown"})",
                   R"(["technical_status","notes"])", R"({"technical_status":"unknown"})",
                   R"({"technical_status":"faulty","notes":"новое"})"},
        ChangeCase{"OnlyChangedKeysInNewValuesOrder", "update", R"({"b":2,"a":1,"c":null})",
                   R"({"c":null,"a":0,"b":2})", R"(["a"])", R"({"a":0})", R"({"a":1})"},
        ChangeCase{"NumberAndTextOfTheSameDigitsDiffer", "update", R"({"year":2010})", R"({"year":"2010"})",
                   R"(["year"])", R"({"year":"2010"})", R"({"year":2010})"},
        ChangeCase{"MapsWithAnotherKeyOrderDiffer", "update", R"({"m":{"a":1,"b":2}})",
                   R"({"m":{"b":2,"a":1}})", R"(["m"])", R"({"m":{"b":2,"a":1}})", R"({"m":{"a":1,"b":2}})"},
        ChangeCase{"NullReplacingAValue", "update", R"({"archived_at":null})",
                   R"({"archived_at":"2024-05-17T09:30:15.000Z"})", R"(["archived_at"])",
                   R"({"archived_at":"2024-05-17T09:30:15.000Z"})", R"({"archived_at":null})"},
        ChangeCase{"NoOldValuesAtAll", "update", R"({"display_name":"Насос"})", nullptr,
                   R"(["display_name"])", "{}", R"({"display_name":"Насос"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditWriterTest, StoresTheContextsIdTimeActorAndTheCallersBaseVersion) {
    const Json values = Json::parse(R"({"display_name":"Насос"})");
    auto rows = write(values, "insert", nullptr, 1);
    ASSERT_EQ(rows.size(), 1u);
    // The length of a UUID written as text with hyphens.
    EXPECT_EQ(rows[0].id.size(), 36u);
    EXPECT_EQ(rows[0].entityKind, "devices");
    EXPECT_EQ(rows[0].entityId, "dev-1");
    EXPECT_EQ(rows[0].operation, "insert");
    EXPECT_EQ(rows[0].actorText, "Иванов");
    EXPECT_EQ(rows[0].operationId, operationId);
    EXPECT_EQ(operationId.size(), 36u);
    EXPECT_EQ(rows[0].baseVersion, 1);
    // The time passed in had a fraction of .123456, which is gone after storing.
    EXPECT_EQ(rows[0].recordedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));

    // write() returns the full table, so the first row is removed to keep the count below at one.
    db.auditLog().deleteWhere();
    const std::string first = operationId;
    rows = write(values, "insert", nullptr, std::nullopt, " ");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].operationId, first) << "each journaled write has its own operation id";
    EXPECT_FALSE(rows[0].actorText.has_value());
    EXPECT_FALSE(rows[0].baseVersion.has_value());
}

// Writing outside a transaction does not compile: only journaledWrite makes a context, which cannot be copied
// out of it, and the writer takes nothing else.
static_assert(!std::is_constructible_v<WriteContext, AppDatabase&, Instant>);
// Moving is ruled out as well as copying, so a callback cannot keep a usable context after its
// transaction has ended.
static_assert(!std::is_copy_constructible_v<WriteContext> && !std::is_move_constructible_v<WriteContext>);
static_assert(!std::is_invocable_v<decltype(&AuditWriter::write), AppDatabase&, const AuditRecord&>);

// The exception comes after the audit row was written, so an empty table at the end shows that the
// row belonged to the same transaction as the rest of the write. The base version and old values
// are left at their defaults.
TEST_F(AuditWriterTest, RollsBackWithTheJournaledWrite) {
    const Json values = Json::parse(R"({"display_name":"Насос"})");
    EXPECT_THROW(journaledWrite(db, at,
                                [&](WriteContext& context) {
                                    AuditWriter::write(context, {.entityKind = "devices",
                                                                 .entityId = "dev-1",
                                                                 .newValues = values,
                                                                 .operation = "insert"});
                                    throw std::runtime_error("later step failed");
                                }),
                 std::runtime_error);
    EXPECT_EQ(db.auditLog().countWhere(), 0);
}

}  // namespace
}  // namespace norvane
