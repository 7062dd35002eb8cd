/*
 * Opens database files of older versions that hold extra rows and checks how the upgrade repairs
 * those rows: outbox statuses, entity ids, edits of manufacturing dates, attachment payloads and
 * duplicate identifier codes. A test passes SQL for its rows to UpgradedFile, which writes the old
 * file, opens it once through AppDatabase and lets go of that connection. Afterwards the test
 * reads cells back from the file and compares them with literal expected text. Payloads are
 * compared as strings, so key order and spacing count as much as the values. The version a test
 * starts from matters, because it decides which repairs still run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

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

// Ids of rows that the legacy fixture is expected to hold. Expected texts below depend on what the
// fixture stores for them, such as the caption "Шильдик" of kPlateLink and the file name
// "photo.jpg" of kPhoto, so a change in the fixture has to be followed here.
const std::string kRepairPump = "10000000-0000-4000-8000-000000000001";
const std::string kPhoto = "f0000000-0000-4000-8000-000000000001";
const std::string kPlateLink = "80000000-0000-4000-8000-000000000001";
const std::string kInstallEvent = "40000000-0000-4000-8000-000000000001";

// An old file with extra rows, opened once so that it is upgraded.
class UpgradedFile {
  public:
    // The connection is local to the constructor, so it is closed before a test reads the file. An
    // upgrade that throws leaves the constructor and fails the test before its first expectation.
    UpgradedFile(int version, const std::string& extraSql) : file_(dir_ / "norvane.sqlite") {
        test::writeLegacyDatabase(file_, version, extraSql);
        AppDatabase database(file_);
        database.open();
    }
    const fs::path& path() const { return file_; }
    // Gives the value in the notation of text(), integer() and kNull, so expected values have to
    // be built with those helpers and not as bare strings.
    std::string outbox(const std::string& id, const std::string& column) const {
        return cell(file_, "sync_outbox", id, column);
    }

  private:
    // Must stay declared before file_: members are initialised in order of declaration, and file_
    // is built from this directory.
    test::TempDir dir_;
    fs::path file_;
};

// Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. The double
// quotes of a JSON payload need no escaping.
std::string sqlText(const std::string& value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The tests fill this by position, so the order of the fields is part of its use. The payload is
// stored as given and need not be valid JSON.
struct OutboxRow {
    std::string id;
    std::string kind;
    std::string status;
    long long createdAt;
    std::string payload;
};

// Writes one INSERT per row in the order of the vector; that order is what separates rows with
// equal createdAt. The column entity_ids is not named, so a file that already has it gives the row
// its default. The prefix "op-" gives each row an operation id as distinct as its id.
std::string insertOutbox(const std::vector<OutboxRow>& rows) {
    std::string sql;
    for (const OutboxRow& row : rows) {
        sql += "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status) VALUES (" +
               sqlText(row.id) + ", " + sqlText("op-" + row.id) + ", " + sqlText(row.kind) + ", " +
               sqlText(row.payload) + ", " + std::to_string(row.createdAt) + ", " + sqlText(row.status) +
               ");\n";
    }
    return sql;
}

// Pads the number to the twelve digits of the last group of the id: 1 gives eleven zeros and a 1.
// An int has at most ten digits, so for positive numbers the count of zeros cannot fall below two.
std::string outboxId(int n) {
    std::string digits = std::to_string(n);
    return "61000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// --- statuses ---------------------------------------------------------------------------------------------

TEST(UpgradeRepairs, OldOutboxStatusesAreMapped) {
    // Stored status first, expected status second. The old names sent, error and sending are
    // translated, and the names still in use must pass through unchanged. A row that was "sending"
    // goes back to pending.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sent", "confirmed"},
        {"error", "failed_retryable"},
        {"sending", "pending"},
        {"pending", "pending"},
        {"conflict", "conflict"},
        {"failed_permanent", "failed_permanent"},
        {"failed_retryable", "failed_retryable"},
    };
    std::vector<OutboxRow> rows;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The payload names no ids and no dates, which leaves the status as the thing under test.
        rows.push_back({outboxId(int(i) + 1), "create_device", cases[i].first, 1700000000, "{}"});
    }
    const UpgradedFile file(3, insertOutbox(rows));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(file.outbox(rows[i].id, "status"), text(cases[i].second)) << cases[i].first;
    }
}

// --- entity ids -------------------------------------------------------------------------------------------

TEST(UpgradeRepairs, EntityIdsAreFilledFromThePayload) {
    struct Case {
        std::string payload;
        std::string entityIds;
    };
    // In the first payload the device id ends in a capital A and is expected in lower case. The
    // project id is found inside the nested links array, while device_type_id is not collected. A
    // payload without ids gives an empty list.
    const std::vector<Case> cases = {
        {R"({"device_id":"10000000-0000-4000-8000-00000000000A","device_type_id":"a0000000-0000-4000-8000-000000000001","links":[{"project_id":"d0000000-0000-4000-8000-000000000001"}]})",
         R"(["10000000-0000-4000-8000-00000000000a","d0000000-0000-4000-8000-000000000001"])"},
        {R"({"note":"no ids"})", "[]"},
        // Not JSON: the row keeps the default.
        {R"({"device_id":"10000000-0000-4000-8000-000000000001")", "[]"},
    };
    std::vector<OutboxRow> rows;
    for (size_t i = 0; i < cases.size(); ++i) {
        rows.push_back({outboxId(int(i) + 1), "create_device", "pending", 1700000000, cases[i].payload});
    }
    const UpgradedFile file(5, insertOutbox(rows));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(file.outbox(rows[i].id, "entity_ids"), text(cases[i].entityIds)) << cases[i].payload;
        // Filling entity_ids must not rewrite the payload: the capital A of the first case is
        // still there, and the broken JSON of the last one is stored as it was.
        EXPECT_EQ(file.outbox(rows[i].id, "payload"), text(cases[i].payload));
    }
}

// --- manufacturing dates ----------------------------------------------------------------------------------

// The pump stands at year 2020, month 3, no day, not estimated in every fixture.
struct DateCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // ASCII letters, digits and underscores.
    const char* name;
    std::vector<OutboxRow> rows;
    // Expected payload per row, in the order of rows.
    std::vector<std::string> payloads;
};

// Takes the inside of the changes object without its braces, so fragments can be joined with
// commas. The closing "}}" ends changes and then the payload.
std::string edit(const std::string& changes, const std::string& device = kRepairPump) {
    return R"({"device_id":")" + device + R"(","changes":{)" + changes + "}}";
}

// Both edits end at the date the pump has now, 2020 and 3. Walking back over the month edit gives
// month 2, and over the year edit gives year 2019.
const std::string kYearEdit = R"("manufactured_year":{"old":2019,"new":2020})";
const std::string kMonthEdit = R"("manufactured_month":{"old":2,"new":3})";

// The expected payloads follow from walking back from the pump's present values, newest edit
// first. A partial edit gets the date values it lacks with old equal to new, then its own old
// values are put back before the next older edit. In WorkedExample the month edit gets year 2020
// and turns the month back to 2, so the older year edit gets month 2 and not 3.
std::vector<DateCase> dateCases() {
    // The added keys follow the ones already present, in the order year, month, day, estimated.
    const std::string newerCompleted = edit(
        kMonthEdit +
        R"(,"manufactured_year":{"old":2020,"new":2020},"manufactured_day":{"old":null,"new":null},"manufactured_date_is_estimated":{"old":false,"new":false})");
    const std::string olderCompleted = edit(
        kYearEdit +
        R"(,"manufactured_month":{"old":2,"new":2},"manufactured_day":{"old":null,"new":null},"manufactured_date_is_estimated":{"old":false,"new":false})");
    // Names all four date values, so it is expected back unchanged, base_version included. Its old
    // values 2018, 1, 5 and true become the state in front of it, and the older edit of the day is
    // completed with year 2018, month 1 and estimated true.
    const std::string complete =
        R"({"device_id":")" + kRepairPump +
        R"(","changes":{"manufactured_year":{"old":2018,"new":2020},"manufactured_month":{"old":1,"new":3},"manufactured_day":{"old":5,"new":null},"manufactured_date_is_estimated":{"old":true,"new":false}},"base_version":4})";
    const std::string missing = "10000000-0000-4000-8000-000000000099";
    // SameTimeOrderedByInsertion has equal times, so the row inserted later counts as newer; taken
    // the other way round, the year edit would get month 3 and the month edit year 2019. The last
    // case gathers rows to be left alone: no date among the changes, an unknown device, a device
    // id that is a number, broken JSON, and a create_device row although it carries a year change.
    return {
        {"WorkedExample",
         {{outboxId(1), "update_device", "pending", 1700000000, edit(kYearEdit)},
          {outboxId(2), "update_device", "pending", 1700000100, edit(kMonthEdit)}},
         {olderCompleted, newerCompleted}},
        {"SameTimeOrderedByInsertion",
         {{outboxId(1), "update_device", "pending", 1700000000, edit(kYearEdit)},
          {outboxId(2), "update_device", "pending", 1700000000, edit(kMonthEdit)}},
         {olderCompleted, newerCompleted}},
        // A confirmed edit ("sent" before the status mapping) stays as it is but still moves the values back.
        {"ConfirmedEditIsKeptButCounts",
         {{outboxId(1), "update_device", "pending", 1700000000, edit(kYearEdit)},
          {outboxId(2), "update_device", "sent", 1700000100, edit(kMonthEdit)}},
         {olderCompleted, edit(kMonthEdit)}},
        {"CompleteEditGivesTheValuesBeforeIt",
         {{outboxId(1), "update_device", "pending", 1700000000,
           edit(R"("manufactured_day":{"old":null,"new":5},"notes":{"old":null,"new":"x"})")},
          {outboxId(2), "update_device", "pending", 1700000100, complete}},
         {edit(
              R"("manufactured_day":{"old":null,"new":5},"notes":{"old":null,"new":"x"},"manufactured_year":{"old":2018,"new":2018},"manufactured_month":{"old":1,"new":1},"manufactured_date_is_estimated":{"old":true,"new":true})"),
          complete}},
        {"EditsWithoutDatesOrDeviceAreKept",
         {{outboxId(1), "update_device", "pending", 1700000000, edit(R"("notes":{"old":null,"new":"x"})")},
          {outboxId(2), "update_device", "pending", 1700000100, edit(kYearEdit, missing)},
          {outboxId(3), "update_device", "pending", 1700000200, R"({"device_id":7,"changes":{}})"},
          {outboxId(4), "update_device", "pending", 1700000300, "{not json"},
          {outboxId(5), "create_device", "pending", 1700000400, edit(kYearEdit)}},
         {edit(R"("notes":{"old":null,"new":"x"})"), edit(kYearEdit, missing),
          R"({"device_id":7,"changes":{}})", "{not json", edit(kYearEdit)}},
    };
}

// GoogleTest finds this through the namespace of the argument, so it has to stay beside DateCase.
// Failures then show the case's name instead of the raw object.
void PrintTo(const DateCase& c, std::ostream* out) { *out << c.name; }

class DateCompletion : public testing::TestWithParam<DateCase> {};

TEST_P(DateCompletion, PartialDateEditsCarryAllFourValues) {
    const DateCase& c = GetParam();
    // The rows go in with the status names of an old file, which is why the confirmed edit among
    // the cases is written as "sent".
    const UpgradedFile file(4, insertOutbox(c.rows));
    for (size_t i = 0; i < c.rows.size(); ++i) {
        EXPECT_EQ(file.outbox(c.rows[i].id, "payload"), text(c.payloads[i])) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DateCompletion, testing::ValuesIn(dateCases()),
                         [](const testing::TestParamInfo<DateCase>& info) {
                             return std::string(info.param.name);
                         });

// --- attachments ------------------------------------------------------------------------------------------

struct AttachmentCase {
    // Used as the test's name, with the same limits as the name in DateCase.
    const char* name;
    std::string status;
    std::string payload;
    std::string expectedPayload;
    std::string expectedEntityIds;
};

// These two ids name the rows that kEventAttachment inserts. They stay above it because constants
// of one file are initialised in order of definition and that text is built from them.
const std::string kScan = "f0000000-0000-4000-8000-000000000002";
const std::string kEventLink = "80000000-0000-4000-8000-000000000002";
// A second blob without a file name and a link to an event without a caption.
const std::string kEventAttachment =
    "INSERT INTO file_blobs (id, sha256, size_bytes, mime_type, original_filename, created_at) VALUES ('" +
    kScan +
    "', 'ab', 10, 'application/pdf', NULL, 1600000000);\n"
    "INSERT INTO attachment_links (id, blob_id, event_id, created_at) VALUES ('" +
    kEventLink + "', '" + kScan + "', '" + kInstallEvent + "', 1600000000);\n";

// The link supplies the target and the caption, the blob supplies the file name and mime type.
// Keys that are absent are appended in the order target, caption, file_name, mime_type.
std::vector<AttachmentCase> attachmentCases() {
    // The order is target, link, blob, whatever the order of the keys in the payload.
    const std::string ids3 = "[\"" + kRepairPump + "\",\"" + kPlateLink + "\",\"" + kPhoto + "\"]";
    // The value a row has when insertOutbox leaves the column out. At version 6 a row whose
    // payload is not completed keeps it even when that payload names ids, as in NamedTargetIsKept.
    const std::string untouched = "[]";
    // Existing keys differ in how they are treated: the caption "старая" gives way to the link's,
    // the file name "мой.jpg" stays, and a null mime type is filled in. A link without a caption
    // adds no caption key, but a blob without a name does add file_name as null. Without a blob_id
    // no file keys are added and the id list has two entries. A target that is already named, here
    // a location, leaves the whole row alone even though the link belongs to the pump.
    return {
        {"TargetCaptionAndFileAreAdded", "pending",
         R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"("})",
         R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"(","device_id":")" + kRepairPump +
             R"(","caption":"Шильдик","file_name":"photo.jpg","mime_type":"image/jpeg"})",
         ids3},
        {"ExistingKeysKeepTheirPlace", "failed_retryable",
         R"({"link_id":")" + kPlateLink +
             R"(","caption":"старая","file_name":"мой.jpg","mime_type":null,"blob_id":")" + kPhoto + R"("})",
         R"({"link_id":")" + kPlateLink +
             R"(","caption":"Шильдик","file_name":"мой.jpg","mime_type":"image/jpeg","blob_id":")" + kPhoto +
             R"(","device_id":")" + kRepairPump + R"("})",
         ids3},
        {"EventLinkWithoutCaptionAndNamelessBlob", "pending",
         R"({"blob_id":")" + kScan + R"(","link_id":")" + kEventLink + R"("})",
         R"({"blob_id":")" + kScan + R"(","link_id":")" + kEventLink + R"(","event_id":")" + kInstallEvent +
             R"(","file_name":null,"mime_type":"application/pdf"})",
         "[\"" + kInstallEvent + "\",\"" + kEventLink + "\",\"" + kScan + "\"]"},
        {"NullTargetIsReplacedInPlace", "pending", R"({"link_id":")" + kPlateLink + R"(","device_id":null})",
         R"({"link_id":")" + kPlateLink + R"(","device_id":")" + kRepairPump + R"(","caption":"Шильдик"})",
         "[\"" + kRepairPump + "\",\"" + kPlateLink + "\"]"},
        {"NamedTargetIsKept", "pending",
         R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink +
             R"(","location_id":"b0000000-0000-4000-8000-000000000001"})",
         R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink +
             R"(","location_id":"b0000000-0000-4000-8000-000000000001"})",
         untouched},
        {"MissingLinkIsKept", "pending",
         R"({"blob_id":")" + kPhoto + R"(","link_id":"80000000-0000-4000-8000-000000000099"})",
         R"({"blob_id":")" + kPhoto + R"(","link_id":"80000000-0000-4000-8000-000000000099"})", untouched},
        {"ConfirmedIsKept", "confirmed",
         R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"("})",
         R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"("})", untouched},
        {"InvalidJsonIsKept", "pending", R"({"link_id":")" + kPlateLink, R"({"link_id":")" + kPlateLink,
         untouched},
    };
}

void PrintTo(const AttachmentCase& c, std::ostream* out) { *out << c.name; }

class AttachmentCompletion : public testing::TestWithParam<AttachmentCase> {};

TEST_P(AttachmentCompletion, UnconfirmedAttachmentsGetTheirLinksTarget) {
    const AttachmentCase& c = GetParam();
    const std::string id = outboxId(1);
    // The extra blob and link are inserted for each case, though
    // EventLinkWithoutCaptionAndNamelessBlob is the one that refers to them.
    const UpgradedFile file(
        6, kEventAttachment + insertOutbox({{id, "attachment", c.status, 1700000000, c.payload}}));
    EXPECT_EQ(file.outbox(id, "payload"), text(c.expectedPayload));
    EXPECT_EQ(file.outbox(id, "entity_ids"), text(c.expectedEntityIds));
}

INSTANTIATE_TEST_SUITE_P(Cases, AttachmentCompletion, testing::ValuesIn(attachmentCases()),
                         [](const testing::TestParamInfo<AttachmentCase>& info) {
                             return std::string(info.param.name);
                         });

// --- versions with a path of their own --------------------------------------------------------------------

TEST(UpgradeFromVersion3, CreatesTheFileTablesWholeAndAddsNoColumnTwice) {
    // SQLite refuses to add a column that a table already has, so a step adding uploaded_at to a
    // table just created with it would make this constructor throw.
    const UpgradedFile file(3, "");
    EXPECT_EQ(test::tableInfo(file.path(), "file_blobs").back(), "uploaded_at|INTEGER|0|<none>|0");
    const auto snapshot = test::snapshotOf(file.path());
    // at() throws for a table the snapshot lacks, so this checks that the tables exist as well as
    // that they are empty.
    for (const char* table : {"file_blobs", "attachment_links", "file_save_journal"}) {
        EXPECT_TRUE(snapshot.rows.at(table).empty()) << table;
    }
}

TEST(UpgradeFromVersion5, RebuildsDevicesKeepingTheirVersionAndRepairsTheOutbox) {
    const std::string attachment = R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"("})";
    // One row for each kind of repair in a single file, to show that status mapping, id filling,
    // date completion and attachment completion work together.
    const UpgradedFile file(
        5, insertOutbox({{outboxId(1), "create_device", "sent", 1700000000, "{}"},
                         {outboxId(2), "update_device", "pending", 1700000100, edit(kMonthEdit)},
                         {outboxId(3), "attachment", "error", 1700000200, attachment}}));
    // The version stored in the old table must survive the rebuild; a copy that left the column
    // out would give the default 1.
    EXPECT_EQ(cell(file.path(), "devices", kRepairPump, "version"), integer(3));
    EXPECT_EQ(cell(file.path(), "devices", kRepairPump, "server_version"), kNull);
    EXPECT_EQ(file.outbox(outboxId(1), "status"), text("confirmed"));
    EXPECT_EQ(file.outbox(outboxId(2), "entity_ids"), text("[\"" + kRepairPump + "\"]"));
    // There is no newer edit of the pump, so the three added values are simply its present ones.
    EXPECT_EQ(
        file.outbox(outboxId(2), "payload"),
        text(edit(
            kMonthEdit +
            R"(,"manufactured_year":{"old":2020,"new":2020},"manufactured_day":{"old":null,"new":null},"manufactured_date_is_estimated":{"old":false,"new":false})")));
    EXPECT_EQ(file.outbox(outboxId(3), "status"), text("failed_retryable"));
    // The row was stored as "error" and is now failed_retryable, which still counts as
    // unconfirmed, so its payload is completed too.
    EXPECT_EQ(
        file.outbox(outboxId(3), "payload"),
        text(R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"(","device_id":")" +
             kRepairPump + R"(","caption":"Шильдик","file_name":"photo.jpg","mime_type":"image/jpeg"})"));
    EXPECT_EQ(cell(file.path(), "file_blobs", kPhoto, "uploaded_at"), kNull);
    const auto snapshot = test::snapshotOf(file.path());
    for (const char* table : {"held_changes", "projects", "project_device_links"}) {
        EXPECT_TRUE(snapshot.rows.at(table).empty()) << table;
    }
}

TEST(UpgradeFromVersion8, OnlyRebuildsTheProjects) {
    // Rows an older upgrade would repair: at version 8 they were already repaired, so they stay as they are.
    const std::string attachment = R"({"blob_id":")" + kPhoto + R"(","link_id":")" + kPlateLink + R"("})";
    const UpgradedFile file(
        8, insertOutbox({{outboxId(1), "update_device", "pending", 1700000100, edit(kMonthEdit)},
                         {outboxId(2), "attachment", "pending", 1700000200, attachment}}));
    EXPECT_EQ(file.outbox(outboxId(1), "payload"), text(edit(kMonthEdit)));
    // The payload names the pump, yet the list stays empty: a version 8 file does not go through
    // the id filling again.
    EXPECT_EQ(file.outbox(outboxId(1), "entity_ids"), text("[]"));
    EXPECT_EQ(file.outbox(outboxId(2), "payload"), text(attachment));
    EXPECT_EQ(file.outbox(outboxId(2), "entity_ids"), text("[]"));

    const std::string project = "d0000000-0000-4000-8000-000000000001";
    EXPECT_EQ(cell(file.path(), "projects", project, "parent_id"), kNull);
    EXPECT_EQ(cell(file.path(), "projects", project, "code"), text("M-1"));
    // The rebuilt table carries today's rule that a project is not its own parent.
    AppDatabase database(file.path());
    EXPECT_THROW(database.execute("UPDATE projects SET parent_id = id WHERE id = ?", params(project)),
                 DatabaseError);
    // A different parent is accepted and one row changes, which shows that the refusal above
    // concerns the project being its own parent and not updates of parent_id in general.
    EXPECT_EQ(database.execute("UPDATE projects SET parent_id = ? WHERE id = ?",
                               params(project, "d0000000-0000-4000-8000-000000000002")),
              1);
}

TEST(UpgradeIntegrity, DuplicatesAnOldBuildAllowedBecomeOpenIssues) {
    const std::string second = "20000000-0000-4000-8000-0000000000cc";
    // Version 1 accepts this second AB-1 on another device. The upgrade is expected to succeed
    // with the duplicate in place and to report it, not to fail or drop a row.
    const UpgradedFile file(
        1, "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES ('" +
               second + "', '10000000-0000-4000-8000-000000000002', 'AB-1', 'AB-1');");
    AppDatabase database(file.path());
    const auto issues =
        database.select("SELECT rule, details FROM integrity_issues WHERE resolved_at IS NULL");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].text("rule"), "uq_identifiers_active_code");
    // The details must name the row added here, so that the issue can be traced to a concrete
    // identifier.
    EXPECT_NE(issues[0].text("details")->find(second), std::string::npos);
    const auto indexes = test::indexNames(file.path());
    // A unique index cannot be created over duplicate values, so this one is absent while the
    // issue is open. The index for the other rule on identifiers has no conflict and must still be
    // created.
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "uq_identifiers_active_code"), 0);
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "uq_identifiers_active_primary"), 1);
    // An open issue does not hold the file back at its old version.
    EXPECT_EQ(test::snapshotOf(file.path()).userVersion, 9);
}

}  // namespace
}  // namespace norvane
