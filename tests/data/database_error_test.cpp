/*
 * Provokes failures on a real database file and checks the DatabaseError that comes out: its
 * fault, its codes, whether it may be retried and the wording of its two texts. The helper runs a
 * call and hands its error back as a value, so that a test can look at several sides of one
 * failure. Each test has a fixture of its own, and the lock test opens a second raw connection to
 * the same file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "common/errors.h"
#include "support/database_fixture.h"
#include "support/raw_sqlite.h"

namespace norvane {
namespace {

// The failure of a call, or nothing when it succeeded.
std::optional<DatabaseError> failureOf(const std::function<void()>& call) {
    // Only a DatabaseError becomes a result; another exception passes through and fails the test
    // by itself.
    try {
        call();
    } catch (const DatabaseError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(DatabaseErrors, RefusedChangesCarryTheConstraintCode) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    db.execute(
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Насос', 'насос')");
    // SQLite keeps this switch per connection and ignores it inside a transaction. With it off,
    // the foreign key case would be accepted.
    db.execute("PRAGMA foreign_keys = ON");
    const struct {
        const char* name;
        std::string sql;
        int code;
        const char* sqliteText;
    } cases[] = {
        {"primary key",
         "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Другой', 'другой')",
         SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed"},
        {"check", "UPDATE devices SET manufactured_month = 13, manufactured_year = 2020 WHERE id = 'd1'",
         SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed"},
        {"foreign key",
         "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES ('i', "
         "'nobody', "
         "'A', 'A')",
         SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"},
        {"not null",
         "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d2', NULL, 'x')",
         SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed"},
    };
    // A refused statement changes no row, so d1 stays as inserted and the cases do not depend on
    // one another.
    for (const auto& c : cases) {
        const auto error = failureOf([&] { db.execute(c.sql); });
        // Ends the test when nothing failed, since the lines below dereference the result.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->fault(), DatabaseFault::constraint) << c.name;
        // An extended code holds the primary one in its low byte: SQLITE_CONSTRAINT_PRIMARYKEY is
        // 1555, and 1555 & 255 is 19, SQLITE_CONSTRAINT.
        EXPECT_EQ(error->primaryCode(), SQLITE_CONSTRAINT) << c.name;
        EXPECT_EQ(error->resultCode(), c.code) << c.name;
        EXPECT_FALSE(error->isRetryable()) << c.name;
        // SQLite's English text is kept for a log, never in the message a user sees.
        EXPECT_NE(error->detail().find(c.sqliteText), std::string::npos) << c.name << ": " << error->detail();
        EXPECT_EQ(error->message().find("constraint"), std::string::npos)
            << c.name << ": " << error->message();
        EXPECT_TRUE(error->message().starts_with("Изменение отклонено: "))
            << c.name << ": " << error->message();
    }
}

TEST(DatabaseErrors, AFileLockedByAnotherConnectionIsBusyAndRetryable) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    // With no waiting time SQLite reports the lock at once, so the test does not stall.
    db.execute("PRAGMA busy_timeout = 0");
    test::RawSqlite other(fixture.file());
    // IMMEDIATE takes the write lock at BEGIN, before any write, and keeps it until the ROLLBACK
    // below.
    other.exec("BEGIN IMMEDIATE");

    const auto error = failureOf([&] { db.transaction([&] { db.execute("DELETE FROM app_settings"); }); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fault(), DatabaseFault::busy);
    EXPECT_EQ(error->primaryCode(), SQLITE_BUSY);
    EXPECT_TRUE(error->isRetryable());
    EXPECT_NE(error->message().find("занята другой программой"), std::string::npos) << error->message();
    EXPECT_EQ(error->message().find("locked"), std::string::npos) << error->message();

    // Once the other connection lets go, the same call succeeds.
    other.exec("ROLLBACK");
    EXPECT_NO_THROW(db.transaction([&] { db.execute("DELETE FROM app_settings"); }));
}

TEST(DatabaseErrors, FailuresOutsideSqliteHaveNoCode) {
    test::DatabaseFixture fixture;
    const auto row = fixture.db().selectFirst("SELECT 1 AS one");
    // The row has only the column "one", so the lookup fails after the statement itself has
    // succeeded.
    const auto error = failureOf([&] { (void)(*row)["two"]; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fault(), DatabaseFault::other);
    EXPECT_EQ(error->resultCode(), 0);
}

}  // namespace
}  // namespace norvane
