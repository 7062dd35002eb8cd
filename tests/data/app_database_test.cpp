/*
 * Exercises AppDatabase from the outside: the schema a new file gets, what reopening keeps, which
 * tables decide emptiness, and how open() refuses files it cannot use. DatabaseFixture supplies a
 * working database, while RawSqlite prepares or inspects files over a connection of its own, so
 * the expectations do not rest on AppDatabase alone. The refusal tests put a bad file at file_ and
 * then call expectRefused, which tries to open it and compares its bytes before and after. The
 * read-only folder case runs in a forked child that reports through its exit code.
 */
#include "data/app_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.h"
#include "support/database_fixture.h"
#include "support/raw_sqlite.h"

namespace norvane {
namespace {

using test::RawSqlite;

// Sorting by name makes the result independent of creation order, so two files compare equal when
// they hold the same objects with the same SQL text. Indexes that SQLite makes by itself have a
// NULL sql column, which ifnull turns into an empty string.
std::vector<std::vector<std::string>> schemaOf(const std::filesystem::path& file) {
    RawSqlite raw(file);
    return raw.rows("SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY name");
}

TEST(AppDatabaseOpening, NewFileHasExactlyTheWrittenOutSchema) {
    test::DatabaseFixture fixture;
    fixture.close();

    test::TempDir scratch;
    {
        // The inner scope closes this connection before schemaOf opens the same file again.
        RawSqlite raw(scratch / "expected.sqlite");
        raw.exec(test::readTestFile("data/fixtures/schema_v9.sql"));
    }
    EXPECT_EQ(schemaOf(fixture.file()), schemaOf(scratch / "expected.sqlite"));

    RawSqlite raw(fixture.file());
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), "9");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "17");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'uq_%'"),
              "6");
}

TEST(AppDatabaseOpening, TablesComeInCreationOrder) {
    test::DatabaseFixture fixture;
    std::vector<std::string> names;
    for (const TableBase* table : fixture.db().allSchemaEntities()) names.push_back(table->actualTableName());
    const std::vector<std::string> expected = {
        "device_types",         "locations",         "devices",          "device_identifiers",
        "assembly_memberships", "device_events",     "drafts",           "sync_outbox",
        "held_changes",         "file_blobs",        "attachment_links", "projects",
        "project_device_links", "file_save_journal", "audit_log",        "integrity_issues",
        "app_settings"};
    EXPECT_EQ(names, expected);
    RawSqlite raw(fixture.file());
    // Rows enter sqlite_master as tables are created, so rowid order shows the order in the file
    // itself, next to the order of the entity list checked above.
    const auto rows = raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    std::vector<std::string> stored;
    for (const auto& row : rows) stored.push_back(row[0]);
    EXPECT_EQ(stored, expected);
}

TEST(AppDatabaseOpening, ReopeningCreatesNothingAndSwitchesForeignKeysOn) {
    test::DatabaseFixture fixture;
    // SQLite keeps this switch per connection and not in the file, so it is checked again after
    // the reopen. The user_version value, by contrast, is stored in the file.
    EXPECT_EQ(fixture.db().selectFirst("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    const auto before = schemaOf(fixture.file());
    fixture.db().execute("INSERT INTO app_settings (key, value) VALUES ('actor_text', 'Иванов')");
    fixture.reopen();
    EXPECT_EQ(schemaOf(fixture.file()), before);
    EXPECT_EQ(fixture.db().selectFirst("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    EXPECT_EQ(fixture.db().selectFirst("PRAGMA user_version")->integer("user_version"), 9);
    // The row inserted before the reopen is still there, so the same file was opened and not a
    // fresh one.
    EXPECT_EQ(fixture.db().appSettings().select().size(), 1u);
}

TEST(AppDatabaseOpening, PlainIndexStatementsAreRepeatable) {
    test::DatabaseFixture fixture;
    const auto before = schemaOf(fixture.file());
    fixture.db().createPlainIndexes();
    fixture.db().createPlainIndexes();
    EXPECT_EQ(schemaOf(fixture.file()), before);
}

TEST(AppDatabaseCounts, FixedOrderAndWhatMakesADatabaseNonEmpty) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    std::vector<std::string> order;
    for (const auto& [table, count] : db.counts()) {
        order.push_back(table);
        EXPECT_EQ(count, 0) << table;
    }
    // These are 13 of the 17 tables. The four left out, app_settings, held_changes,
    // file_save_journal and integrity_issues, are the ones filled next without making the database
    // non-empty.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "device_types", "devices", "device_identifiers", "assembly_memberships",
                         "device_events", "locations", "file_blobs", "attachment_links", "projects",
                         "project_device_links", "audit_log", "drafts", "sync_outbox"}));
    EXPECT_TRUE(db.isEmpty());

    // Rows that do not count.
    db.execute("INSERT INTO app_settings (key, value) VALUES ('sync.cursor', '5')");
    db.execute("INSERT INTO held_changes VALUES ('devices', 'x', '{}', 1, 'r')");
    db.execute(
        "INSERT INTO file_save_journal (id, state, temp_path, created_at, updated_at) "
        "VALUES ('j', 'started', '/tmp/x', 1, 1)");
    db.execute("INSERT INTO integrity_issues VALUES ('i', 'uq_projects_code', '{}', '{}', 1, NULL)");
    EXPECT_TRUE(db.isEmpty());

    // Each of these alone makes it non-empty.
    const char* counted[] = {
        "INSERT INTO drafts (id, kind, payload, created_at, updated_at) VALUES ('d', 'quick_entry', '{}', 1, "
        "1)",
        "INSERT INTO audit_log (id, entity_kind, entity_id, operation, recorded_at) VALUES ('a', 'devices', "
        "'x', "
        "'insert', 1)",
        "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at) VALUES ('o', 'op', "
        "'create_device', "
        "'{}', 1)",
    };
    for (const char* insert : counted) {
        db.execute(insert);
        EXPECT_FALSE(db.isEmpty()) << insert;
        // Clearing the three tables after each insert lets the next statement be judged alone.
        db.execute("DELETE FROM drafts");
        db.execute("DELETE FROM audit_log");
        db.execute("DELETE FROM sync_outbox");
        EXPECT_TRUE(db.isEmpty());
    }
}

