/*
 * Feeds export texts to loadExport and checks what reaches the database, what the result reports
 * and which error a bad file raises. Most tests go through load(), which writes the text to disk
 * and reads it back before parsing. Loading needs a database without records or local work, so
 * tests that load successfully more than once take a fresh database for each case. A load is all
 * or nothing: after each failure the tests look for rows left behind. The last test runs two loads
 * at the same time on one database.
 */
#include "data/export_loader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "data/app_database.h"
#include "support/database_fixture.h"
#include "support/fixed_clock.h"

namespace norvane {
namespace {

using Counts = std::vector<std::pair<std::string, std::int64_t>>;

// A small export as the server writes it, including parts the loader ignores.
const char* const sampleExport = R"({
  "format": "norvane-export",
  "format_version": 1,
  "cursor": 4711,
  "exported_by": "server",
  "tables": {
    "device_types": [{"id": "t1", "name": "Насос", "design_number": "АБВГ.01"}],
    "locations": [
      {"id": "l3", "name": "Стенд", "parent_location_id": "l2"},
      {"id": "l2", "name": "Цех", "parent_location_id": "l1"},
      {"id": "l9", "name": "Чужой склад", "parent_location_id": "unknown"},
      {"id": "l1", "name": "Завод"}
    ],
    "devices": [
      {"id": "d1", "display_name": "Насос  Главный", "device_type_id": "t1", "current_location_id": "l3",
       "version": 5, "technical_status": "serviceable"},
      {"id": "d2", "display_name": "Модуль", "manufactured_year": 2019.0}
    ],
    "device_identifiers": [
      {"id": "i1", "device_id": "d1", "code_original": " nv-001 ", "is_primary": true,
       "valid_from": "2024-01-10T08:00:00Z"}
    ],
    "device_events": [
      {"id": "e1", "device_id": "d1", "event_type": "repair", "recorded_at": "2024-02-01T09:30:00Z",
       "occurred_at": "2024-01-31T00:00:00Z", "occurred_date_precision": "day", "status": "confirmed",
       "details_json": {"parts": ["фильтр"], "hours": 3}},
      {"id": "e2", "device_id": "d2", "event_type": "note", "details_json": ""}
    ],
    "assembly_memberships": [
      {"id": "m1", "parent_device_id": "d1", "child_device_id": "d2", "slot_label": "A1",
       "installed_at": "2024-01-15T00:00:00Z", "installed_date_precision": "day"}
    ],
    "file_blobs": [{"id": "b1", "sha256": "00", "size_bytes": 1}],
    "attachment_links": [{"id": "a1", "blob_id": "b1", "device_id": "d1"}],
    "projects": [{"id": "p1", "name": "Проект"}],
    "project_device_links": [{"id": "pl1", "project_id": "p1", "device_id": "d1"}]
  }
})";

// The result lists all six tables even when nothing was loaded, in a fixed order that the
// comparison also checks. Referenced tables come before those that point at them, such as devices
// before device_identifiers.
const Counts emptyCounts = {{"device_types", 0},       {"locations", 0},     {"devices", 0},
                            {"device_identifiers", 0}, {"device_events", 0}, {"assembly_memberships", 0}};

// The database reference points into the fixture, so the fixture has to be declared first.
class ExportLoaderTest : public ::testing::Test {
  protected:
    test::DatabaseFixture fixture;
    AppDatabase& db = fixture.db();
    test::FixedClock clock;

