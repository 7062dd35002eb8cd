/*
 * Checks how AssemblyQueries answers what stands in what, now or on a given day, from stored
 * memberships with dates of varying precision. Tests write devices first, then memberships, and
 * compare short text lines or id lists, so both content and order count. Questions about a day
 * accept only confirmed memberships with dates precise enough and put doubtful ones in a separate
 * list with a reason; questions about now ignore precision. Later tests store data that normal use
 * would not produce: loops, missing devices and two current parents.
 */
#include "domain/assembly_queries.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "data/app_database.h"
#include "domain/calendar.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

using P = DatePrecision;
using std::nullopt;

using test::utc;

using test::date;

// Filled by position in the tests, so the order of the members matters. The defaults describe a
// confirmed membership that has not ended; a null date goes with the precision "unknown".
struct Membership {
    std::string id;
    std::string parent;
    std::string child;
    std::optional<Instant> installedAt;
    P installedPrecision = P::unknown;
    std::optional<Instant> removedAt = nullopt;
    P removedPrecision = P::unknown;
    bool verified = true;
    bool removedUndated = false;
};

class AssemblyQueriesTest : public ::testing::Test {
  protected:
    // The id also serves as the display name and its normalized form. Devices must be added before
    // memberships that name them, or the foreign keys reject the row.
    void addDevices(std::initializer_list<const char*> ids) {
        for (const char* id : ids) db.devices().insert(DevicesCompanion::insert(id, id, id));
    }

    // Both precision columns are written even when the date is null, so the stored code is then
    // the one for "unknown" and not a database default.
    void add(const Membership& m) {
        auto row = AssemblyMembershipsCompanion::insert(m.id, m.parent, m.child);
        row.installedAt = m.installedAt;
        row.installedDatePrecision = std::string(datePrecisionCode(m.installedPrecision));
        row.removedAt = m.removedAt;
        row.removedDatePrecision = std::string(datePrecisionCode(m.removedPrecision));
        row.isVerified = m.verified;
        row.isRemoved = m.removedUndated;
        db.assemblyMemberships().insert(row);
    }

    // "depth child membership [note]" per entry, in the order given.
    static std::vector<std::string> rows(const std::vector<CompositionEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) {
            std::string line =
                std::to_string(entry.depth) + " " + entry.device.id + " " + entry.membership.id;
            if (entry.note) line += " [" + *entry.note + "]";
            out.push_back(line);
        }
        return out;
    }

    static std::vector<std::string> ids(const std::vector<Device>& devices) {
        std::vector<std::string> out;
        for (const auto& device : devices) out.push_back(device.id);
        return out;
    }

    // The order of these members matters: the folder must exist before the database file is opened
    // in it, and the database before the queries that use it. They are destroyed in reverse.
    test::TempDir dir;
    AppDatabase db{dir / "register.db"};
    AssemblyQueries queries{db};
};

// A rack R with units, modules inside the units and a board inside a module; asked mostly on 8 March 2024.
class ThreeLevelAssemblyTest : public AssemblyQueriesTest {
  protected:
    // The shape is R over U1 to U5, U1 over M1, M2 and M4, U2 over M3, and M1 over B1. B1 is on
    // the third level, so it shows where a listing limited to two levels stops.
    void SetUp() override {
        addDevices({"R", "U1", "U2", "U3", "U4", "U5", "M1", "M2", "M3", "M4", "B1"});
        add({"m-u4", "R", "U4", nullopt, P::unknown});  // installation date unknown
        add({"m-u5", "R", "U5", utc(2024, 2, 1), P::day, utc(2024, 3, 8), P::day});  // removed on 8 March
        add({"m-u3", "R", "U3", utc(2024, 3, 1), P::month});  // approximate: March 2024
        add({"m-u1", "R", "U1", utc(2024, 3, 2), P::day});
        add({"m-u2", "R", "U2", utc(2024, 3, 5, 10), P::exact, utc(2024, 3, 20, 12), P::exact});
        add({"m-m1", "U1", "M1", utc(2024, 3, 3), P::day});
        add({"m-m4", "U1", "M4", utc(2024, 3, 4), P::exact});
        add({"m-m2", "U1", "M2", utc(2024, 3, 10), P::day});
        add({"m-m3", "U2", "M3", utc(2024, 3, 6), P::day});
        add({"m-b1", "M1", "B1", utc(2024, 3, 3), P::day});
    }
};

