// The history of a device: its own entries and those of its children and parents while they stood together.
#include "domain/history_queries.h"

#include <cstdlib>

#include "data/identifiers.h"
#include "domain/calendar.h"
#include "domain/history_internal.h"
#include "operations_fixture.h"

namespace norvane {
namespace {

using std::nullopt;
using P = DatePrecision;

// UTC time in 2024. Minutes matter for the entry at 22:30, which falls on another calendar day in
// Moscow.
Instant at(int month, int day, int hour = 0, int minute = 0) {
    return makeUtcInstant(2024, unsigned(month), unsigned(day), hour, minute);
}

using test::processZoneIs;

// Tests built on it set up stays with member and entries with event, then compare the result of
// rows with literal lines, so both the choice of entries and their order are checked.
class HistoryTest : public test::OperationsTest {
  protected:
    // Base classes are constructed before members, so db already exists when this is initialised
    // from it.
    HistoryQueries history{db};

    // Precision is given separately for each end, so a stay can begin at an exact time and end on
    // a day. Leaving out the end means still installed. adjust is for what the arguments cannot
    // express, such as a part removed on an unknown date.
    void member(const Device& parent, const Device& child, std::optional<Instant> start, P startPrecision,
                std::optional<Instant> end = nullopt, P endPrecision = P::unknown,
                const std::function<void(AssemblyMembershipsCompanion&)>& adjust = {}) {
        addMembership(parent.id, child.id, [&](AssemblyMembershipsCompanion& row) {
            row.installedAt = start;
            row.installedDatePrecision = std::string(datePrecisionCode(startPrecision));
            row.removedAt = end;
            row.removedDatePrecision = std::string(datePrecisionCode(endPrecision));
            if (adjust) adjust(row);
        });
    }
    // The text goes into the description, which rows prints. A recording time is worth giving for
    // undated entries, since it decides their order; otherwise the fixture's own value stays.
    DeviceEvent event(const Device& device, const std::string& text, const EventDate& date,
                      const std::string& type = "note", std::optional<Instant> recorded = nullopt) {
        return addEvent(device.id, type, date, [&](DeviceEventsCompanion& row) {
            row.description = text;
            if (recorded) row.recordedAt = *recorded;
        });
    }
    // "relation device: effective text" per entry, in the order given.
    static std::vector<std::string> rows(const std::vector<HistoryEntry>& entries) {
        std::vector<std::string> result;
        for (const HistoryEntry& entry : entries) {
            // Corrections must not alter the stored event, only the view over it. EXPECT is used
            // because ASSERT returns without a value and does not compile in a function that
            // returns a vector.
            EXPECT_EQ(entry.event, entry.effective.event());
            // The device of an entry is the one it was written for, not the one whose history was
            // asked for.
            EXPECT_EQ(entry.event.deviceId, entry.device.id);
            result.push_back(std::string(relationText(entry.relation)) + " " + entry.device.displayName +
                             ": " + entry.effective.description().value_or("-"));
        }
        return result;
    }
};

using Rows = std::vector<std::string>;

// Windows seen from the stand: the pump from 1 March 10:00 to 10 March 12:00, the valve from 10
// January on, and the sensor from 5 March to 10 March 12:00, where its own stay and the pump's
// overlap.
TEST_F(HistoryTest, ChildrenAndGrandchildrenCountWhileTheyStoodInside) {
    const Device stand = addDevice("Стенд");
    const Device pump = addDevice("Насос");
    const Device valve = addDevice("Клапан");
    const Device sensor = addDevice("Датчик");
    member(stand, pump, at(3, 1, 10), P::exact, at(3, 10, 12), P::exact);
    member(stand, valve, at(1, 10), P::day);
    member(pump, sensor, at(3, 5), P::exact, at(3, 20), P::day);

    event(stand, "стенд 7 марта", EventDate::exact(at(3, 7, 9)));
    event(stand, "стенд без даты", EventDate());
    event(pump, "насос 5 марта", EventDate::exact(at(3, 5, 8)));
    event(pump, "насос 12 марта", EventDate::exact(at(3, 12, 8)));
    event(pump, "насос 28 февраля", EventDate::exact(at(2, 28, 8)));
    // The end of a stay is exclusive, so an entry at the very instant of removal is already
    // outside.
    event(pump, "насос в миг снятия", EventDate::exact(at(3, 10, 12)));
    // A month counts only if the whole of it lies in the window, and the pump was there for ten
    // days of March.
    event(pump, "насос в марте", EventDate::month(2024, 3));
    // Without a date an entry cannot be placed in a stay, so a child's is left out, while the
    // stand keeps its own undated entry at the end of the list.
    event(pump, "насос без даты", EventDate());
    event(valve, "клапан в феврале", EventDate::month(2024, 2));
    event(valve, "клапан в 2024 году", EventDate::year(2024));  // the year began before the installation
    // The start of a stay is inclusive: this day and the installation begin at the same midnight.
    event(valve, "клапан 10 января", EventDate::day(2024, 1, 10));
    event(sensor, "датчик 6 марта", EventDate::exact(at(3, 6, 8)));
    event(sensor, "датчик 15 марта", EventDate::exact(at(3, 15, 8)));  // in the pump, but the pump was out
    event(sensor, "датчик 4 марта", EventDate::exact(at(3, 4, 8)));

    // Children whose memberships are not reliable contribute nothing.
    const auto unreliable = [&](const char* name,
                                const std::function<void(AssemblyMembershipsCompanion&)>& adjust) {
        const Device child = addDevice(name);
        // The entry of 5 March lies well inside the stay of 1 to 20 March, so what adjust changes
        // is the only reason for it to be missing.
        member(stand, child, at(3, 1), P::day, at(3, 20), P::day, adjust);
        event(child, name, EventDate::exact(at(3, 5, 8)));
    };
    unreliable("не подтверждён", [](auto& row) { row.isVerified = false; });
    unreliable("установлен в месяце", [](auto& row) { row.installedDatePrecision = std::string("month"); });
    unreliable("снят в году", [](auto& row) { row.removedDatePrecision = std::string("year"); });
    // With isRemoved unset these values would describe a part still installed, like the valve, and
    // its entry would count. The flag alone tells a removal on an unknown date from an open stay.
    unreliable("снят без даты", [](auto& row) {
        row.removedAt = std::nullopt;
        row.removedDatePrecision = std::string("unknown");
        row.isRemoved = true;
    });

    EXPECT_EQ(rows(history.deviceHistory(stand, {Relation::own, Relation::child})),
              (Rows{"Relation.own Стенд: стенд 7 марта", "Relation.child Датчик: датчик 6 марта",
                    "Relation.child Насос: насос 5 марта", "Relation.child Клапан: клапан в феврале",
                    "Relation.child Клапан: клапан 10 января", "Relation.own Стенд: стенд без даты"}));
    EXPECT_EQ(rows(history.deviceHistory(stand, {Relation::own})),
              (Rows{"Relation.own Стенд: стенд 7 марта", "Relation.own Стенд: стенд без даты"}));
    // The stand stood in nothing. The sensor sees the pump over its own span, the stand only while both
    // stood.
    EXPECT_EQ(rows(history.deviceHistory(stand, {Relation::parent})), Rows{});
    // The pump's entry of 10 March 12:00 appears here though the stand's list leaves it out: that
    // instant ends the pump's stay in the stand, but lies within the sensor's stay in the pump, 5
    // to 20 March.
    EXPECT_EQ(rows(history.deviceHistory(sensor, {Relation::parent})),
              (Rows{"Relation.parent Насос: насос 12 марта", "Relation.parent Насос: насос в миг снятия",
                    "Relation.parent Стенд: стенд 7 марта", "Relation.parent Насос: насос 5 марта"}));
}

// The block sees the cabinet from 1 February and the rack from 1 April, the later of the two
// installations on the way up.
TEST_F(HistoryTest, ParentsAndTheirParentsDuringTheOverlap) {
    const Device block = addDevice("Блок");
    const Device cabinet = addDevice("Шкаф");
    const Device rack = addDevice("Стойка");
    const Device sibling = addDevice("Сосед");
    member(cabinet, block, at(2, 1), P::day);
    member(rack, cabinet, at(4, 1), P::day);
    // The sibling shares the cabinet with the block but is neither above nor below it. A walk
    // upwards must not turn down again into the parent's other parts.
    member(cabinet, sibling, at(1, 1), P::day);
    event(cabinet, "шкаф 15 февраля", EventDate::day(2024, 2, 15));
    event(cabinet, "шкаф 15 января", EventDate::day(2024, 1, 15));
    event(rack, "стойка 1 марта", EventDate::day(2024, 3, 1));  // the cabinet was not in it yet
    event(rack, "стойка 10 апреля", EventDate::day(2024, 4, 10));
    event(sibling, "сосед 20 февраля", EventDate::day(2024, 2, 20));

    EXPECT_EQ(rows(history.deviceHistory(block, {Relation::own, Relation::child, Relation::parent})),
              (Rows{"Relation.parent Стойка: стойка 10 апреля", "Relation.parent Шкаф: шкаф 15 февраля"}));
}

// A pump stood in the stand twice; the stand stood in the hall and the sensor in the pump over both stays.
TEST_F(HistoryTest, EveryStayOfAPartOpensItsOwnWindowsDownwardsAndUpwards) {
    const Device hall = addDevice("Зал");
    const Device stand = addDevice("Стенд");
    const Device pump = addDevice("Насос");
    const Device sensor = addDevice("Датчик");
    // The outer stays cover June and July entirely, so the gap between the pump's two stays is the
    // only thing that can exclude an entry of 20 June.
    member(hall, stand, at(6, 1), P::day, at(8, 1), P::day);
    member(stand, pump, at(6, 1), P::day, at(6, 10), P::day);
    member(stand, pump, at(7, 1), P::day, at(7, 10), P::day);
    member(pump, sensor, at(6, 1), P::day, at(8, 1), P::day);
    for (const Device* device : {&hall, &stand, &pump, &sensor}) {
        const std::string name = device->displayName;
        event(*device, name + " 5 июня", EventDate::day(2024, 6, 5));
        event(*device, name + " 20 июня", EventDate::day(2024, 6, 20));  // between the two stays
        event(*device, name + " 5 июля", EventDate::day(2024, 7, 5));
    }

    // Entries of one day tie on their date, and the nearer device is expected first: the pump
    // before the sensor here, the stand before the hall below, although the hall's entries were
    // added earlier.
    EXPECT_EQ(rows(history.deviceHistory(stand, {Relation::child})),
              (Rows{"Relation.child Насос: Насос 5 июля", "Relation.child Датчик: Датчик 5 июля",
                    "Relation.child Насос: Насос 5 июня", "Relation.child Датчик: Датчик 5 июня"}));
    EXPECT_EQ(rows(history.deviceHistory(pump, {Relation::parent})),
              (Rows{"Relation.parent Стенд: Стенд 5 июля", "Relation.parent Зал: Зал 5 июля",
                    "Relation.parent Стенд: Стенд 5 июня", "Relation.parent Зал: Зал 5 июня"}));
}

// The three stays join into one window from 1 June to 20 July. The entry of 12 June must appear
// once, not once per stay. June as a whole fits none of the stays alone, only the joined window,
// and July still fails because it runs to 1 August.
TEST_F(HistoryTest, OverlappingAndTouchingStaysGiveAGrandchildOneWindow) {
    const Device stand = addDevice("Стенд");
    const Device pump = addDevice("Насос");
    const Device sensor = addDevice("Датчик");
    member(stand, pump, at(6, 1), P::day, at(6, 15), P::day);
    member(stand, pump, at(6, 10), P::day, at(7, 1), P::day);
    member(stand, pump, at(7, 1), P::day, at(7, 20), P::day);
    member(pump, sensor, at(5, 1), P::day, at(8, 1), P::day);
    event(sensor, "датчик 12 июня", EventDate::day(2024, 6, 12));  // in both of the overlapping stays
    event(sensor, "датчик в июне", EventDate::month(2024, 6));     // across the seam of two stays
    event(sensor, "датчик в июле", EventDate::month(2024, 7));     // the pump left on 20 July

    EXPECT_EQ(rows(history.deviceHistory(stand, {Relation::child})),
              (Rows{"Relation.child Датчик: датчик 12 июня", "Relation.child Датчик: датчик в июне"}));
}

// One pump whose entries sit on or near 5 March: by time zone, by precision, without a date, and
// moved onto or off that day by a correction.
class HistoryFilterTest : public HistoryTest {
  protected:
    // Runs during construction, before SetUp, so the base class must have the database ready by
    // the end of its constructor.
    Device pump = addDevice("Насос");

