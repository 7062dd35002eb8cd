/*
 * Checks how a row received as JSON becomes a database row: the converters for single tables
 * first, then the rules for single values, and last upsertServerRow, which picks the table by name
 * and inserts or replaces by id. A bad value is refused in two stages: conversion throws on a
 * wrong type or format, and the table's own constraints catch the rest as DatabaseError. Rows must
 * arrive with the rows they refer to already stored. A fixed clock stands in where a row brings no
 * time, which makes those defaults comparable.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "data/server_rows.h"
#include "support/database_fixture.h"
#include "support/fixed_clock.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

Json storeRow(const char* text) { return Json::parse(text); }

TEST(ServerRowConverters, LinksAndProjectsTakeTheirDefaultsAndNormaliseTheirTexts) {
    test::FixedClock clock;

    // The row holds just the two fields this converter insists on; the rest has to come from
    // defaults, with the creation time taken from the clock.
    const AttachmentLinksCompanion link =
        attachmentLinkOf(storeRow(R"({"id":"a1","blob_id":"b1"})"), clock.clock());
    EXPECT_EQ(link.blobId.get(), "b1");
    EXPECT_EQ(link.createdAt.get(), clock.now());
    // These columns share one type, so a list of pointers lets a single loop check them.
    for (const auto* slot :
         {&link.deviceTypeId, &link.deviceId, &link.eventId, &link.locationId, &link.caption}) {
        EXPECT_TRUE(slot->isNull());
    }
    EXPECT_TRUE(link.removedAt.isNull());

    const ProjectsCompanion project =
        projectOf(storeRow(R"({"id":"p1","name":"  Пуск  Линии ","code":"  ПР-7  Б "})"), clock.clock());
    EXPECT_EQ(project.name.get(), "  Пуск  Линии ");
    // The original text is kept to the last space, while the normalised one is trimmed,
    // lower-cased and has inner runs of spaces reduced to one.
    EXPECT_EQ(project.nameNormalized.get(), "пуск линии");
    EXPECT_EQ(project.code.get(), "  ПР-7  Б ");
    EXPECT_EQ(project.codeNormalized.get(), "пр-7 б");
    EXPECT_EQ(project.createdAt.get(), clock.now());
    const ProjectsCompanion bare = projectOf(storeRow(R"({"id":"p2","code":null})"), clock.clock());
    // A missing name becomes an empty text, not null, and conversion lets it pass. A null code, by
    // contrast, stays null together with its normalised form.
    EXPECT_EQ(bare.name.get(), "");
    EXPECT_EQ(bare.nameNormalized.get(), "");
    EXPECT_TRUE(bare.code.isNull());
    EXPECT_TRUE(bare.codeNormalized.isNull());
    EXPECT_TRUE(bare.parentId.isNull());
    EXPECT_TRUE(bare.archivedAt.isNull());

    const ProjectDeviceLinksCompanion projectLink = projectLinkOf(
        storeRow(R"({"id":"l1","project_id":"p1","device_id":"d1","linked_from":"2024-05-01T10:00:00Z"})"),
        clock.clock());
    EXPECT_EQ(projectLink.linkedFrom.get(), makeUtcInstant(2024, 5, 1, 10));
    EXPECT_TRUE(projectLink.linkedTo.isNull());
    // The row gives linked_from but no created_at. The first is not borrowed for the second; the
    // clock fills it.
    EXPECT_EQ(projectLink.createdAt.get(), clock.now());

    // In turn: the blob id is missing, it is a number, the row's own id is missing. Absence and a
    // wrong type raise the same error for a required field.
    for (const char* broken : {R"({"id":"a1"})", R"({"id":"a1","blob_id":5})", R"({"blob_id":"b1"})"}) {
        EXPECT_THROW(attachmentLinkOf(storeRow(broken)), ValueTypeError) << broken;
    }
    EXPECT_THROW(projectLinkOf(storeRow(R"({"id":"l1","project_id":"p1"})")), ValueTypeError);
    // The value is a string as required but not a time, hence a format error where a wrong JSON
    // type gives a type error.
    EXPECT_THROW(projectOf(storeRow(R"({"id":"p1","created_at":"gestern"})")), ValueFormatError);
}

TEST(ServerRowValues, TimesNumbersAndJsonTextsFollowTheValueRules) {
    EXPECT_EQ(dateTimeOf(Json(nullptr)), std::nullopt);
    // The offset is applied: 10:00 at +03:00 is 07:00 in UTC.
    EXPECT_EQ(dateTimeOf(Json("2024-05-01T10:00:00+03:00")), makeUtcInstant(2024, 5, 1, 7));
    EXPECT_THROW(dateTimeOf(Json(5)), ValueTypeError);
    EXPECT_THROW(dateTimeOf(Json("завтра")), ValueFormatError);

    EXPECT_EQ(intOf(Json(nullptr)), std::nullopt);
    EXPECT_EQ(intOf(Json(7.9)), 7);
    // Fractions are cut towards zero; rounding down would give -8 here.
    EXPECT_EQ(intOf(Json(-7.9)), -7);
    EXPECT_THROW(intOf(Json("7")), ValueTypeError);
    // The value is a number but far outside the range of a 64-bit integer, so it is refused before
    // it can be cast.
    EXPECT_THROW(intOf(Json(1e300)), ValueFormatError);

    EXPECT_EQ(jsonTextOf(Json(nullptr)), std::nullopt);
    EXPECT_EQ(jsonTextOf(Json("")), std::nullopt);
    // A string is taken as text that is already JSON and is passed on without being parsed or
    // quoted, even if it does not parse. Other values are written out as JSON with their keys in
    // the order received, b before a below.
    EXPECT_EQ(jsonTextOf(Json("{not json")), "{not json");
    EXPECT_EQ(jsonTextOf(storeRow(R"({"b":1,"a":[true]})")), R"({"b":1,"a":[true]})");
    EXPECT_EQ(jsonTextOf(Json(false)), "false");
}

class ServerRowStoreTest : public ::testing::Test {
  protected:
    // Each row gets a transaction of its own, so a refused row is undone without touching those
    // stored before it.
    void upsert(const char* table, const char* text) {
        db().transaction([&] { upsertServerRow(db(), table, storeRow(text), clock.clock()); });
    }
    std::int64_t count(const char* table) {
        // count(*) yields one row even for an empty table, so the result can be dereferenced. The
        // table name is joined into the SQL and must come from the test itself.
        return *db().selectFirst(std::string("SELECT count(*) AS c FROM ") + table)->integer("c");
    }
    AppDatabase& db() { return fixture.db(); }

    test::DatabaseFixture fixture;
    test::FixedClock clock;
};

TEST_F(ServerRowStoreTest, OnlyTheTenTablesAreWritten) {
    // The comparison includes the order. Tables come before those whose rows refer to them, as
    // file_blobs before attachment_links.
    EXPECT_EQ(serverTables(),
              (std::vector<std::string_view>{"device_types", "locations", "devices", "device_identifiers",
                                             "device_events", "assembly_memberships", "file_blobs",
                                             "attachment_links", "projects", "project_device_links"}));
    // Two are real tables that a server row may not reach; the others are near misses of devices.
    // Names are matched exactly, with no trimming or change of case.
    for (const char* name :
         {"drafts", "Devices", "devices ", "app_settings", "devices; DROP TABLE devices"}) {
        SCOPED_TRACE(name);
        try {
            // The row has fields to suit several of these tables, so the refusal must rest on the
            // name and not on missing data.
            upsert(name, R"({"id":"d1","display_name":"Насос","key":"k","value":"v"})");
            // Reached only if nothing was thrown. The catch is written out because the message,
            // which repeats the refused name, is checked too.
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "Неизвестная таблица сервера: " + std::string(name));
        }
    }
    EXPECT_EQ(count("devices"), 0);
    EXPECT_EQ(count("drafts"), 0);
    EXPECT_EQ(count("app_settings"), 0);
}

TEST_F(ServerRowStoreTest, AStoredDeviceIsReplacedInEveryColumnAndKeepsItsLinks) {
    // The order matters: both devices exist before the membership that joins them, and the project
    // before its link.
    upsert("devices", R"({"id":"p","display_name":"Стойка"})");
    upsert("devices", R"({"id":"d1","display_name":"Насос","notes":"местная заметка","version":2})");
    upsert("assembly_memberships", R"({"id":"m1","parent_device_id":"p","child_device_id":"d1"})");
    upsert("projects", R"({"id":"pr","name":"Пуск"})");
    upsert("project_device_links", R"({"id":"l1","project_id":"pr","device_id":"d1"})");
    // Makes the stored row differ from what the server sent, to show below that such values do not
    // survive the next server row.
    db().execute("UPDATE devices SET version = 5, manufacturer_text = 'свой' WHERE id = 'd1'");

    upsert("devices", R"({"id":"d1","display_name":"Насос 2","technical_status":"faulty","version":7.0})");
    const auto device = db().devices().selectOne("id = ?", params("d1"));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->displayName, "Насос 2");
    EXPECT_EQ(device->displayNameNormalized, "насос 2");
    EXPECT_EQ(device->technicalStatus, "faulty");
    // The new row has no notes, and a missing field clears the column; nothing is merged with the
    // stored device.
    EXPECT_EQ(device->notes, std::nullopt);
    EXPECT_EQ(device->manufacturerText, std::nullopt);
    // The 7.0 of the row is read as the integer 7. It goes to both version columns and replaces
    // the local 5, not by being larger but because the row is taken whole.
    EXPECT_EQ(device->version, 7);
    EXPECT_EQ(device->serverVersion, 7);
    // The device is overwritten under its id, and the rows that refer to it are still there.
    EXPECT_EQ(count("assembly_memberships"), 1);
    EXPECT_EQ(count("project_device_links"), 1);

    upsert("devices", R"({"id":"d1","display_name":"Насос 3"})");
    const auto unversioned = db().devices().selectOne("id = ?", params("d1"));
    EXPECT_EQ(unversioned->version, 1);
    // Without a version the working column falls back to 1 while the server's stays null, so the
    // two cases can be told apart.
    EXPECT_EQ(unversioned->serverVersion, std::nullopt);

    // A row the conversion or the table refuses leaves the stored one as it was.
    EXPECT_THROW(upsert("devices", R"({"id":"d1","display_name":"Насос 4","version":"7"})"), ValueTypeError);
    // The missing name gets through conversion and is stopped by the table, while the text version
    // above fails before anything is written.
    EXPECT_THROW(upsert("devices", R"({"id":"d1"})"), DatabaseError);
    EXPECT_EQ(db().devices().selectOne("id = ?", params("d1"))->displayName, "Насос 3");
    // The identifier is well formed but points to a device that is not stored, so the table
    // refuses it.
    EXPECT_THROW(upsert("device_identifiers", R"({"id":"i1","device_id":"nobody","code_original":"A"})"),
                 DatabaseError);
    EXPECT_EQ(count("device_identifiers"), 0);
}

TEST_F(ServerRowStoreTest, AFileRowInsertsMetadataOrOnlyFillsWhatIsMissing) {
    // The first three fields set up a case; the rest are the values expected in the stored row
    // afterwards.
    struct Case {
        const char* name;
        const char* local;  // inserted first as a local record, or nullptr
        const char* row;
        std::optional<std::string> mimeType;
        std::optional<std::string> originalFilename;
        std::optional<Instant> uploadedAt;
        const char* availability;
        std::optional<std::string> sha256;
    };
    test::FixedClock fixed;
    const Instant verified = makeUtcInstant(2024, 5, 1, 10);
    const Instant earlier = makeUtcInstant(2023, 1, 1);
    // A new row is stored as metadata_only whatever status arrives. The status "available" only
    // sets uploadedAt, from verified_at or else from the clock. A known row keeps its hash and
    // availability and takes a type, a file name or an upload time only where its own is null: in
    // the "uploaded" case the time stays at 2023 although the row says 2024.
    const Case cases[] = {
        {"new, available, no verified_at", nullptr,
         R"({"id":"b","sha256":"aa","size_bytes":5,"availability_status":"available","mime_type":"image/png",
             "storage_key":"blobs/aa","verified_at":null})",
         "image/png", std::nullopt, fixed.now(), "metadata_only", "aa"},
        {"new, available, verified", nullptr,
         R"({"id":"b","availability_status":"available","verified_at":"2024-05-01T10:00:00Z"})", std::nullopt,
         std::nullopt, verified, "metadata_only", ""},
        {"new, not available", nullptr,
         R"({"id":"b","availability_status":"metadata_only","original_filename":"f"})", std::nullopt, "f",
         std::nullopt, "metadata_only", ""},
        {"known, uploaded, names missing", "uploaded",
         R"({"id":"b","sha256":"zz","mime_type":"image/jpeg","original_filename":"g","availability_status":"available",
             "verified_at":"2024-05-01T10:00:00Z"})",
         "image/jpeg", "g", earlier, "available", "11"},
        {"known, not uploaded, available", "bare", R"({"id":"b","availability_status":"available"})",
         std::nullopt, std::nullopt, fixed.now(), "available", "11"},
        {"known, not uploaded, not available", "bare", R"({"id":"b","availability_status":"gone"})",
         std::nullopt, std::nullopt, std::nullopt, "available", "11"},
        {"known, names set", "named", R"({"id":"b","mime_type":"x/y","original_filename":"other"})",
         "text/plain", "mine.txt", std::nullopt, "available", "11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the id "b", so each needs an empty database of its own.
        test::DatabaseFixture fresh;
        AppDatabase& database = fresh.db();
        if (c.local != nullptr) {
            // The local records differ only in which optional columns are filled: "named" has the
            // type and file name, "uploaded" the upload time, "bare" none of the three.
            FileBlobsCompanion local;
            local.id = "b";
            local.sha256 = "11";
            local.sizeBytes = 2;
            local.createdAt = earlier;
            local.availabilityStatus = std::string("available");
            local.storageKey = std::string("blobs/11");
            local.verifiedAt = earlier;
            local.mimeType =
                std::string(c.local) == "named" ? std::optional<std::string>("text/plain") : std::nullopt;
            local.originalFilename =
                std::string(c.local) == "named" ? std::optional<std::string>("mine.txt") : std::nullopt;
            local.uploadedAt =
                std::string(c.local) == "uploaded" ? std::optional<Instant>(earlier) : std::nullopt;
            database.fileBlobs().insert(local);
        }
        database.transaction(
            [&] { upsertServerRow(database, "file_blobs", storeRow(c.row), fixed.clock()); });
        const auto blob = database.fileBlobs().selectOne("id = ?", params("b"));
        ASSERT_TRUE(blob);
        EXPECT_EQ(blob->mimeType, c.mimeType);
        EXPECT_EQ(blob->originalFilename, c.originalFilename);
        // The database keeps whole seconds, so the expected time is cut in the same way before
        // comparing.
        EXPECT_EQ(blob->uploadedAt,
                  c.uploadedAt ? std::optional<Instant>(wholeSeconds(*c.uploadedAt)) : std::nullopt);
        EXPECT_EQ(blob->availabilityStatus, c.availability);
        EXPECT_EQ(blob->sha256, c.sha256);
        if (c.local == nullptr) {
            // The first case sends a storage key and the second a verification time. Neither is
            // stored for a new row, and a known row keeps its own.
            EXPECT_EQ(blob->storageKey, std::nullopt);
            EXPECT_EQ(blob->verifiedAt, std::nullopt);
        } else {
            EXPECT_EQ(blob->storageKey, "blobs/11");
            EXPECT_EQ(blob->verifiedAt, earlier);
        }
    }

    // A broken verified_at fails the row even where it would not be used.
    upsert("file_blobs", R"({"id":"b2"})");
    // The row b2 is known and this one has no status, so the time would not be needed; it is
    // parsed all the same.
    EXPECT_THROW(upsert("file_blobs", R"({"id":"b2","verified_at":"gestern"})"), ValueFormatError);
    EXPECT_THROW(upsert("file_blobs", R"({"sha256":"aa"})"), ValueTypeError);
}

TEST_F(ServerRowStoreTest, AttachmentLinksAndProjectsAreStoredAndReplaced) {
    upsert("devices", R"({"id":"d1","display_name":"Насос"})");
    upsert("file_blobs", R"({"id":"b1","sha256":"aa","size_bytes":1})");
    upsert("attachment_links", R"({"id":"a1","blob_id":"b1","device_id":"d1","caption":"фото"})");
    upsert("attachment_links", R"({"id":"a1","blob_id":"b1","device_id":"d1"})");
    const auto link = db().attachmentLinks().selectOne("id = ?", params("a1"));
    ASSERT_TRUE(link);
    // The second row came without a caption, which cleared the stored one.
    EXPECT_EQ(link->caption, std::nullopt);
    EXPECT_EQ(link->createdAt, wholeSeconds(clock.now()));

    upsert("projects", R"({"id":"p1","name":"Пуск","code":"ПР-1"})");
    upsert("projects", R"({"id":"o1","name":"Заказ","parent_id":"p1"})");
    // Replaces a project that another one already names as its parent. The code goes together with
    // its normalised form, and the child remains, which makes the count 2.
    upsert("projects", R"({"id":"p1","name":"Пуск 2"})");
    const auto project = db().projects().selectOne("id = ?", params("p1"));
    EXPECT_EQ(project->name, "Пуск 2");
    EXPECT_EQ(project->code, std::nullopt);
    EXPECT_EQ(project->codeNormalized, std::nullopt);
    EXPECT_EQ(count("projects"), 2);
    // An empty name is the table's to refuse.
    EXPECT_THROW(upsert("projects", R"({"id":"p3"})"), DatabaseError);
}

}  // namespace
}  // namespace norvane