    // The file as the local-database screen gets it: written to disk and read back as text.
    std::string exportFile(const std::string& content) {
        const auto path = fixture.dir() / "export.json";
        // The temporary stream is closed at the end of this statement, so the content is fully
        // written before the next line opens the file. Binary mode on both sides keeps line ends
        // and UTF-8 bytes as they are.
        std::ofstream(path, std::ios::binary) << content;
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    LoadResult load(const std::string& content) { return loadExport(db, exportFile(content), clock.clock()); }

    // Sums the six tables a load may fill; 0 after a failure means that rows written before the
    // bad one were undone as well.
    std::int64_t rowsOfSixTables() {
        return db.deviceTypes().countWhere() + db.locations().countWhere() + db.devices().countWhere() +
               db.deviceIdentifiers().countWhere() + db.deviceEvents().countWhere() +
               db.assemblyMemberships().countWhere();
    }
};

// Many rows of the sample leave out optional fields on purpose, so this test also pins the
// defaults the loader fills in.
TEST_F(ExportLoaderTest, LoadsTheSixTablesInOrderAndNothingElse) {
    const LoadResult result = load(sampleExport);

    const Counts expected = {{"device_types", 1},       {"locations", 3},     {"devices", 2},
                             {"device_identifiers", 1}, {"device_events", 2}, {"assembly_memberships", 1}};
    EXPECT_EQ(result.counts, expected);
    // 1 type + 3 locations + 2 devices + 1 identifier + 2 events + 1 membership = 10; the location
    // l9 is not counted.
    EXPECT_EQ(result.total(), 10);

    EXPECT_EQ(db.locations().countWhere(), 3);
    // The parent of l9 is not in the file, so the row is left out instead of failing the load. The
    // other three are listed child first (l3, l2, l1) and still arrive with their parents set.
    EXPECT_FALSE(db.locations().selectOne("id = ?", params("l9")));
    EXPECT_EQ(db.locations().selectOne("id = ?", params("l3"))->parentLocationId, "l2");

    const auto d1 = db.devices().selectOne("id = ?", params("d1"));
    ASSERT_TRUE(d1);
    // The normalized name is in lower case with the double space reduced to one.
    EXPECT_EQ(d1->displayNameNormalized, "насос главный");
    EXPECT_EQ(d1->version, 5);
    // The version in the file is stored twice: as the row's own version and as the version known
    // from the server. The device d2 has none in the file, so it starts at version 1 with no
    // server version.
    EXPECT_EQ(d1->serverVersion, 5);
    const auto d2 = db.devices().selectOne("id = ?", params("d2"));
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->version, 1);
    EXPECT_EQ(d2->serverVersion, std::nullopt);
    // The file has 2019.0: a number with a zero fraction is accepted as a whole number.
    EXPECT_EQ(d2->manufacturedYear, 2019);
    EXPECT_EQ(d2->technicalStatus, "unknown");

    const auto code = db.deviceIdentifiers().selectOne("id = ?", params("i1"));
    ASSERT_TRUE(code);
    // Codes are trimmed and put in upper case: " nv-001 " becomes "NV-001".
    EXPECT_EQ(code->codeNormalized, "NV-001");
    EXPECT_EQ(code->namespace_, "internal");
    EXPECT_EQ(code->validFrom, makeUtcInstant(2024, 1, 10, 8));

    const auto e1 = db.deviceEvents().selectOne("id = ?", params("e1"));
    ASSERT_TRUE(e1);
    // The object is stored as compact JSON text with its keys in file order, "parts" before
    // "hours".
    EXPECT_EQ(e1->detailsJson, R"({"parts":["фильтр"],"hours":3})");
    EXPECT_EQ(e1->recordedAt, makeUtcInstant(2024, 2, 1, 9, 30));
    const auto e2 = db.deviceEvents().selectOne("id = ?", params("e2"));
    ASSERT_TRUE(e2);
    // An empty text for the details means no details, not an empty JSON value.
    EXPECT_EQ(e2->detailsJson, std::nullopt);
    // An event without recorded_at gets the time of the load, cut to whole seconds, and one
    // without a status becomes a draft.
    EXPECT_EQ(e2->recordedAt, wholeSeconds(clock.now()));
    EXPECT_EQ(e2->status, "draft");

    const auto m1 = db.assemblyMemberships().selectOne("id = ?", params("m1"));
    ASSERT_TRUE(m1);
    // The file gives neither flag: a membership counts as verified and not removed unless it says
    // otherwise.
    EXPECT_TRUE(m1->isVerified);
    EXPECT_FALSE(m1->isRemoved);

    // Not local changes: no audit, no outbox, no settings; the other server tables stay empty.
    EXPECT_EQ(db.auditLog().countWhere(), 0);
    // An outbox row here would send the server's own data back to it as if it had been changed on
    // this device.
    EXPECT_EQ(db.syncOutbox().countWhere(), 0);
    EXPECT_EQ(db.appSettings().countWhere(), 0);
    EXPECT_EQ(db.fileBlobs().countWhere(), 0);
    EXPECT_EQ(db.attachmentLinks().countWhere(), 0);
    EXPECT_EQ(db.projects().countWhere(), 0);
    EXPECT_EQ(db.projectDeviceLinks().countWhere(), 0);
    // And the user is told so.
    EXPECT_EQ(
        result.notLoaded,
        (Counts{{"file_blobs", 1}, {"attachment_links", 1}, {"projects", 1}, {"project_device_links", 1}}));
    EXPECT_EQ(result.summary(),
              "Загружено записей: 10. Не загружены: «Файлы» (1), «Привязки файлов» (1), «Проекты» (1), "
              "«Оборудование в проектах» (1)");
}

