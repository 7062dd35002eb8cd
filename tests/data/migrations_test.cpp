#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "common/errors.h"
#include "data/app_database.h"
#include "legacy_database.h"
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

const char* const kTables[] = {"device_types",     "locations",          "devices",         "device_identifiers",
                               "assembly_memberships", "device_events",  "drafts",          "sync_outbox",
                               "held_changes",     "file_blobs",         "attachment_links", "projects",
                               "project_device_links", "file_save_journal", "audit_log",    "integrity_issues",
                               "app_settings"};

std::vector<fs::path> backupsIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".bak") found.push_back(entry.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
}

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
    const test::DatabaseSnapshot before = test::snapshotOf(file);

    {
        AppDatabase database(file);
        ASSERT_NO_THROW(database.open());
        EXPECT_EQ(database.selectFirst("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    }

    const test::DatabaseSnapshot after = test::snapshotOf(file);
    EXPECT_EQ(after.userVersion, 9);
    for (const char* table : kTables) {
        EXPECT_EQ(test::tableInfo(file, table), test::tableInfo(fresh().path(), table)) << table;
        EXPECT_EQ(test::foreignKeys(file, table), test::foreignKeys(fresh().path(), table)) << table;
    }
    // The six unique indexes exist only once the integrity rules have run.
    EXPECT_EQ(test::indexNames(file), test::indexNames(fresh().path()));

    for (const auto& [table, rows] : before.rows) {
        const auto& upgraded = after.rows.at(table);
        EXPECT_EQ(upgraded.size(), rows.size()) << table;
        for (const auto& [key, values] : rows) {
            ASSERT_TRUE(upgraded.contains(key)) << table << " " << key;
            const auto& now = upgraded.at(key);
            for (const auto& [column, value] : values) {
                EXPECT_EQ(now.at(column), value) << table << "." << column << " of " << key;
            }
            for (const auto& [column, value] : now) {
                if (values.contains(column)) continue;
                const std::string name = table + "." + column;
                if (name == "devices.display_name_normalized") continue;  // checked below
                ASSERT_TRUE(kNewColumnValues.contains(name)) << "unexpected new column " << name;
                EXPECT_EQ(value, kNewColumnValues.at(name)) << name << " of " << key;
            }
        }
    }
    for (const auto& [table, rows] : after.rows) {
        if (before.rows.contains(table)) continue;
        EXPECT_TRUE(rows.empty()) << table;
    }
    if (version == 1) {
        EXPECT_EQ(cell(file, "devices", kPump, "display_name_normalized"), text("насос н-1"));
        EXPECT_EQ(cell(file, "devices", kPowerUnit, "display_name_normalized"), text("блок питания"));
    }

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

INSTANTIATE_TEST_SUITE_P(StoredVersions, UpgradeLadder, testing::Range(1, 9),
                         [](const testing::TestParamInfo<int>& info) { return "v" + std::to_string(info.param); });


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
        ADD_FAILURE() << "the upgrade accepted the row";
    } catch (const DatabaseError& error) {
        first = error.what();
    }
    EXPECT_NE(first.find("таблицы " + c.table), std::string::npos) << first;
    EXPECT_NE(first.find("«" + c.id + "»"), std::string::npos) << first;
    EXPECT_NE(first.find("Файл оставлен без изменений"), std::string::npos) << first;
    EXPECT_EQ(test::snapshotOf(file), before);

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
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<fs::path>{stem + ".bak"}));
    EXPECT_EQ(test::snapshotOf(dir / (stem + ".bak")), before);
}

const std::string kBadDevice = "10000000-0000-4000-8000-0000000000bb";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRow,
    testing::Values(
        RefusedRowCase{"ImpossibleDate", 1,
                       "INSERT INTO devices (id, display_name, manufactured_year, manufactured_month, "
                       "manufactured_day) VALUES ('" + kBadDevice + "', 'Щит', 2021, 2, 30);",
                       "devices", kBadDevice},
        RefusedRowCase{"BlankCode", 2,
                       "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
                       "('20000000-0000-4000-8000-0000000000bb', '" + kPump + "', '  ', '');",
                       "device_identifiers", "20000000-0000-4000-8000-0000000000bb"},
        RefusedRowCase{"BlankName", 4,
                       "INSERT INTO devices (id, display_name) VALUES ('" + kBadDevice + "', '   ');", "devices",
                       kBadDevice},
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

}  // namespace
}  // namespace norvane