    void SetUp() override {
        // Ranges are calendar days in the zone of the process. 22:30 UTC on 4 March is 01:30 on 5
        // March in Moscow, so the expectations hold only there. A skip in SetUp also keeps the
        // test body from running.
        if (!processZoneIs("Europe/Moscow")) GTEST_SKIP() << "runs under TZ=Europe/Moscow";
        event(pump, "поздний вечер", EventDate::exact(at(3, 4, 22, 30)));  // 5 March in Moscow
        event(pump, "день", EventDate::day(2024, 3, 5), "fault");
        event(pump, "накануне", EventDate::day(2024, 3, 4));
        // The two undated entries differ in recording day, 1 and 2 May, and the later recorded one
        // comes first.
        event(pump, "без даты, раньше", EventDate(), "note", at(5, 1, 12));
        event(pump, "без даты, позже", EventDate(), "repair", at(5, 2, 12));
        const DeviceEvent moved = event(pump, "перенесена", EventDate::day(2024, 1, 1), "test");
        const DeviceEvent movedOut = event(pump, "вынесена", EventDate::day(2024, 3, 5));
        // Filters must go by the corrected date: the first correction brings an entry onto 5
        // March, the second takes one away to 1 February.
        ops.correctEvent(newUuid(), moved.id, EventDate::exact(at(3, 5, 10)), nullopt, "");
        ops.correctEvent(newUuid(), movedOut.id, EventDate::day(2024, 2, 1), nullopt, "");
    }

