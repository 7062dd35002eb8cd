/*
 * Checks which load answers ConflictsState accepts and when it lets a conflict be applied, using
 * one conflict planted in a real database. Each state.load() yields a token that the test later
 * hands back, either through answer(), which reads the open cases afresh, or through fail(). Only
 * the newest token counts, so the tests steer the order of answers by the order of their calls.
 * Choices are keyed by outbox row id and field name and are taken only between startPicking() and
 * stopPicking().
 */
#include "ui/sync/conflicts_state.h"

#include <gtest/gtest.h>

#include "data/app_database.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The conflicts page's state driven as the page drives it, without widgets: the cases are read from a real
// database whose outbox holds a device edit the server answered as a conflict.
class ConflictsStateTest : public ::testing::Test {
  protected:
    ConflictsStateTest() {
        Operations ops(db());
        const Device device =
            ops.createDevice("Блок питания", "БП-1", std::nullopt, std::nullopt, ManufacturedDate());
        // Puts the local copy at server version 4, below the 7 named in the response, as if the
        // server had moved on since.
        db().execute("UPDATE devices SET server_version = 4");
        // Confirms what the creation queued, so the pending lookup after updateDevice finds only
        // what the edit queued.
        db().execute("UPDATE sync_outbox SET status = 'confirmed'");
        ops.updateDevice(device.id, DeviceEdit{.displayName = "Блок питания 24 В",
                                               .manufactured = ManufacturedDate(),
                                               .technicalStatus = "faulty"});
        const auto row = db().syncOutbox().selectOne("status = 'pending'", {}, "rowid DESC");
        EXPECT_TRUE(row.has_value());
        rowId = row->id;
        // The two fields listed are the two the edit changed, name and technical status, so the
        // case has two choices to make.
        const Json response = {{"operation_id", row->operationId},
                               {"status", "conflict"},
                               {"code", "fields_changed"},
                               {"message", "Изменено на сервере"},
                               {"details",
                                {{"fields",
                                  {{{"field", "technical_status"}, {"server", "limited"}},
                                   {{"field", "display_name"}, {"server", "Блок с сервера"}}}},
                                 {"server_version", 7}}}};
        db().execute("UPDATE sync_outbox SET status = 'conflict', response = ? WHERE id = ?",
                     params(dumpJson(response), rowId));
    }
    AppDatabase& db() { return fixture.db(); }
    // The database is read at this call, not when the load began, so a load can be answered late
    // or out of order.
    bool answer(const ConflictsLoad& load) {
        return state.apply(load, ConflictResolver(db()).open(), ConflictText::load(reg));
    }

    // Must stay before reg, whose initialiser takes the fixture's database.
    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    std::string rowId;
    ConflictsState state;
};

TEST_F(ConflictsStateTest, OnlyTheNewestLoadIsAppliedAndAFailureIsThePageOnlyBeforeTheFirstAnswer) {
    EXPECT_FALSE(state.loaded());
    const ConflictsLoad first = state.load();
    EXPECT_TRUE(state.loading());
    EXPECT_EQ(state.fail(first), ConflictsState::Failure::shown);
    EXPECT_FALSE(state.loading());

    const ConflictsLoad second = state.load();
    const ConflictsLoad third = state.load();
    EXPECT_FALSE(answer(second)) << "a newer load began before this answer came";
    EXPECT_EQ(state.fail(second), ConflictsState::Failure::dropped);
    EXPECT_TRUE(state.loading());
    EXPECT_TRUE(answer(third));
    EXPECT_FALSE(state.loading());
    ASSERT_EQ(state.cases().size(), 1u);
    EXPECT_NE(state.caseOf(rowId), nullptr);

    // With cards on the page a failure goes to the reporter and the cards stay.
    EXPECT_EQ(state.fail(state.load()), ConflictsState::Failure::reported);
    EXPECT_EQ(state.cases().size(), 1u);
}

TEST_F(ConflictsStateTest, ACaseIsAppliedOnlyWithEveryFieldChosenAndTheChoicesSurviveAReload) {
    ASSERT_TRUE(answer(state.load()));
    // Refers to a case held by the state; after the reload below the case is fetched again with
    // caseOf instead.
    const ConflictCase& conflict = *state.caseOf(rowId);
    ASSERT_EQ(conflict.fields.size(), 2u);
    EXPECT_FALSE(state.canApply(conflict)) << "not in field-by-field mode";
    state.choose(rowId, "display_name", ConflictChoice::mine);
    EXPECT_FALSE(state.picking(rowId)) << "a choice outside the mode is ignored";

    state.startPicking(rowId);
    state.choose(rowId, "display_name", ConflictChoice::mine);
    EXPECT_FALSE(state.canApply(conflict));
    state.choose(rowId, "technical_status", ConflictChoice::server);
    EXPECT_TRUE(state.canApply(conflict));

    ASSERT_TRUE(answer(state.load()));
    EXPECT_TRUE(state.picking(rowId));
    EXPECT_TRUE(state.canApply(*state.caseOf(rowId)));
    EXPECT_EQ(state.choicesOf(rowId),
              (ConflictsState::Choices{{"display_name", ConflictChoice::mine},
                                       {"technical_status", ConflictChoice::server}}));

    // An empty choice takes the field's answer back, leaving one of two chosen, so the case can no
    // longer be applied.
    state.choose(rowId, "technical_status", std::nullopt);
    EXPECT_EQ(state.choiceOf(rowId, "technical_status"), std::nullopt);
    EXPECT_FALSE(state.canApply(*state.caseOf(rowId)));
    // Leaving the mode also forgets the choice still held for display_name.
    state.stopPicking(rowId);
    EXPECT_FALSE(state.picking(rowId));
    EXPECT_EQ(state.choiceOf(rowId, "display_name"), std::nullopt);
}

}  // namespace
}  // namespace norvane
