// The derived tables on their own floor: builds in steps interrupted by writes on the program's connection,
// by a rollback and by another connection's commit, each ending as a fresh build and as the tables' plain
// statements; the latest-event pass's order against SQLite's own; read frames that share one read; the
// index's display names by id against the devices table through writes.

#include "data/derived_tables.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/latest_event_pass.h"
#include "data/read_frame.h"
#include "data/search_index.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// A small register written by plain statements: devices in assemblies (a loop among them), events with
// ties, corrections and no dates, projects with orders and links, outbox rows of every status.
void seed(AppDatabase& db) {
    // The fixed seed gives every call the same rows, so separate databases seeded here can be
    // compared and a failure comes back on the next run.
    std::mt19937 random(11);
    const auto pick = [&](int n) { return int(random() % unsigned(n)); };
    db.transaction([&] {
        for (int d = 0; d < 60; ++d) {
            const std::string id = "dev-" + std::to_string(d);
            db.execute("INSERT INTO devices (id, display_name, display_name_normalized) VALUES (?, ?, ?)",
                       params(id, "Насос " + std::to_string(d), "насос " + std::to_string(d)));
        }
        // A tree with three children to a parent: dev-1 to dev-3 hang under dev-0, dev-4 to dev-6
        // under dev-1. m-11, m-22 and m-33 are unverified; m-13, m-26 and m-39 are marked removed.
        for (int d = 1; d < 40; ++d) {
            db.execute(
                "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, is_verified, "
                "is_removed) VALUES (?, ?, ?, ?, ?)",
                params("m-" + std::to_string(d), "dev-" + std::to_string((d - 1) / 3),
                       "dev-" + std::to_string(d), d % 11 == 0 ? 0 : 1, d % 13 == 0 ? 1 : 0));
        }
        // A loop of two; a link reaches it.
        db.execute(
            "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id) VALUES ('m-loop', "
            "'dev-40', 'dev-41'), ('m-back', 'dev-41', 'dev-40')");
        static const char* const types[] = {"note", "fault", "repair", "test", "correction"};
        for (int e = 0; e < 700; ++e) {
            // Only dev-0 to dev-54 get events, which leaves dev-55 to dev-59 as devices without
            // any.
            const int device = pick(55);
            const bool dated = pick(10) != 0;
            // Few distinct dates, so that ties on the date and on the recording are common.
            const std::int64_t at = 1700000000 + std::int64_t(pick(20)) * 86400;
            // The random number at the front of the id keeps the order of ids apart from the order
            // of insertion, and the counter at its end keeps ids unique. An undated row still has
            // a recorded_at.
            db.execute(
                "INSERT INTO device_events (id, device_id, event_type, occurred_at, occurred_date_precision, "
                "recorded_at) VALUES (?, ?, ?, ?, ?, ?)",
                params("ev-" + std::to_string(1000 + pick(9000)) + "-" + std::to_string(e),
                       "dev-" + std::to_string(device), types[pick(5)],
                       dated ? SqlValue(at) : SqlValue(nullptr), dated ? "exact" : "unknown",
                       at + std::int64_t(pick(3)) * 3600));
        }
        db.execute(
            "INSERT INTO projects (id, name, name_normalized, parent_id) VALUES ('p-1', 'Первый', 'первый', "
            "NULL), ('p-2', 'Второй', 'второй', NULL), ('o-1', 'Заказ', 'заказ', 'p-1'), ('o-2', 'Заказ 2', "
            "'заказ 2', 'p-2')");
        // 7 and 45 share no factor, so the 30 links reach 30 different devices, none above dev-44.
        // l-25 gives 175 % 45 = 40 and so ties p-2 to dev-40, one of the two devices in the loop.
        for (int l = 0; l < 30; ++l) {
            static const char* const projects[] = {"p-1", "p-2", "o-1", "o-2"};
            db.execute(
                "INSERT INTO project_device_links (id, project_id, device_id, linked_to) VALUES (?, ?, ?, ?)",
                params("l-" + std::to_string(l), projects[l % 4], "dev-" + std::to_string(l * 7 % 45),
                       l % 7 == 0 ? SqlValue(std::int64_t{1700000000}) : SqlValue(nullptr)));
        }
        static const char* const statuses[] = {"pending",  "sending",          "confirmed",
                                               "conflict", "failed_retryable", "failed_permanent"};
        for (int o = 0; o < 80; ++o) {
            db.execute(
                "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status, entity_ids) "
                "VALUES (?, ?, 'device', '{}', 1700000000, ?, ?)",
                params("out-" + std::to_string(o), "op-" + std::to_string(o), statuses[pick(6)],
                       "[\"dev-" + std::to_string(pick(60)) + "\"]"));
        }
    });
}

