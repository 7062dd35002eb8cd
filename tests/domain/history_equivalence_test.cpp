// The history queries against the plain form in tests/domain/reference, on one register of every awkward
// shape: stays that end, repeat and overlap, unreliable ones, dates of every precision with ties, undated
// entries, corrections that move an entry into or out of a window, and corrections that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "data/identifiers.h"
#include "domain/history_queries.h"
#include "domain/reference/history_queries.h"
#include "operations_fixture.h"

namespace norvane {
namespace {

using std::nullopt;
using P = DatePrecision;

// UTC time in 2024, midnight unless an hour is given. Stays built from it can therefore end at
// exactly the instant another begins.
Instant moment(int month, int day, int hour = 0) {
    return makeUtcInstant(2024, unsigned(month), unsigned(day), hour);
}

CalendarDay dayOf(int month, int day) {
    return CalendarDay{std::chrono::year{2024} / unsigned(month) / unsigned(day)};
}

// Builds the register on which the two forms are compared: member writes the stays, journal the
// entries with their corrections. Both write straight to the database, so a query reads whatever
// has been added before it runs.
class HistoryEquivalenceTest : public test::OperationsTest {
  protected:
    // Without an end the stay is open and its end precision is "unknown"; otherwise both ends are
    // known to the day. adjust runs last and can overwrite any of this, which is how the
    // unreliable stays below are made.
    void member(const Device& parent, const Device& child, Instant start, std::optional<Instant> end,
                const std::function<void(AssemblyMembershipsCompanion&)>& adjust = {}) {
        addMembership(parent.id, child.id, [&](AssemblyMembershipsCompanion& row) {
            row.installedAt = start;
            row.installedDatePrecision = std::string("day");
            row.removedAt = end;
            row.removedDatePrecision = std::string(end ? "day" : "unknown");
            if (adjust) adjust(row);
        });
    }