    // Both ends of a range are inclusive, so the same day twice means exactly that day.
    HistoryFilter onMarch5(std::set<std::string> types = {}) {
        return HistoryFilter(std::move(types), CalendarDay{std::chrono::year{2024} / 3 / 5},
                             CalendarDay{std::chrono::year{2024} / 3 / 5});
    }
};

TEST_F(HistoryFilterTest, OrderRangeTypesAndLimit) {
    // Newest first by effective date, then the undated. The entry known only as 5 March stands
    // between 5 March 10:00 and 4 March 22:30, which is where midnight UTC falls.
    const Rows all = {"Relation.own Насос: перенесена",      "Relation.own Насос: день",
                      "Relation.own Насос: поздний вечер",   "Relation.own Насос: накануне",
                      "Relation.own Насос: вынесена",        "Relation.own Насос: без даты, позже",
                      "Relation.own Насос: без даты, раньше"};
    // A case gives a filter, a limit and the lines expected in order. The limit cuts after
    // sorting, so limit 2 keeps the two newest entries.
    struct Case {
        const char* name;
        HistoryFilter filter;
        std::optional<std::size_t> limit;
        Rows expected;
    } cases[] = {
        {"no filter", {}, nullopt, all},
        {"one day",
         onMarch5(),
         nullopt,
         {"Relation.own Насос: перенесена", "Relation.own Насос: день", "Relation.own Насос: поздний вечер"}},
        {"one day, notes", onMarch5({"note"}), nullopt, {"Relation.own Насос: поздний вечер"}},
        {"stored type, not the correction's",
         HistoryFilter({"test"}, nullopt, nullopt),
         nullopt,
         {"Relation.own Насос: перенесена"}},
        {"corrections are no entries", HistoryFilter({"correction"}, nullopt, nullopt), nullopt, {}},
        {"limit", {}, 2, {all[0], all[1]}},
        {"limit 0", {}, 0, {}},
        {"limit above the count", {}, 50, all},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows(history.deviceHistory(pump, {Relation::own}, c.filter, c.limit)), c.expected)
            << c.name;
    }
}

TEST_F(HistoryFilterTest, TypesAndHiddenUndatedEntries) {
    // Each type once, in the order it first appears in the list above: the moved test leads, and
    // repair comes last because only an undated entry has it.
    EXPECT_EQ(history.typesOf(pump, {Relation::own}),
              (std::vector<std::string>{"test", "fault", "note", "repair"}));
    // Counts the undated entries that a range keeps out but the type filter would admit: both
    // here, only the repair in the next check.
    EXPECT_EQ(history.undatedHidden(pump, onMarch5(), {Relation::own}), 2);
    EXPECT_EQ(history.undatedHidden(pump, onMarch5({"repair"}), {Relation::own}), 1);
    // Without a range undated entries are listed, so none is hidden.
    EXPECT_EQ(history.undatedHidden(pump, HistoryFilter({"repair"}, nullopt, nullopt), {Relation::own}), 0);
    // An upper bound alone is a range too. No dated entry reaches back to 1 January after the
    // corrections, yet the two undated ones are still counted.
    EXPECT_EQ(
        history.undatedHidden(pump, HistoryFilter({}, nullopt, CalendarDay{std::chrono::year{2024} / 1 / 1}),
                              {Relation::own}),
        2);
}

// Calls accepts directly, without a database. A year stands for 1 January and so fails "from 5
// March", a month stands for its first day and so passes "to 5 March". An undated entry passes
// only a filter that has no range.
TEST(HistoryFilterAcceptsTest, TypesAndRange) {
    const CalendarDay march5{std::chrono::year{2024} / 3 / 5};
    const HistoryFilter fromMarch5({}, march5, nullopt);
    const HistoryFilter toMarch5({}, nullopt, march5);
    const HistoryFilter faults({"fault"}, nullopt, nullopt);
    struct Case {
        const char* name;
        // Refers to the filters above, which outlive the table.
        const HistoryFilter& filter;
        EventDate date;
        const char* type;
        bool expected;
    } cases[] = {
        {"from: the day before", fromMarch5, EventDate::day(2024, 3, 4), "note", false},
        {"from: the day itself", fromMarch5, EventDate::day(2024, 3, 5), "note", true},
        {"from: a year counts by its first day", fromMarch5, EventDate::year(2024), "note", false},
        {"from: undated", fromMarch5, EventDate(), "note", false},
        {"to: the day after", toMarch5, EventDate::day(2024, 3, 6), "note", false},
        {"to: a month counts by its first day", toMarch5, EventDate::month(2024, 3), "note", true},
        {"types only: another type", faults, EventDate::day(2024, 3, 5), "note", false},
        {"types only: undated passes", faults, EventDate(), "fault", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.filter.accepts(c.date, c.type), c.expected) << c.name;

    // Empty means neither types nor a range. Removing the range leaves the types as they were, so
    // a filter with only a range becomes empty and one with types does not.
    EXPECT_TRUE(HistoryFilter().isEmpty());
    EXPECT_FALSE(faults.isEmpty());
    EXPECT_FALSE(toMarch5.isEmpty());
    EXPECT_TRUE(toMarch5.withoutRange().isEmpty());
    EXPECT_EQ(HistoryFilter({"fault"}, march5, march5).withoutRange(), faults);
}

// Exact times and days are tested by their instant, months and years by their whole period, whose
// end may coincide with the end of the span.
TEST(WindowCoversTest, DaysByInstantMonthsAndYearsByTheirWholePeriod) {
    // Begins at 10:00, so the day 1 March, counted from midnight, is outside although the part was
    // installed on it.
    const Interval march(at(3, 1, 10), at(3, 10, 12), P::exact, P::exact, true, false);
    const Interval fromJanuary10(at(1, 10), nullopt, P::day, P::unknown, true, false);
    const Interval february(at(2, 1), at(3, 1), P::day, P::day, true, false);
    // The end of December is the first instant of the next year, so this span just holds the
    // month; the one below stops a day earlier and does not.
    const Interval december(at(12, 1), makeUtcInstant(2025, 1, 1), P::day, P::day, true, false);
    const Interval decemberShort(at(12, 1), at(12, 31), P::day, P::day, true, false);
    // Differs from fromJanuary10 only in the last argument, which marks the part as removed.
    // February is covered there and not here, because nobody knows when the stay ended.
    const Interval removedUndated(at(1, 10), nullopt, P::day, P::unknown, true, true);
    struct Case {
        const char* name;
        const Interval& span;
        EventDate date;
        bool expected;
    } cases[] = {
        {"exact inside", march, EventDate::exact(at(3, 5, 8)), true},
        {"exact at the start", march, EventDate::exact(at(3, 1, 10)), true},
        {"exact at the end", march, EventDate::exact(at(3, 10, 12)), false},
        {"exact before", march, EventDate::exact(at(2, 28, 8)), false},
        {"exact after", march, EventDate::exact(at(3, 12, 8)), false},
        {"day inside", march, EventDate::day(2024, 3, 5), true},
        {"day of the start, its midnight before it", march, EventDate::day(2024, 3, 1), false},
        {"month partly outside", march, EventDate::month(2024, 3), false},
        {"unknown", march, EventDate(), false},
        {"month inside an open span", fromJanuary10, EventDate::month(2024, 2), true},
        {"year beginning before the start", fromJanuary10, EventDate::year(2024), false},
        {"later year in an open span", fromJanuary10, EventDate::year(2025), true},
        {"month ending where the span ends", february, EventDate::month(2024, 2), true},
        {"December ending with the span", december, EventDate::month(2024, 12), true},
        {"December longer than the span", decemberShort, EventDate::month(2024, 12), false},
        {"removed without date", removedUndated, EventDate::month(2024, 2), false},
        {"empty span", Interval::empty(), EventDate::month(2024, 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(windowCovers(c.span, c.date), c.expected) << c.name;
}

// Details that are absent, unparsable or of the wrong shape must yield no change rather than an
// exception. Half a pair counts as none.
TEST(StatusChangeOfTest, OnlyAPairOfTexts) {
    using Pair = std::pair<std::string, std::string>;
    struct Case {
        const char* name;
        std::optional<std::string> details;
        std::optional<Pair> expected;
    } cases[] = {
        {"a change", R"({"status_change":{"old":"serviceable","new":"faulty"}})",
         Pair{"serviceable", "faulty"}},
        {"no new", R"({"status_change":{"old":"serviceable"}})", nullopt},
        {"new not a text", R"({"status_change":{"old":"serviceable","new":3}})", nullopt},
        {"change not an object", R"({"status_change":"faulty"})", nullopt},
        {"not JSON", "status_change", nullopt},
        {"no details", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        // Left as constructed apart from the details, the only field under test.
        DeviceEvent event;
        event.detailsJson = c.details;
        EXPECT_EQ(statusChangeOf(event), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace norvane