// Every kept table against its plain statement, both ways: the tables that differ.
std::vector<std::string> differingFromPlain(AppDatabase& db) {
    std::vector<std::string> differing;
    int count = 0;
    // The list of tables and their statements comes from DerivedTables itself, so a table added to
    // that list is compared here with no change to the test.
    const DerivedTables::Fresh* forms = DerivedTables::freshForms(count);
    for (int i = 0; i < count; ++i) {
        const std::string kept = std::string("SELECT ") + forms[i].columns + " FROM temp." + forms[i].table;
        // The statement is wrapped as a subquery so that it stays one operand of EXCEPT even if it
        // is itself a compound.
        const std::string fresh = std::string("SELECT * FROM (") + forms[i].select + ")";
        // Each direction counts the rows that only one side has, and a sum of zero means equal
        // sets. EXCEPT drops duplicates and takes 1 and 1.0 as equal, so a doubled row or a
        // changed storage class goes unnoticed here; contentsOf shows both.
        const auto row =
            db.selectFirst("SELECT (SELECT count(*) FROM (" + fresh + " EXCEPT " + kept +
                           ")) + (SELECT count(*) FROM (" + kept + " EXCEPT " + fresh + ")) AS n");
        if (row->integer("n") != 0) differing.emplace_back(forms[i].table);
    }
    return differing;
}

// Every kept table's rows, in one order, with their storage classes.
std::vector<std::string> contentsOf(AppDatabase& db) {
    std::vector<std::string> out;
    int count = 0;
    const DerivedTables::Fresh* forms = DerivedTables::freshForms(count);
    for (int i = 0; i < count; ++i) {
        std::string columns = forms[i].columns;
        // Turns a column list into one expression: "a, b" becomes quote(a) || '|' || quote(b).
        // quote writes 1, 1.0, '1' and X'31' differently and gives the text NULL for a null, so
        // that one null does not make the whole row null.
        std::string typed = "quote(" + columns + ")";
        // The search goes on from inside the text just put in, which has no ", " of its own, so a
        // replaced separator is not found again.
        for (std::size_t at = typed.find(", "); at != std::string::npos; at = typed.find(", ", at + 10))
            typed.replace(at, 2, ") || '|' || quote(");
        // Sorting by the columns takes away the order in which the rows were written, which
        // differs between a build in steps and a build at once.
        for (const auto& row : db.select(std::string("SELECT ") + typed + " AS r FROM temp." +
                                         forms[i].table + " ORDER BY " + columns))
            out.push_back(std::string(forms[i].table) + ": " + row.text("r").value_or(""));
    }
    return out;
}

// One step of the build, taken while the connection is held. True means that there is more to do.
bool step(AppDatabase& db) {
    return db.connection().hold([&] { return db.derived().buildStep(); });
}

// Steps until nothing is left. The bound turns a build that never ends into a failure. ASSERT_LT
// leaves only this function, not the test that called it, so callers check readiness for
// themselves before they trust the tables.
void buildAll(AppDatabase& db) {
    for (int steps = 0; step(db); ++steps) ASSERT_LT(steps, 5000);
}

// GoogleTest makes a new object for each test, so every test starts from its own seeded file and
// its writes do not reach another test.
class DerivedTablesTest : public ::testing::Test {
  protected:
    void SetUp() override { seed(fixture.db()); }

    AppDatabase& db() { return fixture.db(); }
    // The tables as a build at once on a connection of its own gives them.
    std::vector<std::string> freshBuild() {
        // TEMP tables belong to one connection, so this one sees nothing that db() has built and
        // starts from the file alone. It sees committed rows only: call it outside an open
        // transaction.
        AppDatabase other(fixture.file());
        other.open();
        other.connection().hold([&] {
            other.derived().buildSearchTables();
            other.derived().buildLatestEvent();
            other.derived().ensureClosure();
        });
        return contentsOf(other);
    }
    // Asks for all three parts within one hold, after beginRead. The closure's state is read from
    // its row in temp.derived_state, where an empty value does not equal 1 and so counts as not
    // ready.
    bool ready() {
        return db().connection().hold([&] {
            db().derived().beginRead();
            return db().derived().searchTablesReady() && db().derived().latestEventReady() &&
                   db().selectFirst("SELECT ready FROM temp.derived_state WHERE name = 'closure'")
                           ->integer("ready") == 1;
        });
    }

    test::DatabaseFixture fixture;
};