    // Entries of every date kind through the year, some on the same instant as others, a few of them
    // corrected; the same seed gives the same register.
    void journal(const Device& device, int count, std::mt19937& random) {
        // The standard fixes the output of mt19937, and remainders, unlike the library's
        // distributions, reduce it the same way on every platform. The number of draws differs
        // from entry to entry, so adding or removing one draw changes everything generated after
        // it.
        static const char* const types[] = {"note", "fault", "repair", "test", "calibration"};
        for (int i = 0; i < count; ++i) {
            const int month = 1 + int(random() % 12);
            // Stops at 28 so that the day exists in every month, February included.
            const int day = 1 + int(random() % 28);
            EventDate date;
            // Of six outcomes one is an exact time, two are a day, one a month and one a year; the
            // last leaves the date as constructed, which is unknown.
            switch (random() % 6) {
                case 0:
                    // The hour is 0, 11 or 22, never the 5 that the date corrections below use.
                    date = EventDate::exact(moment(month, day, int(random() % 3) * 11));
                    break;
                case 1:
                case 2:
                    date = EventDate::day(2024, month, day);
                    break;
                case 3:
                    date = EventDate::month(2024, month);
                    break;
                case 4:
                    // Entries of this kind all name 2024, so within one device they tie on their
                    // date.
                    date = EventDate::year(2024, random() % 2 == 0);
                    break;
                default:
                    break;
            }
            // Only three recording days exist: of twenty entries at least seven share one
            // recording instant. Undated entries, which are ordered by that instant, therefore
            // meet ties as well.
            const int recordedDay = 1 + int(random() % 3);
            const DeviceEvent event =
                addEvent(device.id, types[random() % 5], date, [&](DeviceEventsCompanion& row) {
                    row.title = "№" + std::to_string(i);
                    // Device name and number together identify the entry when a comparison fails;
                    // the title alone repeats from device to device.
                    row.description = device.displayName + " " + std::to_string(i);
                    row.recordedAt = moment(12, recordedDay);
                    if (random() % 7 == 0) row.status = std::string("draft");
                });
            // Three of eight outcomes correct the entry in some way, the other five leave it as
            // written.
            switch (random() % 8) {
                case 0:
                    // At an hour no entry has, so the date always changes.
                    ops.correctEvent(newUuid(), event.id,
                                     EventDate::exact(moment(1 + int(random() % 12), 15, 5)), nullopt,
                                     "дата");
                    break;
                case 1:
                    // Two corrections of one entry, the later laid over the earlier. nullopt
                    // leaves the date alone, while EventDate() replaces it with an unknown one.
                    // The text changes again too, so the second correction has an effect even on
                    // an entry that was undated from the start.
                    ops.correctEvent(newUuid(), event.id, nullopt, std::string("уточнено"), "текст");
                    ops.correctEvent(newUuid(), event.id, EventDate(), std::string("уточнено ещё"),
                                     "дата неизвестна");
                    break;
                case 2: {
                    // Inserted directly into the table, past ops, because the details must be
                    // malformed: they parse as JSON, but "fields" holds a number where an object
                    // of changed fields belongs.
                    auto unreadable =
                        DeviceEventsCompanion::insert(newUuid(), device.id, "correction", moment(12, 20));
                    unreadable.correctionOfEventId = event.id;
                    unreadable.detailsJson = std::string("{\"fields\": 3}");
                    db.deviceEvents().insert(unreadable);
                    break;
                }
                default:
                    break;
            }
        }
    }
};

// Runs 8 devices, 8 relation sets, 10 filters and 4 limits, 2560 combinations. In each,
// deviceHistory, overview and overview with a kept outline must all agree with the plain form.
TEST_F(HistoryEquivalenceTest, EveryRelationFilterAndLimitAnswersAsThePlainForm) {
    // Corrections may name any day of 2024.
    clock.set(makeUtcInstant(2025, 1, 10));
    // One engine feeds the journals of all devices in turn, so the order of the devices below is
    // part of what the seed determines.
    std::mt19937 random(24);
    const Device hall = addDevice("Зал");
    const Device stand = addDevice("Стенд");
    const Device rack = addDevice("Стойка");
    const Device pump = addDevice("Насос");
    const Device valve = addDevice("Клапан");
    const Device sensor = addDevice("Датчик");
    const Device relay = addDevice("Реле");
    const Device loose = addDevice("Без установки");
    member(hall, stand, moment(2, 1), moment(11, 1));
    member(hall, rack, moment(1, 1), nullopt);
    // Seen from the hall, the pump is present from 1 March to 1 August without a gap, though by
    // two routes: through the stand, the rack, then the stand again.
    member(stand, pump, moment(3, 1), moment(5, 1));
    member(stand, pump, moment(6, 1), moment(8, 1));  // a second stay
    member(rack, pump, moment(5, 1), moment(6, 1));   // between the two, touching both
    member(stand, valve, moment(1, 15), nullopt);     // before the stand was in the hall
    member(pump, sensor, moment(2, 1), moment(9, 1));
    // The relay reaches the stand through the valve from 10 March and through the pump from 1
    // April, so its two routes touch. The pump's absence in May then interrupts the second one.
    member(pump, relay, moment(4, 1), moment(7, 1));
    member(valve, relay, moment(3, 10), moment(4, 1));
    // Unverified, so it must open no window; if it counted, the rack would gain the sensor's
    // September entries.
    member(rack, sensor, moment(9, 1), moment(10, 1), [](auto& row) { row.isVerified = false; });
    member(stand, loose, moment(3, 1), moment(4, 1),
           [](auto& row) { row.installedDatePrecision = std::string("month"); });
    const std::vector<Device> devices = {hall, stand, rack, pump, valve, sensor, relay, loose};
    for (const Device& device : devices) journal(device, 20, random);
    // A correction stored under another device corrects nothing in the plain form either.
    const DeviceEvent stray = addEvent(pump.id, "note", EventDate::day(2024, 3, 20));
    // If it were applied, the entry would move from 20 March to 2 July. The pump stood in the
    // stand on both days, so the mistake would show as a changed date and order rather than as a
    // missing entry.
    auto elsewhere = DeviceEventsCompanion::insert(newUuid(), valve.id, "correction", moment(12, 21));
    elsewhere.correctionOfEventId = stray.id;
    elsewhere.detailsJson =
        Json::object({{"fields", {{"occurred", {{"new", EventDate::exact(moment(7, 2, 5)).toJson()}}}}}})
            .dump();
    db.deviceEvents().insert(elsewhere);

    using Set = std::set<Relation>;
    // Every subset of the three relations, the empty one included.
    const std::vector<Set> relationSets = {{},
                                           {Relation::own},
                                           {Relation::child},
                                           {Relation::parent},
                                           {Relation::own, Relation::child},
                                           {Relation::own, Relation::parent},
                                           {Relation::child, Relation::parent},
                                           {Relation::own, Relation::child, Relation::parent}};
    // The ranges are chosen for their edges. Months and years count by their first day, so an
    // entry for May falls into the range of 1 May alone, and an entry for 2024 passes "up to 29
    // February" but not "from 1 July".
    const std::vector<HistoryFilter> filters = {
        {},
        HistoryFilter({"fault"}, nullopt, nullopt),
        HistoryFilter({"note", "calibration"}, nullopt, nullopt),
        HistoryFilter({"correction"}, nullopt, nullopt),
        HistoryFilter({"absent"}, nullopt, nullopt),
        HistoryFilter({}, dayOf(3, 1), dayOf(6, 30)),
        HistoryFilter({}, dayOf(5, 1), dayOf(5, 1)),
        HistoryFilter({}, dayOf(7, 1), nullopt),
        HistoryFilter({}, nullopt, dayOf(2, 29)),
        HistoryFilter({"repair", "test"}, dayOf(1, 1), dayOf(12, 31)),
    };
    const std::vector<std::optional<std::size_t>> limits = {nullopt, 0, 5, 100};

    HistoryQueries history(db);
    reference::HistoryQueries plain(db);
    std::size_t compared = 0;
    for (const Device& device : devices) {
        // The card's form: one outline of the whole history, kept while nothing changes.
        std::shared_ptr<const HistoryOutline> kept;
        for (const Set& relations : relationSets) {
            // Types depend on the relations but not on filter or limit, so one answer serves all
            // overviews of this relation set.
            const std::vector<std::string> types = plain.typesOf(device, relations);
            ASSERT_EQ(history.typesOf(device, relations), types) << device.displayName;
            for (const HistoryFilter& filter : filters) {
                const std::int64_t undated = plain.undatedHidden(device, filter, relations);
                ASSERT_EQ(history.undatedHidden(device, filter, relations), undated) << device.displayName;
                // The plain form's page is the first entries of its whole history.
                const std::vector<HistoryEntry> whole = plain.deviceHistory(device, relations, filter);
                for (const auto& limit : limits) {
                    // The cut must not run past the end: limit 5 on three entries gives three,
                    // limit 0 gives none, and no limit gives the whole list.
                    const std::vector<HistoryEntry> expected(
                        whole.begin(),
                        whole.begin() + std::ptrdiff_t(std::min(whole.size(), limit.value_or(whole.size()))));
                    ASSERT_EQ(history.deviceHistory(device, relations, filter, limit), expected)
                        << device.displayName << ", " << relations.size() << " relations, limit "
                        << (limit ? std::to_string(*limit) : "none");
                    const HistoryOverview overview = history.overview(device, relations, filter, limit);
                    ASSERT_EQ(overview.entries, expected) << device.displayName;
                    ASSERT_EQ(overview.types, types) << device.displayName;
                    ASSERT_EQ(overview.undatedHidden, undated) << device.displayName;
                    // Hands back the outline from the previous pass, which may have been read for
                    // other relations, another filter or another limit; the answer must not depend
                    // on that.
                    const HistoryOverview outlined = history.overview(device, relations, filter, limit, kept);
                    ASSERT_EQ(outlined.entries, expected) << device.displayName;
                    ASSERT_EQ(outlined.types, types) << device.displayName;
                    ASSERT_EQ(outlined.undatedHidden, undated) << device.displayName;
                    ASSERT_TRUE(outlined.outline);
                    if (kept) {
                        // Compares pointers, not contents: the very same outline object has to
                        // come back.
                        ASSERT_EQ(outlined.outline, kept) << "read again though nothing changed";
                    }
                    kept = outlined.outline;
                    compared += expected.size();
                }
            }
        }
    }
    // The register must give the comparison something to compare: windows of children and parents,
    // corrected and undated entries.
    const std::vector<HistoryEntry> whole =
        plain.deviceHistory(stand, {Relation::own, Relation::child, Relation::parent});
    // Checked on the stand because it has parts below it and the hall above it. Two forms that
    // both returned nothing would agree everywhere, so these checks and the count keep the
    // comparison from passing empty.
    const auto has = [&](auto&& test) { return std::any_of(whole.begin(), whole.end(), test); };
    EXPECT_TRUE(has([](const HistoryEntry& e) { return e.relation == Relation::child; }));
    EXPECT_TRUE(has([](const HistoryEntry& e) { return e.relation == Relation::parent; }));
    EXPECT_TRUE(has([](const HistoryEntry& e) { return e.effective.dateCorrected(); }));
    EXPECT_TRUE(has([](const HistoryEntry& e) { return !e.effective.date().occurredAt(); }));
    EXPECT_GT(compared, 500u);
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

// Passes each outline on to the next call after one kind of change. The earlier overviews stay in
// scope and keep their outlines alive, so a new outline cannot reuse an old address and the
// pointer comparisons hold.
TEST_F(HistoryEquivalenceTest, AKeptOutlineIsReadAgainOnceAnythingHasChanged) {
    clock.set(makeUtcInstant(2025, 1, 10));
    std::mt19937 random(7);
    const Device stand = addDevice("Стенд");
    const Device pump = addDevice("Насос");
    member(stand, pump, moment(3, 1), moment(9, 1));
    journal(stand, 12, random);
    journal(pump, 12, random);
    const std::set<Relation> all = {Relation::own, Relation::child, Relation::parent};
    HistoryQueries history(db);
    reference::HistoryQueries plain(db);
    // Queries the plain form at the moment of the call, so the expected values include every
    // change made so far. It fits overviews of the stand only.
    const auto expectPlain = [&](const HistoryOverview& overview, const HistoryFilter& filter) {
        EXPECT_EQ(overview.entries, plain.deviceHistory(stand, all, filter));
        EXPECT_EQ(overview.types, plain.typesOf(stand, all));
        EXPECT_EQ(overview.undatedHidden, plain.undatedHidden(stand, filter, all));
    };
    const HistoryFilter faults({"fault"}, nullopt, nullopt);
    const HistoryOverview first = history.overview(stand, all, {}, std::nullopt, nullptr);
    expectPlain(first, {});

    // A new entry of the child while it stood in the stand, written through this connection.
    addEvent(pump.id, "fault", EventDate::day(2024, 4, 2));
    // The filter differs from the first call's, but a filter alone does not replace an outline, as
    // the test above shows. A new pointer here is due to the write.
    const HistoryOverview afterWrite = history.overview(stand, all, faults, std::nullopt, first.outline);
    EXPECT_NE(afterWrite.outline, first.outline);
    expectPlain(afterWrite, faults);

    // Another connection's commit.
    {
        // A second connection to the same database file, gone at the end of the block, so its row
        // is committed before the next read.
        AppDatabase other(db.file());
        other.open();
        other.deviceEvents().insert(
            DeviceEventsCompanion::insert(newUuid(), stand.id, "fault", moment(12, 2)));
    }
    const HistoryOverview afterCommit =
        history.overview(stand, all, faults, std::nullopt, afterWrite.outline);
    EXPECT_NE(afterCommit.outline, afterWrite.outline);
    expectPlain(afterCommit, faults);

    // Another device row, as after a rename, is not the outline's.
    Device renamed = stand;
    // Same id and nothing written: only the device row passed in differs, and that alone must make
    // the kept outline unusable.
    renamed.displayName = "Стенд 2";
    const HistoryOverview ofRenamed = history.overview(renamed, all, {}, std::nullopt, afterCommit.outline);
    EXPECT_NE(ofRenamed.outline, afterCommit.outline);
}

}  // namespace
}  // namespace norvane