TEST_F(ThreeLevelAssemblyTest, CompositionOnDayListsReliableMembershipsTwoLevelsDeep) {
    // Children follow their unit directly, ordered by installation date. U5 is out because a
    // device removed on a day no longer counts on that day, M2 comes only on 10 March, and B1
    // would be at depth 3. U3 and U4 have no reliable date.
    const std::vector<std::string> onMarch8 = {"1 U1 m-u1", "2 M1 m-m1", "2 M4 m-m4", "1 U2 m-u2",
                                               "2 M3 m-m3"};
    EXPECT_EQ(rows(queries.compositionOnDay("R", date(2024, 3, 8))), onMarch8);
    // One day earlier U5 is still in, and it comes first because it was installed on 1 February.
    const std::vector<std::string> onMarch7 = {"1 U5 m-u5", "1 U1 m-u1", "2 M1 m-m1",
                                               "2 M4 m-m4", "1 U2 m-u2", "2 M3 m-m3"};
    EXPECT_EQ(rows(queries.compositionOnDay("R", date(2024, 3, 7))), onMarch7);
    // U2 left on 20 March, and M2 came into U1 on 10 March.
    const std::vector<std::string> onMarch21 = {"1 U1 m-u1", "2 M1 m-m1", "2 M4 m-m4", "2 M2 m-m2"};
    EXPECT_EQ(rows(queries.compositionOnDay("R", date(2024, 3, 21))), onMarch21);
    // The earliest dated installation is 1 February, so the day before gives an empty list and not
    // an error.
    EXPECT_EQ(rows(queries.compositionOnDay("R", date(2024, 1, 31))), std::vector<std::string>{});
}

TEST_F(ThreeLevelAssemblyTest, PossiblyInsideListsOnlyUnreliableMembershipsWithTheirReason) {
    // U5 is missing here as well: its removal on 8 March is known to the day, so there is no doubt
    // about it.
    const std::vector<std::string> onMarch8 = {"1 U4 m-u4 [дата установки неизвестна]",
                                               "1 U3 m-u3 [дата установки известна с точностью «месяц»]"};
    EXPECT_EQ(rows(queries.possiblyInsideOnDay("R", date(2024, 3, 8))), onMarch8);
    // Before March the month-dated installation cannot have stood yet.
    const std::vector<std::string> onFebruary15 = {"1 U4 m-u4 [дата установки неизвестна]"};
    EXPECT_EQ(rows(queries.possiblyInsideOnDay("R", date(2024, 2, 15))), onFebruary15);
}

TEST_F(ThreeLevelAssemblyTest, CompositionNowListsCurrentDirectChildren) {
    // No day is asked about, so coarse or missing dates do not exclude a membership; they only add
    // a note. U3, dated to the month, gets the same note as U4 with no date, unlike in the
    // question about a day. U5 and U2 are gone because they were removed.
    const std::vector<std::string> now = {"1 U4 m-u4 [дата установки неизвестна]",
                                          "1 U3 m-u3 [дата установки неизвестна]", "1 U1 m-u1"};
    EXPECT_EQ(rows(queries.compositionNow("R")), now);
    // Depth counts from the device asked about, so the modules are at 1 here and at 2 when R is
    // asked. B1 is not a direct child and is left out.
    const std::vector<std::string> insideUnit = {"1 M1 m-m1", "1 M4 m-m4", "1 M2 m-m2"};
    EXPECT_EQ(rows(queries.compositionNow("U1")), insideUnit);
}