// Empty and null lists are left out of the message, since nothing of theirs was lost.
TEST_F(ExportLoaderTest, TheSummaryNamesOnlyListsThatHeldRows) {
    struct Case {
        const char* name;
        std::string file;
        std::string summary;
    };
    const std::string head = R"({"format":"norvane-export","format_version":1,"tables":)";
    // In the last case the known list is named with its count, while the unknown ones are added
    // up: 3 rows of future_rows and 1 of more make "прочие данные (4)". Their rows are not
    // inspected, as the plain numbers show.
    const Case cases[] = {
        {"only the six tables", head + R"({"device_types":[{"id":"t1","name":"Насос"}]}})",
         "Загружено записей: 1"},
        {"empty and null lists of the others",
         head + R"({"device_types":[{"id":"t1","name":"Насос"}],"projects":[],"file_blobs":null}})",
         "Загружено записей: 1"},
        {"lists the application does not know",
         head + R"({"projects":[{"id":"p1","name":"П"},{"id":"p2","name":"Р"}],"future_rows":[1,2,3],)"
                R"("more":[{}]}})",
         "Загружено записей: 0. Не загружены: «Проекты» (2), прочие данные (4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A database of its own for each case, because the first successful load would make the
        // next one be refused.
        test::DatabaseFixture own;
        EXPECT_EQ(loadExport(own.db(), c.file, clock.clock()).summary(), c.summary);
    }
}

TEST_F(ExportLoaderTest, MissingTablesAndListsLoadNothing) {
    // No tables, null tables and a null list all mean nothing to load. The third file also shows
    // that version 1.0 is taken as 1.
    const char* const files[] = {
        R"({"format":"norvane-export","format_version":1})",
        R"({"format":"norvane-export","format_version":1,"tables":null})",
        R"({"format":"norvane-export","format_version":1.0,"tables":{"devices":null,"locations":[]}})",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        // These loads add no rows, so the shared database stays empty and can take the next file.
        const LoadResult result = load(file);
        EXPECT_EQ(result.counts, emptyCounts);
        EXPECT_EQ(result.total(), 0);
    }
    EXPECT_EQ(LoadResult{}.total(), 0);
}

// The format name is checked first, then the version, then the database. Each refusal is a
// LoadRefused whose message is shown to the user, so the texts are compared in full.
TEST_F(ExportLoaderTest, RefusesOtherFilesBeforeLookingAtTheDatabase) {
    struct Case {
        const char* file;
        std::string message;
    };
    const std::string notOurs = "Файл не похож на выгрузку Norvane";
    // An array around a good object and a bare text are refused like a file with a wrong format
    // name. A bad version is quoted as its JSON text: 1.5 stays 1.5, and a missing version reads
    // as null.
    const Case cases[] = {
        {R"({"format":"other-export","format_version":1})", notOurs},
        {R"({"format_version":1,"tables":{}})", notOurs},
        {R"({"format":null,"format_version":1})", notOurs},
        {R"([{"format":"norvane-export","format_version":1}])", notOurs},
        {R"("norvane-export")", notOurs},
        {R"({"format":"norvane-export","format_version":2})",
         "Версия формата выгрузки 2 не поддерживается (ожидается 1)"},
        {R"({"format":"norvane-export"})", "Версия формата выгрузки null не поддерживается (ожидается 1)"},
        {R"({"format":"norvane-export","format_version":null})",
         "Версия формата выгрузки null не поддерживается (ожидается 1)"},
        {R"({"format":"norvane-export","format_version":1.5})",
         "Версия формата выгрузки 1.5 не поддерживается (ожидается 1)"},
    };
    // The second pass repeats the cases with a row in the database. Each message must stay the
    // same; the one about a non-empty database would mean that the file was looked at too late.
    for (const bool databaseHoldsData : {false, true}) {
        if (databaseHoldsData) db.deviceTypes().insert(DeviceTypesCompanion::insert("own", "Своё"));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (databaseHoldsData ? " (database holds data)" : ""));
            try {
                load(c.file);
                // Reached only when no exception came. An exception of another type is not caught
                // here and fails the test by itself.
                ADD_FAILURE() << "loaded";
            } catch (const LoadRefused& e) {
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
    // The one row is "own" from the second pass, so no refused file added or removed a type.
    EXPECT_EQ(db.deviceTypes().countWhere(), 1);
}

// Unreadable text raises ValueFormatError, unlike readable JSON that is not a supported export,
// which raises LoadRefused.
TEST_F(ExportLoaderTest, TextThatIsNotJsonFailsWithoutARefusalSayingWhatIsWrong) {
    const std::string sample = sampleExport;
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string cutOff = "Файл выгрузки оборван: он записан или скачан не до конца";
    // Text that stops too early is told apart from text that is wrong: dropping the last two bytes
    // removes the final line break and closing brace and counts as cut off, while an extra comma
    // after the end counts as damaged. The 200 nested arrays are valid JSON, so it is their depth
    // that is refused, before the format is looked at.
    const Case cases[] = {
        {"", "Файл выгрузки пуст"},
        {" \r\n", "Файл выгрузки пуст"},
        {"{\"format\":", cutOff},
        {sample.substr(0, sample.size() / 2), cutOff},
        {sample.substr(0, sample.size() - 2), cutOff},
        {sample + ",", "Файл выгрузки не читается: его текст повреждён"},
        {"<html>Ошибка 502</html>", "Файл выгрузки не читается: его текст повреждён"},
        {std::string(200, '[') + std::string(200, ']'),
         "Файл выгрузки не читается: данные в нём вложены слишком глубоко"},
    };
    for (const Case& c : cases) {
        // Only the start of the text goes into the trace, as some cases hold half the sample or
        // more.
        SCOPED_TRACE(c.text.substr(0, 40));
        try {
            load(c.text);
            ADD_FAILURE() << "loaded";
        } catch (const ValueFormatError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // None of the texts left a record behind.
    EXPECT_TRUE(db.isEmpty());
}

TEST_F(ExportLoaderTest, OnlyRecordsAndLocalWorkMakeTheDatabaseNotEmpty) {
    struct Case {
        const char* name;
        const char* sql;
        bool refused;
    };
    // Drafts, audit records and outbox rows are work that a load would mix with foreign history,
    // so they block it just as a location does. Settings, held changes, save journal rows and
    // integrity issues do not.
    const Case cases[] = {
        {"draft",
         "INSERT INTO drafts (id, kind, payload, created_at, updated_at) VALUES ('x', 'quick_entry', "
         "'{}', 0, 0)",
         true},
        {"audit record",
         "INSERT INTO audit_log (id, entity_kind, entity_id, operation, recorded_at) VALUES "
         "('x', 'devices', 'd', 'create', 0)",
         true},
        {"outbox row",
         "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at) VALUES ('x', 'o', "
         "'device_create', '{}', 0)",
         true},
        {"location", "INSERT INTO locations (id, name) VALUES ('x', 'Склад')", true},
        {"setting", "INSERT INTO app_settings (key, value) VALUES ('actor', 'Иванов')", false},
        {"held change",
         "INSERT INTO held_changes (kind, entity_id, row, cursor, reason) VALUES ('devices', 'd', "
         "'{}', 3, 'r')",
         false},
        {"save journal row",
         "INSERT INTO file_save_journal (id, state, temp_path, created_at, updated_at) VALUES "
         "('x', 'started', '/tmp/x', 0, 0)",
         false},
        {"integrity issue",
         "INSERT INTO integrity_issues (id, rule, subject_key, details, detected_at) VALUES "
         "('x', 'r', 'k', '{}', 0)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own database so that the single row inserted below is the sole
        // reason for a refusal.
        test::DatabaseFixture own;
        own.db().execute(c.sql);
        if (c.refused) {
            try {
                loadExport(own.db(), sampleExport, clock.clock());
                ADD_FAILURE() << "loaded";
            } catch (const LoadRefused& e) {
                EXPECT_EQ(
                    e.message(),
                    "Локальная база не пуста. Загрузка поверх существующих данных слила бы две истории в "
                    "одну");
            }
            // The sample holds two devices, so 0 shows that the refusal came before any of them
            // was written.
            EXPECT_EQ(own.db().devices().countWhere(), 0);
        } else {
            // All 10 rows load beside the row that does not count as data.
            EXPECT_EQ(loadExport(own.db(), sampleExport, clock.clock()).total(), 10);
        }
    }
}

// The sample with one part replaced: a JSON pointer into it and the value put there.
std::string sampleWith(const std::string& pointer, const Json& value) {
    Json file = Json::parse(sampleExport);
    // Indexing with a JSON pointer replaces the value there or adds a missing member, and "-" as
    // the last step appends to the list, as the case with membership m2 does.
    file[Json::json_pointer(pointer)] = value;
    return file.dump();
}

TEST_F(ExportLoaderTest, OneBadPartAnywhereLoadsNothing) {
    // Tells at which level a bad part is caught: a value of the wrong JSON type, a text in the
    // wrong form, or a row the database itself rejects.
    enum class Failure { Type, Format, Database };
    struct Case {
        const char* name;
        std::string file;
        Failure failure;
    };
    // The bad parts are spread over the tables. The membership cases matter most: memberships load
    // last, so the rows of the other five tables are already written when they fail and must be
    // rolled back.
    const Case cases[] = {
        {"tables not an object", sampleWith("/tables", Json::array()), Failure::Type},
        {"a list that is an object", sampleWith("/tables/devices", Json::object()), Failure::Type},
        {"a row that is a number", sampleWith("/tables/device_events/1", 7), Failure::Type},
        {"a location that is a text", sampleWith("/tables/locations/0", "l3"), Failure::Type},
        {"an event without an id", sampleWith("/tables/device_events/1/id", nullptr), Failure::Type},
        {"a membership flag as text", sampleWith("/tables/assembly_memberships/0/is_verified", "yes"),
         Failure::Type},
        {"a time that is not ISO-8601", sampleWith("/tables/device_events/0/occurred_at", "31.01.2024"),
         Failure::Format},
        {"a duplicate device id", sampleWith("/tables/devices/1/id", "d1"), Failure::Database},
        {"an empty display name", sampleWith("/tables/devices/1/display_name", "  "), Failure::Database},
        {"a device without a name", sampleWith("/tables/devices/1", Json{{"id", "d2"}}), Failure::Database},
        {"an identifier of a device not in the file",
         sampleWith("/tables/device_identifiers/0/device_id", "d7"), Failure::Database},
        {"the last membership breaks a check",
         sampleWith("/tables/assembly_memberships/0/child_device_id", "d1"), Failure::Database},
        {"a membership of a device not in the file",
         sampleWith("/tables/assembly_memberships/-",
                    Json{{"id", "m2"}, {"parent_device_id", "d1"}, {"child_device_id", "d9"}}),
         Failure::Database},
    };
    // All cases share one database. If a failed load left a record, the next would end in
    // LoadRefused, which is not caught below and would fail the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load(c.file);
            ADD_FAILURE() << "loaded";
        } catch (const ValueTypeError& e) {
            EXPECT_EQ(c.failure, Failure::Type) << e.what();
        } catch (const ValueFormatError& e) {
            EXPECT_EQ(c.failure, Failure::Format) << e.what();
        } catch (const DatabaseError& e) {
            EXPECT_EQ(c.failure, Failure::Database) << e.what();
        }
        // Checked by counting as well as through isEmpty(), the same question that decides whether
        // a load may start.
        EXPECT_EQ(rowsOfSixTables(), 0);
        EXPECT_TRUE(db.isEmpty());
    }
    // The database is still usable for a good file afterwards.
    EXPECT_EQ(load(sampleExport).total(), 10);
}

// Checking for an empty database and writing the rows must be one unit; otherwise both loads could
// find it empty and mix their rows.
TEST_F(ExportLoaderTest, TwoLoadsAtOnceNeverMergeTwoFiles) {
    const std::string other = R"({"format":"norvane-export","format_version":1,
        "tables":{"device_types":[{"id":"t-other","name":"Другой"}]}})";
    // Both loads use the same AppDatabase object from two threads, and either may win.
    auto first = std::async(std::launch::async, [&] { return loadExport(db, sampleExport, clock.clock()); });
    auto second = std::async(std::launch::async, [&] { return loadExport(db, other, clock.clock()); });
    int loaded = 0;
    int refused = 0;
    for (auto* future : {&first, &second}) {
        try {
            // get() rethrows what the load threw. A refusal is counted; any other error leaves the
            // loop and fails the test.
            future->get();
            ++loaded;
        } catch (const LoadRefused&) {
            ++refused;
        }
    }
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(refused, 1);
    const std::int64_t types = db.deviceTypes().countWhere();
    const bool otherLoaded = db.deviceTypes().selectOne("id = ?", params("t-other")).has_value();
    // Each file holds exactly one device type, so 2 would mean that both were loaded.
    EXPECT_EQ(types, 1);
    // The devices must match the winner: the small file has none, the sample has two.
    EXPECT_EQ(db.devices().countWhere(), otherLoaded ? 0 : 2);
}

}  // namespace
}  // namespace norvane
