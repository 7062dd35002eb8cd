/*
 * Checks how PendingPageState turns loads of pending work into what the page shows. A test takes a
 * token from load(), reads a view from a real database with read(), and returns both through
 * apply(), or the token with a message through fail(). The state compares the token with the
 * newest load, so answers can be handed back late or out of order on purpose. Drafts and devices
 * are written straight to the database between those calls, which decides what a given read
 * contains.
 */
#include "ui/sync/pending_state.h"

#include <gtest/gtest.h>

#include "data/app_database.h"
#include "data/draft_repository.h"
#include "data/file_store.h"
#include "domain/operations.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The pending-work page's state driven as the page drives it, without widgets: each load is read from a
// real database and handed back when the test chooses.
class PendingStateTest : public ::testing::Test {
  protected:
    PendingStateTest() { store.prepare(); }
    PendingView read() { return PendingWork(fixture.db(), store).load(); }
    Device device(const std::string& name) {
        return Operations(fixture.db())
            .createDevice(name, {}, std::nullopt, std::nullopt, ManufacturedDate());
    }

    test::DatabaseFixture fixture;
    // Declared after fixture because its initializer uses the fixture's database and directory;
    // members are built in this order and destroyed in reverse.
    FileStore store{fixture.db(), fixture.dir().path() / "data"};
    PendingPageState state;
};

TEST_F(PendingStateTest, OnlyTheNewestLoadIsAppliedAndTheViewStaysWhileOneRuns) {
    EXPECT_EQ(state.body(), PendingBody::loading);
    const PendingLoad first = state.load();
    // Read before a device exists, so this view holds no work. It serves twice: as the empty page
    // below and as the late answer to the first load.
    const PendingView empty = read();
    {
        // A separate state, so that the first token of the fixture's state stays unanswered for
        // the check further down.
        PendingPageState nothing;
        ASSERT_TRUE(nothing.apply(nothing.load(), empty));
        EXPECT_EQ(nothing.body(), PendingBody::empty);
        EXPECT_FALSE(nothing.showsIntro());
    }
    const Device pump = device("Насос");
    DraftRepository(fixture.db()).save(pump.id, Json{{"text", "Не включается"}});
    const PendingLoad second = state.load();
    const PendingView withDraft = read();

    EXPECT_TRUE(state.apply(second, withDraft));
    EXPECT_FALSE(state.apply(first, empty)) << "an older answer arriving late is dropped";
    EXPECT_FALSE(state.loading());
    ASSERT_EQ(state.body(), PendingBody::content);
    ASSERT_EQ(state.view()->state.drafts.size(), 1u);

    const PendingLoad third = state.load();
    EXPECT_TRUE(state.loading());
    EXPECT_EQ(state.body(), PendingBody::content) << "the view before a load stays on the page";
    // Discarded after load() but before read(): the view carries what the database holds when it
    // is read, here no draft and the one operation left by creating the device.
    DraftRepository(fixture.db()).discard(pump.id, DraftRepository::quickEntryKind);
    EXPECT_TRUE(state.apply(third, read()));
    EXPECT_TRUE(state.view()->state.drafts.empty());
    EXPECT_EQ(state.view()->state.operations.size(), 1u) << "the new device waits in the outbox";
}

TEST_F(PendingStateTest, AFirstFailureIsThePageALaterOneGoesToTheReporterAndAStaleOneIsDropped) {
    PendingLoad load = state.load();
    // Keeps the first token while load is overwritten, so two tokens exist and this one is the
    // older.
    const PendingLoad stale = load;
    load = state.load();
    EXPECT_EQ(state.fail(stale, "сбой"), PendingPageState::Failure::dropped);
    // Dropping the stale failure must not end the loading, since the newer load is still
    // unanswered.
    EXPECT_TRUE(state.loading());
    EXPECT_EQ(state.fail(load, "Ошибка базы данных"), PendingPageState::Failure::shown);
    EXPECT_EQ(state.body(), PendingBody::failed);
    EXPECT_EQ(state.failure(), "Ошибка базы данных");

    // Trying again begins as the first load did, then a later failure keeps what was shown.
    load = state.load();
    EXPECT_EQ(state.body(), PendingBody::loading);
    ASSERT_TRUE(state.apply(load, read()));
    load = state.load();
    // A view was applied before this load, so the failure is reported instead of replacing the
    // page; the body stays empty because the database holds no work.
    EXPECT_EQ(state.fail(load, "Ошибка базы данных"), PendingPageState::Failure::reported);
    EXPECT_FALSE(state.loading());
    EXPECT_EQ(state.body(), PendingBody::empty);
}

TEST_F(PendingStateTest, DraftLabelsNameTheirDeviceWhenItIsKnown) {
    const Device pump = device("Насос 3");
    DraftRepository(fixture.db()).save(pump.id, Json{{"text", "Течёт"}});
    AppDatabase& db = fixture.db();
    // Inserted as rows to get a second kind, and below a device id that matches no device; the
    // save above yields a quick_entry draft of a real device.
    db.drafts().insert(DraftsCompanion::insert("measure", "measurement", "{}", makeUtcInstant(2024, 1, 1),
                                               makeUtcInstant(2024, 1, 1)));
    db.drafts().insert(DraftsCompanion::insert("gone", "quick_entry", "{}", makeUtcInstant(2024, 1, 1),
                                               makeUtcInstant(2024, 1, 1)));
    db.execute("UPDATE drafts SET device_id = ? WHERE id = 'measure'", params(pump.id));
    db.execute("UPDATE drafts SET device_id = 'no-such-device' WHERE id = 'gone'");
    ASSERT_TRUE(state.apply(state.load(), read()));
    ASSERT_EQ(state.body(), PendingBody::content);
    EXPECT_TRUE(state.showsIntro()) << "nothing is bound yet";

    std::map<std::string, std::string> labels;
    for (const Draft& draft : state.view()->state.drafts) {
        ASSERT_TRUE(PendingPageState::canDelete(draft));
        // The key joins kind and device id, which tells the three drafts apart whatever order the
        // view lists them in.
        labels[draft.kind + "/" + draft.deviceId.value_or("")] = state.draftLabel(draft).toStdString();
    }
    EXPECT_EQ(labels["quick_entry/" + pump.id], "Незаконченная запись: Насос 3");
    // A kind without wording of its own appears under its raw name.
    EXPECT_EQ(labels["measurement/" + pump.id], "measurement: Насос 3");
    EXPECT_EQ(labels["quick_entry/no-such-device"], "Незаконченная запись");

    // Built in memory with a kind and no device id: it cannot be deleted, and its label leaves out
    // the device part.
    Draft loose;
    loose.kind = "quick_entry";
    EXPECT_FALSE(PendingPageState::canDelete(loose));
    EXPECT_EQ(state.draftLabel(loose), "Незаконченная запись");
}

}  // namespace
}  // namespace norvane