TEST_F(ThreeLevelAssemblyTest, ParentChains) {
    // The nearest parent comes first, and the device asked about is not part of its own chain.
    EXPECT_EQ(ids(queries.parentChainNow("B1")), (std::vector<std::string>{"M1", "U1", "R"}));
    EXPECT_EQ(ids(queries.parentChainOnDay("B1", date(2024, 3, 8))),
              (std::vector<std::string>{"M1", "U1", "R"}));
    // U1 already stood in R on 2 March, but B1 entered M1 on the 3rd. The walk starts at the
    // device, so without a first step the chain is empty.
    EXPECT_EQ(ids(queries.parentChainOnDay("B1", date(2024, 3, 2))), std::vector<std::string>{});
    // U2 still holds M3 but left R on 20 March; now U2 stands nowhere.
    EXPECT_EQ(ids(queries.parentChainOnDay("M3", date(2024, 3, 8))), (std::vector<std::string>{"U2", "R"}));
    EXPECT_EQ(ids(queries.parentChainOnDay("M3", date(2024, 3, 21))), std::vector<std::string>{"U2"});
    EXPECT_EQ(ids(queries.parentChainNow("M3")), std::vector<std::string>{"U2"});
    // Removed on 8 March: stood in R at the end of the 7th only.
    EXPECT_EQ(ids(queries.parentChainOnDay("U5", date(2024, 3, 7))), std::vector<std::string>{"R"});
    EXPECT_EQ(ids(queries.parentChainOnDay("U5", date(2024, 3, 8))), std::vector<std::string>{});
    // Unreliable memberships never make a chain on a day.
    EXPECT_EQ(ids(queries.parentChainOnDay("U3", date(2024, 6, 1))), std::vector<std::string>{});
    // The month-dated membership still counts for the present, where only being current matters.
    EXPECT_EQ(ids(queries.parentChainNow("U3")), std::vector<std::string>{"R"});
    EXPECT_EQ(ids(queries.parentChainNow("R")), std::vector<std::string>{});
}

TEST_F(ThreeLevelAssemblyTest, MembershipReadsAndPlacements) {
    ASSERT_TRUE(queries.currentMembership("U1").has_value());
    EXPECT_EQ(queries.currentMembership("U1")->id, "m-u1");
    // Its membership row still exists but has ended, so there is no current one.
    EXPECT_FALSE(queries.currentMembership("U2").has_value());
    EXPECT_FALSE(queries.currentMembership("R").has_value());
    EXPECT_EQ(queries.device("M4")->id, "M4");
    EXPECT_FALSE(queries.device("nothing").has_value());

    std::vector<std::string> ofRack;
    for (const auto& m : queries.membershipsOfParent("R")) ofRack.push_back(m.id);
    // Ended memberships are included, and the undated one sorts before the dated ones.
    EXPECT_EQ(ofRack, (std::vector<std::string>{"m-u4", "m-u5", "m-u3", "m-u1", "m-u2"}));

    // Two more placements of U1: one that ended before the present one began, and one unconfirmed.
    // The unconfirmed row can exist beside m-u1 because it does not count as current.
    add({"m-u1-earlier", "U3", "U1", utc(2023, 5, 1), P::day, utc(2024, 1, 1), P::day});
    add({"m-u1-undated", "U4", "U1", nullopt, P::unknown, nullopt, P::unknown, false});
    // Placements cover a device's whole history, whether current, ended or unconfirmed, with the
    // undated one first and the rest by installation date.
    const auto placements = queries.placements("U1");
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[0].membership.id, "m-u1-undated");
    EXPECT_EQ(placements[0].parent.id, "U4");
    EXPECT_FALSE(placements[0].interval.verified());
    EXPECT_EQ(placements[1].membership.id, "m-u1-earlier");
    EXPECT_EQ(placements[1].parent.id, "U3");
    EXPECT_EQ(placements[1].interval,
              Interval(utc(2023, 5, 1), utc(2024, 1, 1), P::day, P::day, true, false));
    EXPECT_EQ(placements[2].membership.id, "m-u1");
    EXPECT_EQ(placements[2].parent.id, "R");
}