// Pairs each write with several points of interruption, each pair on its own database. The
// finished tables are then compared twice: as sets with the plain statements, and row by row,
// storage classes included, with a build at once on a second connection.
TEST_F(DerivedTablesTest, ABuildInStepsInterruptedAnywhereEndsAsAFreshBuildAndThePlainStatements) {
    struct Case {
        const char* what;
        std::function<void(AppDatabase& db, const std::filesystem::path& file)> write;
    };
    const Case cases[] = {
        {"a newer event and a correction",
         [](AppDatabase& db, const std::filesystem::path&) {
             // Seeded dates end at 1700000000 + 19 * 86400 = 1701641600, so ev-new becomes the
             // latest event of dev-3. ev-corr is later still but a correction, which is passed
             // over, so dev-4 has to keep the event it had.
             db.execute(
                 "INSERT INTO device_events (id, device_id, event_type, occurred_at, "
                 "occurred_date_precision, "
                 "recorded_at) VALUES ('ev-new', 'dev-3', 'repair', 1800000000, 'exact', 1800000000), "
                 "('ev-corr', 'dev-4', 'correction', 1900000000, 'exact', 1900000000)");
         }},
        {"an event moved and one deleted",
         [](AppDatabase& db, const std::filesystem::path&) {
             // Moves the last inserted event to dev-57, which has no events from the seed: one
             // device may lose its latest event while another gains its first.
             db.execute(
                 "UPDATE device_events SET device_id = 'dev-57' WHERE rowid = (SELECT max(rowid) FROM "
                 "device_events)");
             db.execute("DELETE FROM device_events WHERE rowid = (SELECT min(rowid) FROM device_events)");
         }},
        {"a device created for events that name no device row",
         [](AppDatabase& db, const std::filesystem::path&) {
             db.execute("PRAGMA foreign_keys = OFF");
             db.execute(
                 "INSERT INTO device_events (id, device_id, event_type, occurred_at, "
                 "occurred_date_precision, "
                 "recorded_at) VALUES ('ev-early', 'dev-late', 'fault', 1750000000, 'exact', 1750000000)");
             db.execute("PRAGMA foreign_keys = ON");
             db.execute(
                 "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('dev-late', "
                 "'Поздний', "
                 "'поздний')");
         }},
        {"links and memberships changed",
         [](AppDatabase& db, const std::filesystem::path&) {
             // Four kinds of change at once: a new link into the loop of dev-40 and dev-41, a
             // linked_to set on a link that had none, dev-4 taken from under dev-1 while devices
             // still hang below it, and the order o-2 moved from p-2 to p-1.
             db.execute(
                 "INSERT INTO project_device_links (id, project_id, device_id) VALUES ('l-new', 'o-1', "
                 "'dev-41')");
             db.execute("UPDATE project_device_links SET linked_to = 1700000000 WHERE id = 'l-3'");
             db.execute("UPDATE assembly_memberships SET is_removed = 1 WHERE id = 'm-4'");
             db.execute("UPDATE projects SET parent_id = 'p-1' WHERE id = 'o-2'");
         }},
        {"outbox rows added, confirmed and deleted",
         [](AppDatabase& db, const std::filesystem::path&) {
             db.execute(
                 "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status, entity_ids) "
                 "VALUES ('out-new', 'op-new', 'device', '{}', 1700000000, 'pending', '[\"dev-9\"]')");
             db.execute("UPDATE sync_outbox SET status = 'confirmed' WHERE id = 'out-1'");
             db.execute("UPDATE sync_outbox SET status = 'pending' WHERE id = 'out-2'");
             db.execute("DELETE FROM sync_outbox WHERE id = 'out-3'");
         }},
        {"writes rolled back",
         [](AppDatabase& db, const std::filesystem::path&) {
             // A type of its own, so that the catch below takes only this deliberate throw and a
             // database error still fails the test.
             struct Undo {};
             try {
                 db.transaction([&] {
                     db.execute("DELETE FROM sync_outbox");
                     db.execute("DELETE FROM project_device_links");
                     db.execute("UPDATE device_events SET event_type = 'correction'");
                     // Leaving by an exception is what makes the transaction roll back. The build
                     // must then end as if none of the three statements had run.
                     throw Undo{};
                 });
             } catch (const Undo&) {
             }
         }},
        {"another connection's commit",
         [](AppDatabase&, const std::filesystem::path& file) {
             // These rows are committed through a different connection, so no statement run on db
             // announces them. ev-far is later than every seeded event and has to become the
             // latest of dev-8.
             AppDatabase other(file);
             other.open();
             other.transaction([&] {
                 other.execute(
                     "INSERT INTO device_events (id, device_id, event_type, occurred_at, "
                     "occurred_date_precision, recorded_at) VALUES ('ev-far', 'dev-8', 'test', 1850000000, "
                     "'exact', 1850000000)");
                 other.execute(
                     "INSERT INTO project_device_links (id, project_id, device_id) VALUES ('l-far', 'p-2', "
                     "'dev-50')");
                 other.execute("UPDATE sync_outbox SET status = 'confirmed' WHERE id = 'out-5'");
             });
         }},
    };
    for (const Case& c : cases) {
        // Each interruption after a different number of steps, the first few and then every few more.
        for (const int after : {0, 1, 3, 6, 12, 25}) {
            test::DatabaseFixture own;
            seed(own.db());
            AppDatabase& db = own.db();
            // Short runs spread the 700 events over many steps, so that the later points of
            // interruption can still fall inside the build.
            db.connection().hold([&] { db.derived().limitRuns(20); });
            int steps = 0;
            bool more = true;
            // With after at 0 the loop takes no step and more stays true, so the write comes
            // before the build has begun.
            for (; more && steps < after; ++steps) more = step(db);
            // The build ended before the write could interrupt it. Larger counts would end the
            // same way, so the next case follows.
            if (!more) break;
            c.write(db, own.file());
            buildAll(db);
            const bool built = db.connection().hold([&] {
                db.derived().beginRead();
                return db.derived().latestEventReady() && db.derived().searchTablesReady();
            });
            // Comparing half-built tables would only bury the cause under differences, so the test
            // stops here.
            ASSERT_TRUE(built) << c.what << " after " << after << " steps";
            // The closure is not covered by the two flags just checked, and a write may have
            // touched what it is built from, so it is brought up to date before the comparison.
            db.connection().hold([&] { db.derived().ensureClosure(); });
            EXPECT_EQ(differingFromPlain(db), std::vector<std::string>{}) << c.what << " after " << after;
            // The same build as freshBuild makes, written out because that method works on the
            // file of the class's fixture and not on this one.
            AppDatabase other(own.file());
            other.open();
            other.connection().hold([&] {
                other.derived().buildSearchTables();
                other.derived().buildLatestEvent();
                other.derived().ensureClosure();
            });
            EXPECT_EQ(contentsOf(db), contentsOf(other)) << c.what << " after " << after;
        }
    }
}

