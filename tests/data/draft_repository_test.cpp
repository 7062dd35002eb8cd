/*
 * Runs quick-entry drafts through save, find, discard and payloadOf against a database file in a
 * temporary folder. The repository and the assertions share one AppDatabase, so a test can also
 * count or insert rows past the repository. A save inserts, updates or deletes, depending on the
 * payload and on whether the device already has a draft. Time comes from a fixed clock that a test
 * moves by hand, which makes the stored times exact. The last test starts a second save from
 * inside the first to check that the two do not interleave.
 */
#include "data/draft_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/errors.h"
#include "data/app_database.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// Each member is built from those above it, so their order matters. On destruction the database
// goes before the folder that holds its file.
class DraftRepositoryTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    AppDatabase db{dir / "norvane.db"};
    test::FixedClock clock;
    DraftRepository drafts{db, clock.clock()};

    // Counts rows of every device and kind, so a duplicate or stray row shows up whoever it
    // belongs to.
    std::int64_t draftCount() { return db.drafts().countWhere(); }
};

TEST_F(DraftRepositoryTest, FirstSaveInsertsAndLaterSavesUpdateOnlyPayloadAndTime) {
    const Json first = Json::parse(
        R"({"text":"Замена  фильтра ","kind":"repair","event_id":"e1","new_status":null,"photos":[]})");
    drafts.save("dev-1", first);

    auto draft = drafts.find("dev-1");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->deviceId, "dev-1");
    EXPECT_EQ(draft->kind, "quick_entry");
    // The payload comes back byte for byte: the double and trailing spaces stay, and so does the
    // order of the keys, which is not alphabetical.
    EXPECT_EQ(draft->payload,
              R"({"text":"Замена  фильтра ","kind":"repair","event_id":"e1","new_status":null,"photos":[]})");
    EXPECT_EQ(draft->createdAt, wholeSeconds(clock.now()));
    EXPECT_EQ(draft->updatedAt, draft->createdAt);
    // 36 characters is the length of a UUID written as text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(draft->id.size(), 36u);

    const Instant firstTime = wholeSeconds(clock.now());
    // Moving the clock tells the two times apart: updatedAt must become firstTime + 90 s while
    // createdAt stays at firstTime.
    clock.advance(90s);
    drafts.save("dev-1", Json::parse(R"({"text":"Замена фильтра","kind":"fault"})"));

    auto updated = drafts.find("dev-1");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, draft->id);
    EXPECT_EQ(updated->deviceId, "dev-1");
    EXPECT_EQ(updated->kind, "quick_entry");
    EXPECT_EQ(updated->payload, R"({"text":"Замена фильтра","kind":"fault"})");
    EXPECT_EQ(updated->createdAt, firstTime);
    EXPECT_EQ(updated->updatedAt, firstTime + 90s);
    EXPECT_EQ(draftCount(), 1);
}

TEST_F(DraftRepositoryTest, PayloadWithoutContentDeletesTheDraft) {
    // The last case mixes tab, newline, no-break space and ideographic space, so a check for ASCII
    // blanks alone would wrongly keep that draft.
    const char* empty[] = {
        R"({})",
        R"({"text":null})",
        R"({"text":"   "})",
        R"({"text":"\t\n \u00a0\u3000","kind":null,"new_status":null})",
    };
    for (const char* text : empty) {
        SCOPED_TRACE(text);
        // The previous round deleted the dev-1 draft, so it is made again; dev-2 is merely
        // updated, which keeps the final count at 1.
        drafts.save("dev-1", Json::parse(R"({"text":"x"})"));
        drafts.save("dev-2", Json::parse(R"({"text":"y"})"));
        ASSERT_TRUE(drafts.find("dev-1"));

        drafts.save("dev-1", Json::parse(text));
        EXPECT_FALSE(drafts.find("dev-1"));
        EXPECT_TRUE(drafts.find("dev-2")) << "another device's draft is left alone";

        // Nothing to delete: still nothing, and no row is made.
        drafts.save("dev-1", Json::parse(text));
        EXPECT_FALSE(drafts.find("dev-1"));
        EXPECT_EQ(draftCount(), 1);
    }
}