// Four candidates are installed earlier than P5, and each has one defect: not confirmed,
// installation known to the year, removal known to the year, or removal without a date. Being
// earlier must not help them.
TEST_F(AssemblyQueriesTest, ChainOnDayTakesTheEarliestReliableMembership) {
    addDevices({"X", "P1", "P2", "P3", "P4", "P5", "P6"});
    add({"unconfirmed", "P1", "X", utc(2024, 1, 1), P::day, nullopt, P::unknown, false});
    add({"year-start", "P2", "X", utc(2023, 1, 1), P::year, utc(2024, 12, 1), P::exact});
    add({"coarse-end", "P3", "X", utc(2024, 1, 2), P::day, utc(2025, 1, 1), P::year});
    add({"removed-undated", "P4", "X", utc(2024, 1, 3), P::day, nullopt, P::unknown, true, true});
    add({"first-reliable", "P5", "X", utc(2024, 1, 4), P::day, utc(2024, 12, 31), P::day});
    add({"second-reliable", "P6", "X", utc(2024, 1, 5), P::day});
    // On 1 June 2024 both P5 (from 4 January) and P6 (from 5 January) qualify, and the earlier
    // installation wins.
    EXPECT_EQ(ids(queries.parentChainOnDay("X", date(2024, 6, 1))), std::vector<std::string>{"P5"});
    // P5 ended on 31 December 2024, so P6 is the one reliable membership left on 2 January 2025.
    EXPECT_EQ(ids(queries.parentChainOnDay("X", date(2025, 1, 2))), std::vector<std::string>{"P6"});
    EXPECT_EQ(ids(queries.parentChainNow("X")), std::vector<std::string>{"P6"});
}

// Six links lead from D0 up to D6. The sixth ancestor is cut off without an error, and the five
// nearest are kept.
TEST_F(AssemblyQueriesTest, ChainsStopAfterFiveAncestors) {
    addDevices({"D0", "D1", "D2", "D3", "D4", "D5", "D6"});
    for (int level = 0; level < 6; ++level) {
        const std::string child = "D" + std::to_string(level);
        const std::string parent = "D" + std::to_string(level + 1);
        add({"m" + child, parent, child, utc(2024, 1, 10), P::day});
    }
    const std::vector<std::string> nearestFive = {"D1", "D2", "D3", "D4", "D5"};
    EXPECT_EQ(ids(queries.parentChainNow("D0")), nearestFive);
    EXPECT_EQ(ids(queries.parentChainOnDay("D0", date(2024, 2, 1))), nearestFive);
}

TEST_F(AssemblyQueriesTest, StoredLoopsEndEveryQuery) {
    addDevices({"A", "B", "C", "X", "Y", "Z"});
    // A in B and B in A, as synchronised data may hold, with C in A; and the ring X in Y in Z in X.
    add({"a-in-b", "B", "A", utc(2024, 1, 1), P::day});
    add({"b-in-a", "A", "B", utc(2024, 1, 2), P::day});
    add({"c-in-a", "A", "C", utc(2024, 1, 3), P::day});
    add({"x-in-y", "Y", "X", utc(2024, 1, 1), P::day});
    add({"y-in-z", "Z", "Y", utc(2024, 1, 1), P::day});
    add({"z-in-x", "X", "Z", utc(2024, 1, 1), P::day});
    const CalendarDay day = date(2024, 2, 1);

    // From A the walk goes to B, whose parent is A again. The starting device counts as visited,
    // so it never appears in its own chain.
    EXPECT_EQ(ids(queries.parentChainNow("A")), std::vector<std::string>{"B"});
    EXPECT_EQ(ids(queries.parentChainOnDay("A", day)), std::vector<std::string>{"B"});
    // C is outside the loop, so A is listed once, then B, and the walk ends when A comes up a
    // second time.
    EXPECT_EQ(ids(queries.parentChainNow("C")), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ids(queries.parentChainNow("X")), (std::vector<std::string>{"Y", "Z"}));
    EXPECT_EQ(ids(queries.parentChainOnDay("X", day)), (std::vector<std::string>{"Y", "Z"}));

    // Each device is expanded once, but every qualifying membership still makes an entry.
    const std::vector<std::string> insideA = {"1 B b-in-a", "2 A a-in-b", "1 C c-in-a"};
    EXPECT_EQ(rows(queries.compositionOnDay("A", day)), insideA);
    EXPECT_EQ(rows(queries.compositionNow("A")), (std::vector<std::string>{"1 B b-in-a", "1 C c-in-a"}));
    // Z stands in X and Y in Z, which uses up the two levels before the ring closes at X.
    EXPECT_EQ(rows(queries.compositionOnDay("X", day)),
              (std::vector<std::string>{"1 Z z-in-x", "2 Y y-in-z"}));
    // The ring's dates are confirmed and known to the day, so nothing in it is merely possible.
    EXPECT_EQ(rows(queries.possiblyInsideOnDay("X", day)), std::vector<std::string>{});
    EXPECT_EQ(queries.placements("X").size(), 1u);
}