// A file that cannot be opened is refused with a clear message and left exactly as it was.
class RefusedFile : public ::testing::Test {
  protected:
    // Opens file_ and expects a DatabaseError whose text contains the fragment. The bytes are read
    // before the attempt and again at the end, so even a changed header field would show. FAIL()
    // returns from this function, which means the later checks run only after a refusal.
    void expectRefused(const std::string& expectedFragment) {
        const std::string before = test::readFileBytes(file_);
        AppDatabase db(file_);
        std::string first;
        try {
            db.open();
            FAIL() << "the file was accepted";
        } catch (const DatabaseError& error) {
            first = error.what();
            EXPECT_NE(first.find(expectedFragment), std::string::npos) << first;
        }
        // The failure is sticky: every later statement fails the same way.
        try {
            db.select("SELECT 1");
            FAIL() << "a later statement ran";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(first, error.what());
        }
        EXPECT_EQ(test::readFileBytes(file_), before);
    }

    test::TempDir dir_;
    // Its initializer uses dir_, so it has to stay declared after it.
    std::filesystem::path file_ = dir_ / "norvane.sqlite";
};

TEST_F(RefusedFile, TextFileAtTheDatabasePath) {
    test::writeFileBytes(file_, std::string("это не база данных\n") + std::string(4096, 'x'));
    expectRefused("не является базой данных");
}

TEST_F(RefusedFile, DatabaseWithAGarbledBody) {
    {
        test::DatabaseFixture fixture;
        fixture.close();
        std::string bytes = test::readFileBytes(fixture.file());
        // The first 100 bytes are the SQLite file header and stay intact, so the file still looks
        // like a database and the damage is met further in. The cast keeps the low byte: for i =
        // 100, 0xA5 ^ 700 is 0x219, which is stored as 0x19.
        for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = char(0xA5 ^ (i * 7));
        test::writeFileBytes(file_, bytes);
    }
    expectRefused("повреждён");
}

TEST_F(RefusedFile, AnotherProgramsDatabase) {
    {
        RawSqlite raw(file_);
        raw.exec(
            "CREATE TABLE contacts (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO contacts VALUES (1, "
            "'А');");
    }
    expectRefused("чужая таблица «contacts»");
}

TEST_F(RefusedFile, NegativeSchemaVersion) {
    {
        RawSqlite raw(file_);
        // The table name is one the program uses, so the refusal has to come from the negative
        // version and not from a foreign table.
        raw.exec("CREATE TABLE devices (id TEXT PRIMARY KEY); PRAGMA user_version = -3;");
    }
    expectRefused("не является базой данных программы");
}

TEST_F(RefusedFile, NewerSchemaVersion) {
    // Derived from the constant so that the test keeps working when the schema version grows; with
    // version 9 this gives 10.
    const std::string newer = std::to_string(AppDatabase::schemaVersion + 1);
    {
        RawSqlite raw(file_);
        raw.exec("CREATE TABLE devices (id TEXT PRIMARY KEY); PRAGMA user_version = " + newer + ";");
    }
    expectRefused("более новой версией программы");
    RawSqlite raw(file_);
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), newer);
}

TEST(AppDatabaseOpening, ReadOnlyFolderGivesAClearError) {
    test::TempDir dir;
    const auto folder = dir / "readonly";
    std::filesystem::create_directory(folder);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    const auto file = folder / "norvane.sqlite";
    // Root ignores folder permissions, so the attempt runs in a child that has given them up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because a process that has given up the root user may no
        // longer change its group. Exit code 3 means the rights could not be dropped, 1 that the
        // database opened, 2 that the message was a different one, and 0 is the expected refusal.
        // _exit skips the destructors and exit handlers inherited from the parent.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            AppDatabase db(file);
            db.open();
            ::_exit(1);
        } catch (const DatabaseError& error) {
            const std::string text = error.what();
            ::_exit(text.find("Не удалось открыть базу данных") != std::string::npos ? 0 : 2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace norvane