TEST_F(DerivedTablesTest, TheTablesStayAsAFreshBuildThroughWritesOnceBuilt) {
    // Everything is built first, the closure included, so that the writes below meet finished
    // tables and not a build under way.
    buildAll(db());
    ASSERT_TRUE(ready());
    // An undated event stays undated, since NULL + 1 is NULL; the dated ones of dev-7 all move by
    // a second.
    db().execute("UPDATE device_events SET occurred_at = occurred_at + 1 WHERE device_id = 'dev-7'");
    db().execute("DELETE FROM assembly_memberships WHERE id = 'm-2'");
    db().execute("UPDATE sync_outbox SET status = 'failed_retryable' WHERE status = 'confirmed'");
    db().execute(
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('dev-new', 'Новый', "
        "'новый')");
    // No further build steps are taken: after the writes, beginRead and ensureClosure alone must
    // be enough to make the tables right.
    db().connection().hold([&] {
        db().derived().beginRead();
        db().derived().ensureClosure();
    });
    EXPECT_EQ(differingFromPlain(db()), std::vector<std::string>{});
    EXPECT_EQ(contentsOf(db()), freshBuild());
}

// The readers beside the steps go through the events' index by device, looking up only the rows of each
// device's latest dates; a value they cannot resume after, or no such index, leaves the pass by rowid.
TEST_F(DerivedTablesTest, TheEventsReadBesideTheStepsGiveThePlainStatementWhateverTheRows) {
    const auto event = [](AppDatabase& db, const std::string& id, const std::string& device,
                          const std::string& type, const SqlValue& at, std::int64_t recorded) {
        db.execute(
            "INSERT INTO device_events (id, device_id, event_type, occurred_at, occurred_date_precision, "
            "recorded_at) VALUES (?, ?, ?, ?, 'exact', ?)",
            params(id, device, type, at, recorded));
    };
    struct Case {
        const char* what;
        std::function<void(AppDatabase& db)> write;
        // The latest event of dev-5 afterwards.
        const char* latest;
    };
    const Case cases[] = {
        {"every row of the latest date a correction",
         [&](AppDatabase& db) {
             // Both rows of the later date are corrections, so the search has to go back from
             // 1991000000 to 1990000000 to find x-1.
             event(db, "x-1", "dev-5", "repair", std::int64_t{1990000000}, 1);
             event(db, "x-2", "dev-5", "correction", std::int64_t{1991000000}, 5);
             event(db, "x-3", "dev-5", "correction", std::int64_t{1991000000}, 6);
         },
         "x-1"},
        {"one date for more rows than a run, by recording and then id",
         [&](AppDatabase& db) {
             // 45 rows share a date while runs are limited to 20. The highest recording, 3,
             // belongs to k = 3, 7, 11 and so on, and among these k = 39 has the highest id: 100 +
             // 663 % 45 = 133. y-144 has a higher id but comes from k = 37, recorded at 1, and so
             // loses.
             for (int k = 0; k < 45; ++k)
                 event(db, "y-" + std::to_string(100 + (k * 17) % 45), "dev-5",
                       k % 9 == 0 ? "correction" : "note", std::int64_t{1992000000}, k % 4);
         },
         "y-133"},
        {"a text date after every number",
         [&](AppDatabase& db) {
             // SQLite sorts text after every number, so z-1 counts as later than z-2 although its
             // date is no date at all.
             event(db, "z-1", "dev-5", "fault", std::string("не дата"), 1);
             event(db, "z-2", "dev-5", "repair", std::int64_t{1993000000}, 2);
         },
         "z-1"},
        {"a device id and a date stored as blobs",
         [&](AppDatabase& db) {
             // A blob never equals a text in SQLite, so b-1 belongs to a device key of its own and
             // matches no device row, hence the switch. Its later date must not count for dev-5,
             // whose latest is b-3. b-2 puts a blob where a date is expected.
             db.execute("PRAGMA foreign_keys = OFF");
             db.execute(
                 "INSERT INTO device_events (id, device_id, event_type, occurred_at, "
                 "occurred_date_precision, "
                 "recorded_at) VALUES ('b-1', CAST('dev-5' AS BLOB), 'fault', 1994000000, 'exact', 1), "
                 "('b-2', 'dev-6', 'fault', x'01', 'exact', 1)");
             db.execute("PRAGMA foreign_keys = ON");
             event(db, "b-3", "dev-5", "test", std::int64_t{1993500000}, 1);
         },
         "b-3"},
        {"no index by device",
         [&](AppDatabase& db) {
             db.execute("DROP INDEX ix_events_device");
             event(db, "n-1", "dev-5", "test", std::int64_t{1993600000}, 1);
         },
         "n-1"},
    };
    for (const Case& c : cases) {
        test::DatabaseFixture own;
        seed(own.db());
        AppDatabase& db = own.db();
        // Here the rows are what varies, not the point of interruption, so the write is complete
        // before the first step.
        c.write(db);
        db.connection().hold([&] { db.derived().limitRuns(20); });
        buildAll(db);
        ASSERT_TRUE(db.connection().hold([&] { return db.derived().latestEventReady(); })) << c.what;
        db.connection().hold([&] { db.derived().ensureClosure(); });
        EXPECT_EQ(differingFromPlain(db), std::vector<std::string>{}) << c.what;
        const auto latest =
            db.selectFirst("SELECT event_id FROM temp.latest_event WHERE device_id = 'dev-5'");
        // A missing row or a null id reads as an empty string, which none of the cases expects, so
        // either one fails.
        EXPECT_EQ(latest ? latest->text("event_id").value_or("") : "", c.latest) << c.what;
    }
}

// The pass keeps the event SQLite's ORDER BY puts first: values of every storage class, an integer against
// a real of the same or a nearby value, texts and blobs by their bytes.
TEST(LatestEventPass, ValuesCompareAsSQLiteOrdersThem) {
    test::DatabaseFixture fixture;
    AppDatabase& db = fixture.db();
    // A column without a declared type has no affinity, so each value keeps the storage class it
    // was written with.
    db.execute("CREATE TEMP TABLE vals (v)");
    // The close pairs are the hard ones. 9223372036854775807.0 is stored as 2^63, one more than
    // the greatest integer, so a comparison that first turned the integer into a double would
    // wrongly call the two equal. 1 and 1.0 do compare equal, and only their rowids order them.
    db.execute(
        "INSERT INTO vals VALUES (NULL), (0), (-1), (1), (0.5), (1.0), (-0.0), (9223372036854775807), "
        "(9223372036854775807.0), (-9223372036854775808), (-9.3e18), (1e300), ('a'), ('ab'), ('B'), ('я'), "
        "(''), (x''), (x'61'), (x'00'), (2), (2.0000000001), (1.9999999999)");
    std::vector<std::string> sqliteOrder;
    for (const auto& row : db.select("SELECT quote(v) AS q FROM vals ORDER BY v, rowid"))
        sqliteOrder.push_back(row.text("q").value_or(""));
    // Kept in picks, in each of their four places, beside values of every length: a pick hands back what it
    // was given whether its bytes stay in place or go to the heap.
    struct Held {
        std::string quoted;
        latest::Pick pick;
        int field;
    };
    // Reads the value back from the place it was put in. The numbers follow the order of the
    // arguments of set: occurred_at, recorded_at, id, type.
    const auto valueOf = [](const Held& h) {
        const latest::Pick& p = h.pick;
        return h.field == 0   ? p.occurredAt()
               : h.field == 1 ? p.recordedAt()
               : h.field == 2 ? p.id()
                              : p.type();
    };
    std::vector<Held> held;
    const std::string longText(70, 'x');
    const std::string shortText = "ab";
    int n = 0;
    db.connection().scan("SELECT quote(v), v FROM vals ORDER BY rowid", {}, [&](const Database::RawRow& row) {
        // The place under test goes round with the row number, so the values are spread over all
        // four fields. The values are looked at only after the scan has ended, when SQLite no
        // longer keeps the row's bytes, so a pick must hold its own.
        Held h{std::string(row.text(0)), {}, n % 4};
        // Beside long texts (the bytes on the heap) or short ones (in place), after a pick of long ones.
        const latest::ValueView filler{SQLITE_TEXT, 0, 0, n % 2 == 1 ? longText : shortText};
        const latest::ValueView wide{SQLITE_TEXT, 0, 0, longText};
        latest::ValueView views[4] = {filler, filler, filler, filler};
        // Every third pick also gets a null in the field after the one under test, which can never
        // be the tested field itself.
        if (n % 3 == 0) views[(n + 1) % 4] = latest::ValueView{SQLITE_NULL, 0, 0, {}};
        views[h.field] = latest::viewOf(row, 1);
        // Half of the picks are filled twice, so that old long values have to give way to new ones
        // that may be shorter or null.
        if (n % 4 < 2) h.pick.set(n, wide, wide, wide, wide);
        h.pick.set(n, views[0], views[1], views[2], views[3]);
        ++n;
        // The pick is moved here, and again by the sort below, and has to keep its values through
        // both.
        held.push_back(std::move(h));
    });
    // The values beside it come back as given too.
    for (const Held& h : held) {
        const latest::ValueView around[] = {h.pick.occurredAt(), h.pick.recordedAt(), h.pick.id(),
                                            h.pick.type()};
        for (int field = 0; field < 4; ++field) {
            if (field == h.field) continue;
            // event is the row number given to set, so the filling can be worked out again from
            // it. Number 3 tests field 3, has a null in field 0 and long texts in fields 1 and 2.
            const bool null = h.pick.event % 3 == 0 && field == (h.pick.event + 1) % 4;
            EXPECT_EQ(around[field].type, null ? SQLITE_NULL : SQLITE_TEXT) << h.quoted << field;
            EXPECT_EQ(around[field].bytes, null                    ? ""
                                           : h.pick.event % 2 == 1 ? longText
                                                                   : shortText)
                << h.quoted << field;
        }
    }
    // The sort must be stable: equal values then stay in the order of the scan, which is by rowid,
    // as in the query's second sort key.
    std::stable_sort(held.begin(), held.end(), [&](const Held& a, const Held& b) {
        return latest::compareValues(valueOf(a), valueOf(b)) < 0;
    });
    std::vector<std::string> passOrder;
    for (const Held& h : held) passOrder.push_back(h.quoted);
    EXPECT_EQ(passOrder, sqliteOrder);
}

// Passes over shares of the rowids, merged in whatever order their readings end, keep each device's event
// that one pass over every row keeps: the first in the table's order, and of rows tied on every value the
// earliest; kept by device number, the same for every device with a row.
TEST(LatestEventPass, SharesMergedInAnyOrderKeepWhatOnePassKeeps) {
    test::DatabaseFixture fixture;
    AppDatabase& db = fixture.db();
    db.execute("CREATE TEMP TABLE device_events (device_id, occurred_at, recorded_at, id, event_type)");
    std::mt19937 random(5);
    const auto pick = [&](int n) { return std::int64_t(random() % unsigned(n)); };
    db.transaction([&] {
        // There are 12 * 3 * 2 * 3 = 216 different rows at most, so 600 rows are bound to hold
        // full ties. All are notes, so none is passed over as a correction.
        for (int e = 0; e < 600; ++e) {
            // Few values of each, so that rows tied on all three are common.
            db.execute(
                "INSERT INTO temp.device_events VALUES (?, ?, ?, ?, 'note')",
                params("dev-" + std::to_string(pick(12)), pick(3), pick(2), "ev-" + std::to_string(pick(3))));
        }
    });
    // The pass reads main.device_events: the TEMP table stands for it under the same name.
    std::string select = latest::kEventRunSelect;
    // Only the first "main." is replaced. Without one, find gives npos and replace throws, so a
    // changed statement is noticed here.
    select.replace(select.find("main."), 5, "temp.");
    const auto passOver = [&](std::int64_t after, std::int64_t last) {
        auto pass = std::make_unique<latest::Pass>();
        bool odd = false;
        db.connection().scan(select, params(after, last, std::int64_t{1000}),
                             [&](const Database::RawRow& row) { pass->take(row, odd); });
        EXPECT_FALSE(odd);
        return pass;
    };
    // Gives the kept event's number for each device, or -1 where there is none. Rows tied on every
    // value differ in nothing but this number, so comparing ids would not show which of them was
    // kept. A key is the device id with a "t" in front.
    const auto picks = [](const latest::Pass& pass) {
        std::vector<std::int64_t> events;
        for (int d = 0; d < 12; ++d) {
            const auto* entry = pass.find("tdev-" + std::to_string(d));
            events.push_back(entry ? entry->second.event : -1);
        }
        return events;
    };
    // The passes by device number know only devices with a row: dev-10 and dev-11 have none.
    for (int d = 0; d < 10; ++d) {
        db.execute("INSERT INTO devices (id, display_name, display_name_normalized) VALUES (?, 'Н', 'н')",
                   params("dev-" + std::to_string(d)));
    }
    bool odd = false;
    // Read after the devices are inserted, because it knows only those present now, and then given
    // to every dense pass, so that their device numbers agree when they are merged.
    const auto keys = latest::DeviceKeys::read(db.connection(), odd);
    ASSERT_TRUE(keys != nullptr);
    const auto densePassOver = [&](std::int64_t after, std::int64_t last) {
        auto pass = std::make_unique<latest::DensePass>(keys);
        bool oddHere = false;
        db.connection().scan(select, params(after, last, std::int64_t{1000}),
                             [&](const Database::RawRow& row) { pass->take(row, oddHere); });
        EXPECT_FALSE(oddHere);
        return pass;
    };
    const auto densePicks = [&](const latest::DensePass& pass) {
        std::vector<std::int64_t> events(12, -1);
        for (const latest::Row& row : pass.rows()) {
            // The key without its first character is the device id, and the number kept beside it
            // must be the rowid of that device.
            EXPECT_EQ(db.selectFirst("SELECT rowid AS n FROM devices WHERE id = ?",
                                     params(std::string(row.key.substr(1))))
                          ->integer("n"),
                      row.drow);
            // Skips the five characters of "tdev-", so that "tdev-7" fills place 7. A device the
            // pass does not report keeps its -1.
            events[std::size_t(std::stoi(std::string(row.key.substr(5))))] = row.pick->event;
        }
        return events;
    };
    const auto whole = passOver(0, 600);
    std::vector<std::int64_t> withRows = picks(*whole);
    // The single pass also keeps events for dev-10 and dev-11, which the passes by device number
    // must leave out, so their expected places are cleared.
    withRows[10] = withRows[11] = -1;
    // Entry i of an order stands for the share from edges[i] to edges[i + 1]. The order 2, 1, 0
    // begins with the share from 400 to 600, so the earliest of several tied rows may arrive last
    // and still has to win.
    const std::int64_t edges[] = {0, 150, 400, 600};
    for (const auto& order : std::vector<std::vector<int>>{{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}}) {
        auto merged = passOver(edges[order[0]], edges[order[0] + 1]);
        auto dense = densePassOver(edges[order[0]], edges[order[0] + 1]);
        for (std::size_t k = 1; k < order.size(); ++k) {
            // The share is destroyed at the end of each round while merged lives on, so a merge
            // must leave nothing that points into the share.
            auto share = passOver(edges[order[k]], edges[order[k] + 1]);
            merged->mergeFrom(*share);
            auto denseShare = densePassOver(edges[order[k]], edges[order[k] + 1]);
            dense->mergeFrom(*denseShare);
        }
        EXPECT_EQ(picks(*merged), picks(*whole)) << order[0] << order[1] << order[2];
        EXPECT_EQ(densePicks(*dense), withRows) << order[0] << order[1] << order[2];
    }
}

// A frame inside another shares its read: another connection's commit meanwhile is followed by the next
// frame, not half-way through the outer one; a write inside the outer frame is followed at once.
TEST_F(DerivedTablesTest, FramesInsideAFrameShareItsRead) {
    buildAll(db());
    // Takes the frame as a parameter, so that the same count can be run in a new frame or asked of
    // the outer frame directly.
    const auto unconfirmed = [&](ReadFrame& frame) {
        return db()
            .selectFirst("SELECT count(*) AS n FROM " + frame.unconfirmedRows())
            ->integer("n")
            .value_or(0);
    };
    const std::int64_t before = ReadFrame::run(db(), unconfirmed);
    ReadFrame::run(db(), [&](ReadFrame& outer) {
        EXPECT_EQ(unconfirmed(outer), before);
        AppDatabase other(fixture.file());
        other.open();
        other.execute(
            "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status) VALUES ('out-x', "
            "'op-x', 'device', '{}', 1700000000, 'pending')");
        // A read of its own would already count out-x here and give before + 1.
        EXPECT_EQ(ReadFrame::run(db(), unconfirmed), before);
        EXPECT_NE(ReadFrame::run(db(), [](ReadFrame& frame) { return frame.searchIndex(); }), nullptr);

        db().execute(
            "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('dev-in', 'Внутри', "
            "'внутри')");
        // The index reads the new row again when the next frame begins: it can answer at once.
        EXPECT_NE(ReadFrame::run(db(), [](ReadFrame& frame) { return frame.searchIndex(); }), nullptr);
    });
    // The outer frame has ended, so this one sees the other connection's commit. The device
    // inserted meanwhile adds no outbox row, so the difference is exactly one.
    EXPECT_EQ(ReadFrame::run(db(), unconfirmed), before + 1);
}

// The ids, among the devices' and a few others, whose name from the index is not the table's.
std::vector<std::string> namesDifferingFromTable(AppDatabase& db, const std::vector<std::string>& others) {
    return ReadFrame::run(db, [&](ReadFrame& frame) {
        std::vector<std::string> differing;
        const SearchIndex* index = frame.searchIndex();
        // Without this entry a missing index would give an empty list and look like full
        // agreement.
        if (index == nullptr) return std::vector<std::string>{"(no index)"};
        std::vector<std::string> ids = others;
        for (const auto& row : db.select("SELECT id FROM devices")) ids.push_back(*row.text("id"));
        for (const std::string& id : ids) {
            const auto row = db.selectFirst("SELECT display_name FROM devices WHERE id = ?", params(id));
            const std::string* name = index->displayNameOf(id);
            const std::optional<std::string> stored = row ? row->text("display_name") : std::nullopt;
            // The first half finds an id known to only one side, the second two names that differ.
            // When the second half is reached with a name, the first has already shown that stored
            // has a value. An id unknown to both sides counts as agreement.
            if ((name == nullptr) != !stored || (name != nullptr && *name != *stored))
                differing.push_back(id);
        }
        return differing;
    });
}

TEST_F(DerivedTablesTest, TheIndexNamesEachDeviceByIdAsTheTableThroughWrites) {
    buildAll(db());
    // Ids worth asking for when the table lacks them: one that never exists, two that the writes
    // below take away, two that they bring in, and the empty id.
    const std::vector<std::string> others = {"dev-gone", "dev-58", "dev-59", "dev-new", "dev-58-b", ""};
    EXPECT_EQ(namesDifferingFromTable(db(), others), std::vector<std::string>{});
    // dev-58 and dev-59 can be renamed and deleted because no seeded event, membership or link
    // refers to them. The last write gives dev-8 the name that dev-7 already has, so a lookup that
    // went by name could not tell them apart.
    const std::vector<std::string> writes = {
        "UPDATE devices SET display_name = 'Насос новый' WHERE id = 'dev-3'",
        "DELETE FROM devices WHERE id = 'dev-59'",
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('dev-new', 'Новый', "
        "'новый')",
        // The row keeps its rowid under another id: the old id names nothing any more.
        "UPDATE devices SET id = 'dev-58-b' WHERE id = 'dev-58'",
        "UPDATE devices SET display_name = 'Насос 7' WHERE id = 'dev-8'",
    };
    // The writes add up, and the names are compared after each one, so a failure points to the
    // statement that caused it.
    for (const std::string& write : writes) {
        db().execute(write);
        EXPECT_EQ(namesDifferingFromTable(db(), others), std::vector<std::string>{}) << write;
    }
    // Another connection's rename, which the index learns of only by the file's data version.
    AppDatabase other(fixture.file());
    other.open();
    other.execute("UPDATE devices SET display_name = 'Чужой' WHERE id = 'dev-1'");
    // db() has written nothing since the last comparison, so the new frame has to notice the
    // change in the file by itself.
    EXPECT_EQ(namesDifferingFromTable(db(), others), std::vector<std::string>{});
}

}  // namespace
}  // namespace norvane
