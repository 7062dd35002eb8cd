// The code tables of outbox kinds and statuses, against the table and against text another build stored.
#include "records/outbox_vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

TEST(OutboxVocabularyTest, EveryValueRoundTripsThroughItsOwnCode) {
    std::set<std::string_view> codes;
    for (const OutboxKind kind : allOutboxKinds) {
        EXPECT_EQ(outboxKindOf(codeOf(kind)), kind) << codeOf(kind);
        codes.insert(codeOf(kind));
    }
    // A set drops repeats, so two kinds sharing one code would make it smaller than the list.
    EXPECT_EQ(codes.size(), allOutboxKinds.size()) << "every kind has a code of its own";
    codes.clear();
    for (const OutboxStatus status : allOutboxStatuses) {
        EXPECT_EQ(outboxStatusOf(codeOf(status)), status) << codeOf(status);
        codes.insert(codeOf(status));
    }
    EXPECT_EQ(codes.size(), allOutboxStatuses.size());
    // The round trip would pass with whatever spelling both directions share. These two lines pin
    // the text itself, which stored rows depend on.
    EXPECT_EQ(codeOf(OutboxKind::unassignFromProject), "unassign_from_project");
    EXPECT_EQ(codeOf(OutboxStatus::failedRetryable), "failed_retryable");
}

TEST(OutboxVocabularyTest, UnknownStoredTextReadsAsNothing) {
    // Texts an older or newer build may have stored, and near misses of known codes.
    for (const char* text : {"merge_devices", "sent", "error", "", "Create_Device", "create_device ",
                             "pending\n", "CONFIRMED", "failed"}) {
        // Each text is tried as a kind and as a status. The match is exact: letter case, a
        // trailing space or a newline is enough to miss, and so is the mere beginning of
        // failed_retryable. An unknown text gives an empty result, not an exception.
        EXPECT_FALSE(outboxKindOf(text).has_value()) << text;
        EXPECT_FALSE(outboxStatusOf(text).has_value()) << text;
    }
}

TEST(OutboxVocabularyTest, TheTableTakesExactlyTheStatusCodesAndDefaultsToPending) {
    test::TempDir dir;
    AppDatabase db{dir / "norvane.sqlite"};
    const auto insert = [&](std::optional<std::string_view> status) {
        auto row = SyncOutboxCompanion::insert(newUuid(), newUuid(), std::string(codeOf(OutboxKind::install)),
                                               "{}", makeUtcInstant(2024, 1, 1));
        // With no status given the field stays unset, which leaves the value to the table's
        // default.
        if (status) row.status = std::string(*status);
        db.syncOutbox().insert(row);
        return db.syncOutbox().select({}, {}, "rowid DESC").front().status;
    };
    for (const OutboxStatus status : allOutboxStatuses) EXPECT_EQ(insert(codeOf(status)), codeOf(status));
    EXPECT_EQ(outboxStatusOf(insert(std::nullopt)), OutboxStatus::pending);
    // The text goes to the insert without passing through OutboxStatus, so it is the table that
    // has to refuse it.
    EXPECT_ANY_THROW(insert("sent"));
}

}  // namespace
}  // namespace norvane
