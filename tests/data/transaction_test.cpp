/*
 * Exercises AppDatabase::transaction through rows of app_settings, where the keys left at the end
 * show what was committed. An outer call commits or rolls back as a whole, a nested call acts as a
 * savepoint inside it, and exceptions pass out to the caller. One test adds a second thread, and
 * another lets SQLite end the transaction by itself. The last test is about single statements and
 * needs no transaction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The key must be new, since a repeated one breaks a constraint; the value does not matter to
// these tests.
void addSetting(AppDatabase& db, const std::string& key) {
    db.appSettings().insert(AppSettingsCompanion::insert(key, "v"));
}

TEST(Transactions, AFailingBodyLeavesNothing) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    EXPECT_THROW(db.transaction([&] {
        addSetting(db, "a");
        addSetting(db, "b");
        throw OperationRefused("отказ");
    }),
                 OperationRefused);
    EXPECT_EQ(db.appSettings().countWhere(), 0);

    // A constraint failure inside the body rolls back what came before it, and the error passes unchanged.
    EXPECT_THROW(db.transaction([&] {
        addSetting(db, "a");
        db.execute("INSERT INTO app_settings (key, value) VALUES ('a', 'again')");
    }),
                 DatabaseError);
    EXPECT_EQ(db.appSettings().countWhere(), 0);

    // What the body returns comes back from transaction(), and the row is committed by then.
    const int result = db.transaction([&] {
        addSetting(db, "c");
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(db.appSettings().countWhere(), 1);
}

TEST(Transactions, ACaughtNestedFailureRollsBackOnlyItsSavepoint) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    db.transaction([&] {
        addSetting(db, "outer");
        try {
            db.transaction([&] {
                addSetting(db, "inner");
                // This savepoint succeeds, but its row still belongs to the enclosing one and
                // disappears when that one is rolled back.
                db.transaction([&] { addSetting(db, "innermost"); });
                throw OperationRefused("вложенный отказ");
            });
        } catch (const OperationRefused&) {
        }
        addSetting(db, "after");
    });
    std::vector<std::string> keys;
    // Sorted by key, so "after" precedes "outer" although it was written later.
    for (const auto& setting : db.appSettings().select({}, {}, "key")) keys.push_back(setting.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"after", "outer"}));
    EXPECT_FALSE(db.connection().inTransaction());
}

TEST(Transactions, AnotherThreadWaitsAndIsNotRolledBackWithIt) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    std::atomic<bool> inside{false};
    std::atomic<bool> otherDone{false};
    std::thread other;
    EXPECT_THROW(db.transaction([&] {
        addSetting(db, "first");
        // The thread is started inside the body but joined after the transaction has ended.
        // Joining it inside would deadlock, because its insert waits for this transaction.
        other = std::thread([&] {
            while (!inside) std::this_thread::yield();
            addSetting(db, "second");
            otherDone = true;
        });
        inside = true;
        // Leaves the other thread time to reach its insert, so that the check below sees it
        // waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The other thread's statement has not slipped into this transaction.
        EXPECT_FALSE(otherDone.load());
        throw OperationRefused("отказ");
    }),
                 OperationRefused);
    other.join();
    const auto rows = db.appSettings().select();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "second");
}

TEST(Transactions, ATransactionEndedByTheDatabaseWritesNothingMore) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    // RAISE(ROLLBACK) ends the whole transaction and not just the nested savepoint. The condition
    // limits it to the key 'boom', so the insert of "later" still works with the trigger in place.
    db.execute(
        "CREATE TEMP TRIGGER abort_all BEFORE INSERT ON app_settings WHEN NEW.key = 'boom' "
        "BEGIN SELECT RAISE(ROLLBACK, 'прервано'); END");
    EXPECT_THROW(db.transaction([&] {
        addSetting(db, "outer");
        try {
            db.transaction([&] { addSetting(db, "boom"); });
        } catch (const DatabaseError&) {
        }
        // SQLite has ended the whole transaction: this must not commit on its own.
        addSetting(db, "after");
    }),
                 DatabaseError);
    EXPECT_EQ(db.appSettings().countWhere(), 0);
    EXPECT_FALSE(db.connection().inTransaction());
    // The connection must be usable again after the failure, and a plain insert must commit on its
    // own.
    addSetting(db, "later");
    EXPECT_EQ(db.appSettings().countWhere(), 1);
}

TEST(Statements, OneStatementPerCall) {
    test::DatabaseFixture fixture;
    // Text after the first statement is refused, while a lone closing semicolon is accepted.
    EXPECT_THROW(fixture.db().execute("SELECT 1; DELETE FROM app_settings"), DatabaseError);
    EXPECT_NO_THROW(fixture.db().execute("SELECT 1;"));
}

}  // namespace
}  // namespace norvane
