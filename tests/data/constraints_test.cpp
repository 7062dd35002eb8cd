/*
 * Checks the rules the tables enforce by themselves, by sending plain SQL to a real database. The
 * small builders produce an INSERT that is valid as it stands, and a case adds the columns it
 * wants to try. The first test runs a table of such statements, each in a new database already
 * filled with kBase, and compares whether it was accepted. The second loads a connected set of
 * rows and follows what deleting a device or a project takes along, leaves behind or is refused
 * for.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/database_fixture.h"
#include "support/raw_sqlite.h"

namespace norvane {
namespace {

// Base rows the cases refer to.
constexpr const char* kBase =
    "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Насос', 'насос'), "
    "('d2', 'Мотор', 'мотор');"
    "INSERT INTO file_blobs (id, sha256, size_bytes, created_at) VALUES ('b1', 'ab', 1, 1);"
    "INSERT INTO projects (id, name, name_normalized) VALUES ('p1', 'Проект', 'проект');";

// Both arguments are spliced in behind the fixed columns, so they must start with a comma or be
// empty, and must add the same number of items. For example, ", version" with ", 0" gives a row
// ending in 'x', 0. With two empty strings the other columns take their defaults.
std::string device(const std::string& columns, const std::string& values) {
    return "INSERT INTO devices (id, display_name, display_name_normalized" + columns +
           ") VALUES ('x', 'X', 'x'" + values + ")";
}
// Fills year, month and day together, so a refusal points at the date as a whole. dated(2024, 2,
// 29) appends ", 2024, 2, 29" to the values.
std::string dated(int year, int month, int day) {
    return device(", manufactured_year, manufactured_month, manufactured_day",
                  ", " + std::to_string(year) + ", " + std::to_string(month) + ", " + std::to_string(day));
}
// The row hangs on device d1 from kBase, which satisfies the reference to a device. Cases that
// need a missing device or a blank code spell out their own statement, because those columns are
// fixed here.
std::string identifier(const std::string& columns, const std::string& values) {
    return "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized" + columns +
           ") VALUES ('i', 'd1', 'A-1', 'A-1'" + values + ")";
}
// Parent d1 and child d2 both exist and differ, so the bare row is valid. The case of a device
// placed into itself cannot be built from this and is written out in full.
std::string membership(const std::string& columns, const std::string& values) {
    return "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id" + columns +
           ") VALUES ('m', 'd1', 'd2'" + values + ")";
}
// The fixed id 'e' matters to the self-correction case, which names 'e' as the event it corrects.
// The bare row gives no date of occurrence, and that is accepted.
std::string event(const std::string& columns, const std::string& values) {
    return "INSERT INTO device_events (id, device_id, event_type, recorded_at" + columns +
           ") VALUES ('e', 'd1', 'note', 1" + values + ")";
}
// The name appears in the failure message, and accepted is the expected outcome. A refused
// statement is one that throws DatabaseError; which rule refused it is not compared.
struct Case {
    const char* name;
    std::string sql;
    bool accepted;
};

// A refused case is best kept to one broken rule with everything else valid, since the check sees
// just acceptance or refusal. A neighbouring case that is accepted then shows that the rest of the
// statement is sound: an end of 10 after a start of 10 is refused, while 11 is accepted.
TEST(TableConstraints, AcceptAndRefuseRows) {
    // The limits are tried from both sides: year 2200 passes and 2201 fails. 29 February passes in
    // 2000, which is divisible by 400, and in 2024, but fails in 1900 and 2023. A month needs a
    // year, and a day needs a month. References differ by column: a missing device or blob is
    // refused, while a correction of an unknown event, a link to location 'loc' and a parent
    // project 'gone' are accepted although kBase has no such rows. An attachment link must name
    // exactly one target.
    const std::vector<Case> cases = {
        {"device with defaults only", device("", ""), true},
        {"blank display name",
         "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('x', '   ', '')", false},
        {"version 0", device(", version", ", 0"), false},
        {"unknown technical status", device(", technical_status", ", 'broken'"), false},
        {"each technical status", device(", technical_status", ", 'under_repair'"), true},
        {"year 1899", device(", manufactured_year", ", 1899"), false},
        {"year 2201", device(", manufactured_year", ", 2201"), false},
        {"year 2200", device(", manufactured_year", ", 2200"), true},
        {"month 13", device(", manufactured_year, manufactured_month", ", 2020, 13"), false},
        {"month without year", device(", manufactured_month", ", 5"), false},
        {"day without month", device(", manufactured_year, manufactured_day", ", 2020, 5"), false},
        {"estimated without year", device(", manufactured_date_is_estimated", ", 1"), false},
        {"estimated with year", device(", manufactured_year, manufactured_date_is_estimated", ", 1990, 1"),
         true},
        {"boolean 2", device(", manufactured_year, manufactured_date_is_estimated", ", 1990, 2"), false},
        {"29 Feb 2000", dated(2000, 2, 29), true},
        {"29 Feb 2024", dated(2024, 2, 29), true},
        {"29 Feb 1900", dated(1900, 2, 29), false},
        {"29 Feb 2023", dated(2023, 2, 29), false},
        {"31 Apr", dated(2023, 4, 31), false},
        {"31 Jun", dated(2023, 6, 31), false},
        {"31 Sep", dated(2023, 9, 31), false},
        {"31 Nov", dated(2023, 11, 31), false},
        {"31 Dec", dated(2023, 12, 31), true},
        {"31 Jan", dated(2023, 1, 31), true},
        {"identifier with defaults only", identifier("", ""), true},
        {"blank code",
         "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) "
         "VALUES ('i', 'd1', ' ', '')",
         false},
        {"valid_to equal to valid_from", identifier(", valid_from, valid_to", ", 10, 10"), false},
        {"valid_to after valid_from", identifier(", valid_from, valid_to", ", 10, 11"), true},
        {"valid_to without valid_from", identifier(", valid_to", ", 10"), true},
        {"superseded with valid_to", identifier(", is_superseded, valid_to", ", 1, 10"), false},
        {"identifier of a missing device",
         "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES ('i', 'zz', "
         "'A', 'A')",
         false},
        {"is_primary 2", identifier(", is_primary", ", 2"), false},
        {"membership with defaults only", membership("", ""), true},
        {"membership into itself",
         "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id) VALUES ('m', 'd1', 'd1')",
         false},
        {"installed_at without precision", membership(", installed_at", ", 10"), false},
        {"precision without installed_at", membership(", installed_date_precision", ", 'day'"), false},
        {"removed equal to installed",
         membership(", installed_at, installed_date_precision, removed_at, removed_date_precision",
                    ", 10, 'exact', 10, 'exact'"),
         false},
        {"removed without installed", membership(", removed_at, removed_date_precision", ", 10, 'day'"),
         true},
        {"blank slot label", membership(", slot_label", ", '  '"), false},
        {"is_removed with removed_at",
         membership(", removed_at, removed_date_precision, is_removed", ", 10, 'day', 1"), false},
        {"is_verified 2", membership(", is_verified", ", 2"), false},
        {"event with defaults only", event("", ""), true},
        {"event day precision without instant", event(", occurred_date_precision", ", 'day'"), false},
        {"event instant with unknown precision", event(", occurred_at", ", 10"), false},
        {"estimated unknown date", event(", occurred_date_is_estimated", ", 1"), false},
        {"correction of itself", event(", correction_of_event_id", ", 'e'"), false},
        {"correction of a missing event", event(", correction_of_event_id", ", 'nothing'"), true},
        {"event of a missing device",
         "INSERT INTO device_events (id, device_id, event_type, recorded_at) VALUES ('e', 'zz', 'note', 1)",
         false},
        {"outbox status sent",
         "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status) VALUES ('o', 'op', "
         "'k', '{}', "
         "1, 'sent')",
         false},
        {"outbox status failed_permanent",
         "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status) VALUES ('o', 'op', "
         "'k', '{}', "
         "1, 'failed_permanent')",
         true},
        {"link with no target",
         "INSERT INTO attachment_links (id, blob_id, created_at) VALUES ('l', 'b1', 1)", false},
        {"link with two targets",
         "INSERT INTO attachment_links (id, blob_id, device_id, event_id, created_at) VALUES ('l', 'b1', "
         "'d1', 'e', 1)",
         false},
        {"link with one target",
         "INSERT INTO attachment_links (id, blob_id, location_id, created_at) VALUES ('l', 'b1', 'loc', 1)",
         true},
        {"link of a missing blob",
         "INSERT INTO attachment_links (id, blob_id, device_id, created_at) VALUES ('l', 'zz', 'd1', 1)",
         false},
        {"blank project name", "INSERT INTO projects (id, name, name_normalized) VALUES ('q', ' ', '')",
         false},
        {"blank project code",
         "INSERT INTO projects (id, name, name_normalized, code) VALUES ('q', 'Q', 'q', ' ')", false},
        {"project its own parent",
         "INSERT INTO projects (id, name, name_normalized, parent_id) VALUES ('q', 'Q', 'q', 'q')", false},
        {"order of a missing project",
         "INSERT INTO projects (id, name, name_normalized, parent_id) VALUES ('q', 'Q', 'q', 'gone')", true},
        {"project link ending when it starts",
         "INSERT INTO project_device_links (id, project_id, device_id, linked_from, linked_to) VALUES ('k', "
         "'p1', "
         "'d1', 10, 10)",
         false},
        {"project link ending a second later",
         "INSERT INTO project_device_links (id, project_id, device_id, linked_from, linked_to) VALUES ('k', "
         "'p1', "
         "'d1', 10, 11)",
         true},
        {"journal row without state",
         "INSERT INTO file_save_journal (id, temp_path, created_at, updated_at) VALUES ('j', '/t', 1, 1)",
         false},
        {"setting without value", "INSERT INTO app_settings (key, value) VALUES ('k', NULL)", false},
    };
    for (const auto& c : cases) {
        // A new database for each case, because the builders reuse fixed ids: two accepted devices
        // would both be 'x' and the second would collide with the first.
        test::DatabaseFixture fixture;
        // Runs outside the try block, so trouble with the base rows cannot be mistaken for a
        // refusal of the case.
        test::runScript(fixture.db().connection(), kBase);
        bool accepted = true;
        try {
            fixture.db().execute(c.sql);
        } catch (const DatabaseError&) {
            // Other exception types are not caught here, so they fail the test instead of counting
            // as a refusal.
            accepted = false;
        }
        // A non-fatal check, so the remaining cases still run after a mismatch.
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(TableConstraints, DeletesThatCascadeAndDeletesThatAreRefused) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    test::runScript(db.connection(), kBase);
    // Device d2 sits in the middle: it is the child in m1 and the parent in m2, and it also has
    // project link k1 and draft dr. Identifier i1 and attachment link l1 point at d1, event e1
    // points at d3, and l1 also names blob b1. Project p2 has p1 as its parent.
    test::runScript(
        db.connection(),
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d3', 'Щит', 'щит');"
        "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id) VALUES ('m1', 'd1', 'd2'), "
        "('m2', 'd2', 'd3');"
        "INSERT INTO project_device_links (id, project_id, device_id) VALUES ('k1', 'p1', 'd2'), ('k2', "
        "'p1', 'd1');"
        "INSERT INTO projects (id, name, name_normalized, parent_id) VALUES ('p2', 'Заказ', 'заказ', 'p1');"
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES ('i1', 'd1', "
        "'A', 'A');"
        "INSERT INTO device_events (id, device_id, event_type, recorded_at) VALUES ('e1', 'd3', 'note', 1);"
        "INSERT INTO attachment_links (id, blob_id, device_id, created_at) VALUES ('l1', 'b1', 'd1', 1);"
        "INSERT INTO drafts (id, device_id, kind, payload, created_at, updated_at) VALUES ('dr', 'd2', "
        "'quick_entry', "
        "'{}', 1, 1);");

    // Identifiers, events and blobs still named by links hold their rows.
    EXPECT_THROW(db.execute("DELETE FROM devices WHERE id = 'd1'"), DatabaseError);
    // d3 is held by event e1. Its membership m2 would not stop the delete, as the removal of d2
    // below shows.
    EXPECT_THROW(db.execute("DELETE FROM devices WHERE id = 'd3'"), DatabaseError);
    EXPECT_THROW(db.execute("DELETE FROM file_blobs WHERE id = 'b1'"), DatabaseError);

    // Memberships (as parent and as child) and project links go with the device; its draft stays.
    db.execute("DELETE FROM devices WHERE id = 'd2'");
    EXPECT_EQ(db.assemblyMemberships().countWhere(), 0);
    // The one left is k2, which belongs to d1. It also shows that the refused delete of d1 did not
    // take that link away.
    EXPECT_EQ(db.projectDeviceLinks().countWhere(), 1);
    // Counts the row alone; what its device_id holds afterwards is not checked.
    EXPECT_EQ(db.drafts().countWhere(), 1);

    // A project takes its links but leaves its orders.
    db.execute("DELETE FROM projects WHERE id = 'p1'");
    // k2 was the last link and it named p1, so deleting that project empties the table even though
    // device d1 still exists.
    EXPECT_EQ(db.projectDeviceLinks().countWhere(), 0);
    // p2 remains although its parent is gone, in line with the accepted case of a project whose
    // parent does not exist.
    EXPECT_EQ(db.projects().countWhere("id = 'p2'"), 1);
}

}  // namespace
}  // namespace norvane