TEST_F(AssemblyQueriesTest, UnconfirmedUndatedMembershipIsPossibleOnEveryDay) {
    addDevices({"R", "U"});
    add({"guess", "R", "U", nullopt, P::unknown, nullopt, P::unknown, false});
    // With neither date known, no day can rule the membership out, hence the far past and the far
    // future.
    for (const CalendarDay day : {date(1900, 1, 1), date(2024, 3, 8), date(2200, 12, 31)}) {
        // Both the confirmation and the date are lacking, but one reason is shown, and the missing
        // confirmation comes first.
        EXPECT_EQ(rows(queries.possiblyInsideOnDay("R", day)),
                  std::vector<std::string>{"1 U guess [связь не подтверждена]"});
        EXPECT_EQ(rows(queries.compositionOnDay("R", day)), std::vector<std::string>{});
    }
    // Unconfirmed memberships do not count as current either.
    EXPECT_EQ(rows(queries.compositionNow("R")), std::vector<std::string>{});
}

TEST_F(AssemblyQueriesTest, MembershipsToMissingDevicesAreLeftOut) {
    addDevices({"R", "U"});
    add({"u-in-r", "R", "U", utc(2024, 1, 1), P::day});
    // With enforcement on, the two rows naming "ghost" could not be stored. SQLite does not
    // recheck existing rows when it is switched back on, so they stay for the queries below.
    db.execute("PRAGMA foreign_keys = OFF");
    add({"ghost-in-r", "R", "ghost", utc(2024, 1, 2), P::day});
    add({"r-in-ghost", "ghost", "R", utc(2024, 1, 2), P::day});
    db.execute("PRAGMA foreign_keys = ON");
    EXPECT_EQ(rows(queries.compositionOnDay("R", date(2024, 2, 1))), std::vector<std::string>{"1 U u-in-r"});
    EXPECT_EQ(rows(queries.compositionNow("R")), std::vector<std::string>{"1 U u-in-r"});
    // R has a stored parent, but no such device exists, so the chain ends at R instead of failing.
    EXPECT_EQ(ids(queries.parentChainNow("U")), std::vector<std::string>{"R"});
    EXPECT_EQ(ids(queries.parentChainOnDay("U", date(2024, 2, 1))), std::vector<std::string>{"R"});
    EXPECT_TRUE(queries.placements("R").empty());
}

TEST_F(AssemblyQueriesTest, TwoCurrentMembershipsOfOneChildFailTheRead) {
    addDevices({"R1", "R2", "U"});
    // Only a file whose unique index could not be built holds this.
    db.execute("DROP INDEX uq_memberships_active_parent");
    // With the index gone, both rows can be stored as confirmed and not ended, which gives U two
    // current parents.
    add({"first", "R1", "U", utc(2024, 1, 1), P::day});
    add({"second", "R2", "U", utc(2024, 1, 2), P::day});
    // The read must fail rather than pick one parent silently, and the chain that builds on it
    // fails too.
    EXPECT_THROW(queries.currentMembership("U"), DatabaseError);
    EXPECT_THROW(queries.parentChainNow("U"), DatabaseError);
}

}  // namespace
}  // namespace norvane
