/*
 * Upgrades whole database files from each older version to version 9 and checks the resulting
 * tables, the rows kept, the backup copy and the behaviour on failure. The usual path is to write
 * a legacy file, take a snapshot, open the file through AppDatabase, close it and compare a second
 * snapshot with the first. Today's schema is not spelled out here but read from a newly created
 * file that the tests share through fresh(). Later tests cover rows that today's rules refuse, the
 * naming and reuse of copies, a copy that cannot be written, and two processes opening one file
 * together.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "common/errors.h"
#include "data/app_database.h"
#include "legacy_database.h"
#include "support/file_size_limit.h"
#include "support/raw_sqlite.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using test::cell;
using test::integer;
using test::kNull;
using test::text;

const std::string kPump = "10000000-0000-4000-8000-000000000001";
const std::string kPowerUnit = "10000000-0000-4000-8000-000000000002";

// Tables whose columns, foreign keys and checks are compared with those of a new file. A table
// added to the schema has to be entered here, or the ladder does not compare its definition.
const char* const kTables[] = {
    "device_types",         "locations",         "devices",          "device_identifiers",
    "assembly_memberships", "device_events",     "drafts",           "sync_outbox",
    "held_changes",         "file_blobs",        "attachment_links", "projects",
    "project_device_links", "file_save_journal", "audit_log",        "integrity_issues",
    "app_settings"};

// Returns bare file names, sorted because directory order is unspecified. The name ending in
// ".v4.1.bak" comes before ".v4.bak", since '1' sorts before 'b'. Only the last suffix is looked
// at, so a file ending in ".bak.record" is not counted.
std::vector<fs::path> backupsIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".bak") found.push_back(entry.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Opening a path where no file exists yet creates one with today's schema. The connection ends
// with the constructor, while the directory lives as long as the object.
class FreshFile {
  public:
    FreshFile() {
        AppDatabase database(dir_ / "fresh.sqlite");
        database.open();
    }
    fs::path path() const { return dir_ / "fresh.sqlite"; }

  private:
    test::TempDir dir_;
};

// Built at the first call and then shared by the later tests of the process, so tests may read
// this file but must not change it.
const FreshFile& fresh() {
    static const FreshFile file;
    return file;
}

// What the columns that a version did not have yet must hold after the upgrade.
const std::map<std::string, std::string> kNewColumnValues = {
    {"devices.version", integer(1)},
    {"devices.server_version", kNull},
    {"device_events.details_json", kNull},
    {"device_events.actor_text", kNull},
    {"device_events.correction_of_event_id", kNull},
    {"assembly_memberships.install_event_id", kNull},
    {"assembly_memberships.remove_event_id", kNull},
    {"sync_outbox.entity_ids", text("[\"" + kPump + "\"]")},
    {"sync_outbox.attempts", integer(0)},
    {"sync_outbox.updated_at", kNull},
    {"sync_outbox.response", kNull},
    {"file_blobs.uploaded_at", kNull},
    {"projects.parent_id", kNull},
};

class UpgradeLadder : public testing::TestWithParam<int> {};

TEST_P(UpgradeLadder, BringsTheFileToTodaysTablesAndKeepsEveryRow) {
    const int version = GetParam();
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    test::writeLegacyDatabase(file, version);
    // Has to be taken before the opening, which changes the file in place.
    const test::DatabaseSnapshot before = test::snapshotOf(file);

    {
        AppDatabase database(file);
        ASSERT_NO_THROW(database.open());
        // SQLite keeps this setting per connection and not in the file, so it is asked of the very
        // connection that ran the upgrade.
        EXPECT_EQ(database.selectFirst("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    }

    const test::DatabaseSnapshot after = test::snapshotOf(file);
    EXPECT_EQ(after.userVersion, 9);
    for (const char* table : kTables) {
        // Comparing with a new file means that an old file and a new one must end up with the same
        // definition, whichever steps led there.
        EXPECT_EQ(test::tableInfo(file, table), test::tableInfo(fresh().path(), table)) << table;
        EXPECT_EQ(test::foreignKeys(file, table), test::foreignKeys(fresh().path(), table)) << table;
        EXPECT_EQ(test::checkClauses(file, table), test::checkClauses(fresh().path(), table)) << table;
    }
    // The six unique indexes exist only once the integrity rules have run.
    EXPECT_EQ(test::indexNames(file), test::indexNames(fresh().path()));

    // Old rows are looked up by key and each old column must hold its old value. Columns that
    // appear only after the upgrade are checked against kNewColumnValues.
    for (const auto& [table, rows] : before.rows) {
        const auto& upgraded = after.rows.at(table);
        EXPECT_EQ(upgraded.size(), rows.size()) << table;
        for (const auto& [key, values] : rows) {
            // Stops the test here, because at() on the next line would throw for an absent key.
            ASSERT_TRUE(upgraded.contains(key)) << table << " " << key;
            const auto& now = upgraded.at(key);
            for (const auto& [column, value] : values) {
                EXPECT_EQ(now.at(column), value) << table << "." << column << " of " << key;
            }
            for (const auto& [column, value] : now) {
                if (values.contains(column)) continue;
                const std::string name = table + "." + column;
                if (name == "devices.display_name_normalized") continue;  // checked below
                // A new column fails the test until its expected value is entered in
                // kNewColumnValues, so nobody can add one without deciding what old rows get.
                ASSERT_TRUE(kNewColumnValues.contains(name)) << "unexpected new column " << name;
                EXPECT_EQ(value, kNewColumnValues.at(name)) << name << " of " << key;
            }
        }
    }
    // Tables the old version did not have must arrive empty: the upgrade makes up no rows.
    for (const auto& [table, rows] : after.rows) {
        if (before.rows.contains(table)) continue;
        EXPECT_TRUE(rows.empty()) << table;
    }
    // Version 1 has no normalized name, so the upgrade derives it from the display name. The names
    // are Cyrillic on purpose: SQLite's built-in lower() folds ASCII letters only and would leave
    // "Н" as it is.
    if (version == 1) {
        EXPECT_EQ(cell(file, "devices", kPump, "display_name_normalized"), text("насос н-1"));
        EXPECT_EQ(cell(file, "devices", kPowerUnit, "display_name_normalized"), text("блок питания"));
    }

    // For version 3 this is norvane.sqlite.v3.bak. The copy must equal the snapshot from before
    // the opening, the stored version included.
    const fs::path backup = dir / ("norvane.sqlite.v" + std::to_string(version) + ".bak");
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(test::snapshotOf(backup), before);

    // The upgraded file opens as a current one: no second upgrade, no second copy.
    {
        AppDatabase again(file);
        EXPECT_NO_THROW(again.open());
    }
    EXPECT_EQ(backupsIn(dir.path()).size(), 1u);
}

// The end of Range is exclusive, so this runs versions 1 to 8. When the current version moves past
// 9, the end has to move with it, as do the literal 9s in the expectations.
INSTANTIATE_TEST_SUITE_P(StoredVersions, UpgradeLadder, testing::Range(1, 9),
                         [](const testing::TestParamInfo<int>& info) {
                             return "v" + std::to_string(info.param);
                         });

// The devices table of a version-5 file as an early build of that version made it: every column, none of
// the table's rules.
const std::string kDevicesWithoutRules = R"sql(
    CREATE TABLE devices_loose ("id" TEXT NOT NULL PRIMARY KEY, "device_type_id" TEXT NULL,
        "display_name" TEXT NOT NULL, "display_name_normalized" TEXT NOT NULL,
        "technical_status" TEXT NOT NULL DEFAULT 'unknown', "manufactured_year" INTEGER NULL,
        "manufactured_month" INTEGER NULL, "manufactured_day" INTEGER NULL,
        "manufactured_date_is_estimated" INTEGER NOT NULL DEFAULT 0, "current_location_id" TEXT NULL,
        "notes" TEXT NULL, "individual_restrictions" TEXT NULL, "legacy_setup_text" TEXT NULL,
        "legacy_state_text" TEXT NULL, "legacy_software_text" TEXT NULL, "legacy_history_text" TEXT NULL,
        "legacy_manufactured_text" TEXT NULL, "manufacturer_text" TEXT NULL, "archived_at" INTEGER NULL,
        "version" INTEGER NOT NULL DEFAULT 1);
    INSERT INTO devices_loose SELECT * FROM devices;
    DROP TABLE devices;
    ALTER TABLE devices_loose RENAME TO devices;
    CREATE INDEX ix_devices_name ON devices (display_name_normalized);
)sql";

TEST(UpgradeFromVersion5, GivesADevicesTableWithoutItsRulesTodaysTableAndKeepsItsRows) {
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    // The extra SQL copies the rows with SELECT *, which goes by position, so its column list has
    // to keep the order of the version 5 table.
    test::writeLegacyDatabase(file, 5, kDevicesWithoutRules);
    // Makes sure the replacement took place; with the rules still there the test would prove
    // nothing about adding them.
    ASSERT_TRUE(test::checkClauses(file, "devices").empty());
    const auto before = test::snapshotOf(file).rows.at("devices");
    {
        AppDatabase database(file);
        ASSERT_NO_THROW(database.open());
    }
    EXPECT_EQ(test::tableInfo(file, "devices"), test::tableInfo(fresh().path(), "devices"));
    EXPECT_EQ(test::checkClauses(file, "devices"), test::checkClauses(fresh().path(), "devices"));
    // SQLite drops a table's indexes together with the table, so a rebuild has to create them
    // again.
    EXPECT_EQ(test::indexNames(file), test::indexNames(fresh().path()));
    const auto after = test::snapshotOf(file).rows.at("devices");
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, values] : before) {
        for (const auto& [column, value] : values) EXPECT_EQ(after.at(key).at(column), value) << column;
        EXPECT_EQ(after.at(key).at("server_version"), kNull);
    }
}

// The fields table and id are what the error message must name, so that the user can find the
// offending row.
struct RefusedRowCase {
    const char* name;
    int version;
    std::string badRow;
    std::string table;
    std::string id;
};

void PrintTo(const RefusedRowCase& c, std::ostream* out) { *out << c.name; }

class RefusedRow : public testing::TestWithParam<RefusedRowCase> {};

TEST_P(RefusedRow, FailsTheOpeningAndLeavesTheFileAsItWas) {
    const RefusedRowCase& c = GetParam();
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    test::writeLegacyDatabase(file, c.version, c.badRow);
    const test::DatabaseSnapshot before = test::snapshotOf(file);

    std::string first;
    try {
        AppDatabase database(file);
        database.open();
        // Reached only when the opening did not throw. The failure is recorded and the test goes
        // on.
        ADD_FAILURE() << "the upgrade accepted the row";
    } catch (const DatabaseError& error) {
        first = error.what();
    }
    // The message is in Russian and names the table, the row's id in « » and the fact that the
    // file was left unchanged. These fragments are fixed here, so rewording the message means
    // changing the test.
    EXPECT_NE(first.find("таблицы " + c.table), std::string::npos) << first;
    EXPECT_NE(first.find("«" + c.id + "»"), std::string::npos) << first;
    EXPECT_NE(first.find("Файл оставлен без изменений"), std::string::npos) << first;
    EXPECT_EQ(test::snapshotOf(file), before);

    // A second start must fail with the same words. If it succeeded, second would stay empty and
    // the comparison with first would fail.
    std::string second;
    try {
        AppDatabase database(file);
        database.open();
    } catch (const DatabaseError& error) {
        second = error.what();
    }
    EXPECT_EQ(second, first);
    EXPECT_EQ(test::snapshotOf(file), before);

    // The second attempt finds the file as the first copied it and keeps that copy.
    const std::string stem = "norvane.sqlite.v" + std::to_string(c.version);
    // Comparing the whole list catches an extra copy as well as an absent one.
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<fs::path>{stem + ".bak"}));
    EXPECT_EQ(test::snapshotOf(dir / (stem + ".bak")), before);
}

const std::string kBadDevice = "10000000-0000-4000-8000-0000000000bb";

// Each row is accepted by a file of its own version and refused by today's rules: 30 February
// 2021, a blank code, a name of three spaces, a status that is not among the mapped ones. In the
// version 5 date case kDevicesWithoutRules must come first, since the insert relies on the table
// having lost its checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRow,
    testing::Values(
        RefusedRowCase{"ImpossibleDate", 1,
                       "INSERT INTO devices (id, display_name, manufactured_year, manufactured_month, "
                       "manufactured_day) VALUES ('" +
                           kBadDevice + "', 'Щит', 2021, 2, 30);",
                       "devices", kBadDevice},
        RefusedRowCase{
            "BlankCode", 2,
            "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
            "('20000000-0000-4000-8000-0000000000bb', '" +
                kPump + "', '  ', '');",
            "device_identifiers", "20000000-0000-4000-8000-0000000000bb"},
        RefusedRowCase{"BlankName", 4,
                       "INSERT INTO devices (id, display_name) VALUES ('" + kBadDevice + "', '   ');",
                       "devices", kBadDevice},
        RefusedRowCase{"ImpossibleDateInAVersion5TableWithoutRules", 5,
                       kDevicesWithoutRules +
                           "INSERT INTO devices (id, display_name, display_name_normalized, "
                           "manufactured_year, manufactured_month, manufactured_day) VALUES ('" +
                           kBadDevice + "', 'Щит', 'щит', 2021, 2, 30);",
                       "devices", kBadDevice},
        RefusedRowCase{"UnknownStatus", 5,
                       "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status) VALUES "
                       "('60000000-0000-4000-8000-0000000000bb', 'op', 'create_device', '{}', 1600000000, "
                       "'archived');",
                       "sync_outbox", "60000000-0000-4000-8000-0000000000bb"}),
    [](const testing::TestParamInfo<RefusedRowCase>& info) { return std::string(info.param.name); });

TEST(UpgradeBackup, TakesTheNextFreeNameAndLeavesOlderCopiesAlone) {
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    test::writeLegacyDatabase(file, 7);
    // With the plain name and number 1 taken, the next copy has to be called
    // norvane.sqlite.v7.2.bak. The text inside the two files shows afterwards whether either was
    // overwritten.
    for (const char* taken : {"norvane.sqlite.v7.bak", "norvane.sqlite.v7.1.bak"}) {
        std::ofstream(dir / taken) << "older copy";
    }
    AppDatabase database(file);
    ASSERT_NO_THROW(database.open());
    EXPECT_EQ(test::snapshotOf(dir / "norvane.sqlite.v7.2.bak").userVersion, 7);
    for (const char* taken : {"norvane.sqlite.v7.bak", "norvane.sqlite.v7.1.bak"}) {
        std::ifstream in(dir / taken);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "older copy") << taken;
    }
}

// An opening whose upgrade fails, as at a start of the program.
void openAndFail(const fs::path& file) {
    AppDatabase database(file);
    EXPECT_THROW(database.open(), DatabaseError);
}

TEST(UpgradeBackup, RepeatedFailingStartsKeepOneCopyUntilTheFileChanges) {
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    // The blank name makes every opening of this file fail, so it stays at version 4 and each
    // start is again a first attempt.
    test::writeLegacyDatabase(file, 4,
                              "INSERT INTO devices (id, display_name) VALUES ('" + kBadDevice + "', '   ');");
    const std::string stem = "norvane.sqlite.v4";
    for (int start = 0; start < 3; ++start) openAndFail(file);
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<fs::path>{stem + ".bak"}));

    // Changed between starts: the copy of the earlier state stays and the new state gets one of its own.
    {
        // Writes through plain SQLite, because AppDatabase would try the upgrade first. The
        // temporary object is gone at the end of the statement, so the file is closed before the
        // snapshot.
        test::RawSqlite(file).exec(
            "INSERT INTO locations (id, name) VALUES ('b0000000-0000-4000-8000-0000000000cc', 'Склад')");
    }
    const test::DatabaseSnapshot changed = test::snapshotOf(file);
    openAndFail(file);
    openAndFail(file);
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<fs::path>{stem + ".1.bak", stem + ".bak"}));
    EXPECT_EQ(test::snapshotOf(dir / (stem + ".1.bak")), changed);
    // The first copy must still hold the state without the added location; overwriting it would
    // lose the only record of that state.
    EXPECT_NE(test::snapshotOf(dir / (stem + ".bak")), changed);

    // A copy that is gone is not relied on: the next start makes it again.
    fs::remove(dir / (stem + ".1.bak"));
    // The copy that remains holds the earlier state and does not count for the present one. The
    // name with number 1 is free again, so the new copy takes it.
    openAndFail(file);
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<fs::path>{stem + ".1.bak", stem + ".bak"}));
    EXPECT_EQ(test::snapshotOf(dir / (stem + ".1.bak")), changed);
}

TEST(UpgradeBackup, ACopyThatCannotBeWrittenFailsTheOpeningInRussianAndLeavesTheFile) {
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    test::writeLegacyDatabase(file, 5);
    // Bytes and not a snapshot, so even a change that leaves the rows alike would be noticed.
    const std::string before = test::readFileBytes(file);
    std::optional<DatabaseError> failure;
    {
        // The copy grows past the limit at once, as on a full disk; the database file itself is not written.
        test::FileSizeLimit limit(8192);
        // Declared after the limit and therefore destroyed before it, so closing the database
        // still happens under the limit. The checks come after the block.
        AppDatabase database(file);
        try {
            database.open();
        } catch (const DatabaseError& error) {
            failure = error;
        }
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->message().starts_with("Не удалось сохранить копию базы данных «" + file.string() +
                                               "» в «" + (dir / "norvane.sqlite.v5.bak").string() +
                                               "» перед её обновлением: "))
        << failure->message();
    EXPECT_TRUE(failure->message().ends_with(". Файл оставлен без изменений.")) << failure->message();
    // Which of the two faults is reported depends on how the failed write surfaces, so both are
    // accepted.
    EXPECT_TRUE(failure->fault() == DatabaseFault::full || failure->fault() == DatabaseFault::io)
        << failure->message();
    // The technical detail is kept apart from the text for the user. An empty detail would fail
    // here too, because find() of an empty string gives 0 and not npos.
    EXPECT_EQ(failure->message().find(failure->detail()), std::string::npos) << failure->detail();
    // Neither a half-written copy nor its .record file may be left behind, or a later start could
    // take the name for a finished copy.
    EXPECT_TRUE(backupsIn(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir / "norvane.sqlite.v5.bak.record"));
    EXPECT_EQ(test::readFileBytes(file), before);
}

// Two starts of the program open one old file at the same moment: one upgrades it, the other finds it
// upgraded once it gets the write lock, and both open it.
TEST(UpgradeConcurrency, TwoProcessesOpeningOneOldFileBothOpenIt) {
    test::TempDir dir;
    const fs::path file = dir / "norvane.sqlite";
    test::writeLegacyDatabase(file, 5);

    // A third process holds the write lock until both have read the old version. It is a process of its own:
    // SQLite's lock state must not be inherited through fork by the processes that open the file.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        char byte = 0;
        test::RawSqlite raw(file);
        // BEGIN IMMEDIATE takes the write lock at once and not at the first write, so the byte
        // sent next truly means that the lock is held. Other connections can still read.
        raw.exec("BEGIN IMMEDIATE");
        // Status 3 marks a broken handshake. The children leave through _exit, which skips
        // destructors; a normal return would run on into the rest of the test and remove the
        // directory that the parent still uses.
        if (::write(ready[1], "x", 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(3);
        raw.exec("ROLLBACK");
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the lock is held, so no opener is started before that.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // Each opener says when it begins to open; the lock is let go only once both have begun.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    std::vector<pid_t> openers;
    for (int n = 0; n < 2; ++n) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int result = 0;
            if (::write(started[1], "x", 1) != 1) ::_exit(4);
            try {
                AppDatabase database(file);
                database.open();
            } catch (const std::exception& error) {
                // An exception cannot cross the process boundary, so its text goes into a file of
                // the opener's own and the exit status 1 reports the failure.
                std::ofstream(dir / ("opener-" + std::to_string(n) + ".txt")) << error.what();
                result = 1;
            }
            ::_exit(result);
        }
        openers.push_back(child);
    }
    // Takes one byte per opener, in whichever order they arrive.
    for (int n = 0; n < 2; ++n) ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ASSERT_EQ(::write(release[1], "x", 1), 1);

    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (size_t n = 0; n < openers.size(); ++n) {
        ::waitpid(openers[n], &status, 0);
        // An opener that succeeded wrote no file; the stream then fails to open and the text stays
        // empty.
        std::ifstream message(dir / ("opener-" + std::to_string(n) + ".txt"));
        std::string text;
        std::getline(message, text);
        // WEXITSTATUS has a meaning only for a process that exited normally, so a child ended by a
        // signal stops the test here.
        ASSERT_TRUE(WIFEXITED(status)) << n;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << n << ": " << text;
    }
    for (int fd : {ready[0], ready[1], release[0], release[1], started[0], started[1]}) ::close(fd);
    EXPECT_EQ(test::snapshotOf(file).userVersion, 9);
    // Two openers must still leave a single copy: the one that gets the lock second finds version
    // 9 and has nothing to upgrade.
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<fs::path>{"norvane.sqlite.v5.bak"}));
}

}  // namespace
}  // namespace norvane