TEST_F(DraftRepositoryTest, AnyNonTextValueCountsAsContent) {
    // An empty list, 0, false and an empty object all keep the draft, even beside an empty text.
    const char* kept[] = {
        R"({"text":"","photos":[]})", R"({"count":0})",    R"({"flag":false})",
        R"({"nested":{}})",           R"({"text":" a "})",
    };
    for (const char* text : kept) {
        SCOPED_TRACE(text);
        // Clearing first makes the first save of each round an insert and the second an update, so
        // both paths see every payload.
        drafts.discard("dev-1", "quick_entry");
        drafts.save("dev-1", Json::parse(text));
        auto created = drafts.find("dev-1");
        ASSERT_TRUE(created) << "created";
        EXPECT_EQ(created->payload, text);

        drafts.save("dev-1", Json::parse(text));
        EXPECT_EQ(draftCount(), 1) << "kept, not duplicated";
    }
}

TEST_F(DraftRepositoryTest, DiscardRemovesOnlyTheGivenKindOfThatDevice) {
    drafts.save("dev-1", Json::parse(R"({"text":"a"})"));
    drafts.save("dev-2", Json::parse(R"({"text":"b"})"));
    // Inserted directly because save() writes the quick_entry kind. As this row also belongs to
    // dev-1, find() returning nothing below shows that it looks at quick_entry drafts alone.
    auto other = DraftsCompanion::insert("other-kind", "checklist", "{}", clock.now(), clock.now());
    other.deviceId = std::string("dev-1");
    db.drafts().insert(other);

    drafts.discard("dev-1", "quick_entry");
    EXPECT_FALSE(drafts.find("dev-1"));
    EXPECT_TRUE(drafts.find("dev-2"));
    EXPECT_EQ(db.drafts().countWhere("id = 'other-kind'"), 1);

    drafts.discard("dev-1", "checklist");
    EXPECT_EQ(db.drafts().countWhere("id = 'other-kind'"), 0);
}

TEST_F(DraftRepositoryTest, PayloadOfDecodesObjectsOnly) {
    Draft draft;
    draft.payload = R"({"text":"Проверка","photos":[{"key":"k","name":"n"}]})";
    const Json decoded = DraftRepository::payloadOf(draft);
    EXPECT_EQ(dumpJson(decoded), R"({"text":"Проверка","photos":[{"key":"k","name":"n"}]})");

    // Valid JSON of another type decodes to an empty object, whereas the cut-off text further down
    // throws.
    for (const char* other : {"[1,2]", "\"text\"", "null", "42"}) {
        draft.payload = other;
        EXPECT_EQ(DraftRepository::payloadOf(draft), Json::object()) << other;
    }

    draft.payload = "{\"text\":";
    EXPECT_THROW(DraftRepository::payloadOf(draft), InvalidDataError);
}

TEST_F(DraftRepositoryTest, DraftOutlivesItsDevice) {
    db.devices().insert(DevicesCompanion::insert("dev-1", "Насос", "насос"));
    drafts.save("dev-1", Json::parse(R"({"text":"a"})"));
    db.devices().deleteWhere("id = ?", params("dev-1"));
    EXPECT_TRUE(drafts.find("dev-1"));
}

TEST_F(DraftRepositoryTest, OverlappingSavesLeaveOneDraft) {
    // The first save's clock is read between its find and its write; it starts a second save for the same
    // device there and gives it time to run to the end before the first save writes.
    std::future<void> second;
    bool started = false;
    DraftRepository first(db, [&] {
        // Without the flag, a further clock reading by the first save would start another save and
        // replace the future.
        if (!started) {
            started = true;
            second = std::async(std::launch::async, [&] {
                DraftRepository(db, clock.clock()).save("dev-1", Json::parse(R"({"text":"второй"})"));
            });
            // The wait is bounded because the second save may itself have to wait for the first to
            // finish; waiting for its end here would then block both.
            second.wait_for(300ms);
        }
        return clock.now();
    });
    first.save("dev-1", Json::parse(R"({"text":"первый"})"));
    // Rethrows an error of the second save, which would otherwise go unnoticed.
    second.get();

    // Had both saves looked for a draft before either wrote, each would have inserted its own row.
    EXPECT_EQ(draftCount(), 1);
    auto draft = drafts.find("dev-1");
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->payload, R"({"text":"второй"})") << "the second save ran after the first";
}

}  // namespace
}  // namespace norvane
