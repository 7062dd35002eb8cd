// The device search with its filter, the summaries, details and type choices, over small registers whose
// expected rows are written out.

#include "domain/device_queries.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "common/errors.h"
#include "domain/device_search_sql.h"
#include "domain/query_fixture.h"

namespace norvane {
namespace {

using test::utc;

// The register of the search table: the clock stands at 2024-05-17T09:30:15.123456Z.
//
//   Шкаф Ш1 (no type, linked to project Стенд)
//     └ Стойка Р1 (no type)
//         ├ МОДУЛЬ СВЯЗИ (Модуль; code "MX 10"; test 12 May, a later correction)
//         └ Модуль ввода (second type named Модуль; removed on 1 March)
//   Блок питания А (Блок питания, serviceable; code БП-001, retired СТАРЫЙ-7; fault in 2021)
//   Блок питания Б (Блок питания, faulty; code БП-002; fault 1 April, repair 1 May)
//   Кабель 1 (Кабель O'Brien; linked to order Заказ 7 of project Стенд)
//   Фильтр 50%, Фильтр 500 (no type)
//   Архивный блок (Блок питания, archived; code БП-003)
class DeviceSearchTest : public test::QueryTest {
  protected:
    // Builds the register drawn above. The dates are picked around the fixed clock: 12 May falls
    // within the last 7 days, 1 May within the last 30, and 1 April and 2021 outside both.
    void SetUp() override {
        const std::string supply = addType("Блок питания");
        const std::string module = addType("Модуль");
        // A second type with the same name but its own id: a filter by type name has to reach the
        // devices of both.
        const std::string module2 = addType("Модуль");
        // The apostrophe would end a quoted SQL string early if the name were pasted into the
        // statement.
        const std::string cable = addType("Кабель O'Brien");

        cabinet = addDevice("Шкаф Ш1");
        rack = addDevice("Стойка Р1");
        link = addDevice("МОДУЛЬ СВЯЗИ", [&](auto& row) { row.deviceTypeId = module; });
        input = addDevice("Модуль ввода", [&](auto& row) { row.deviceTypeId = module2; });
        supplyA = addDevice("Блок питания А", [&](auto& row) {
            row.deviceTypeId = supply;
            row.technicalStatus = std::string("serviceable");
        });
        supplyB = addDevice("Блок питания Б", [&](auto& row) {
            row.deviceTypeId = supply;
            row.technicalStatus = std::string("faulty");
        });
        cableDevice = addDevice("Кабель 1", [&](auto& row) { row.deviceTypeId = cable; });
        // These two names differ only after "50", which lets the cases show that a typed % acts as
        // a wildcard.
        addDevice("Фильтр 50%");
        addDevice("Фильтр 500");
        const Device archived = addDevice("Архивный блок", [&](auto& row) {
            row.deviceTypeId = supply;
            row.archivedAt = utc(2024, 4, 1);
        });

        addIdentifier(supplyA.id, "БП-001", [](auto& row) { row.isPrimary = true; });
        // A superseded code has to keep finding its device, although it no longer counts as
        // active.
        addIdentifier(supplyA.id, "СТАРЫЙ-7", [](auto& row) { row.isSuperseded = true; });
        addIdentifier(supplyB.id, "БП-002", [](auto& row) { row.isPrimary = true; });
        addIdentifier(link.id, "MX 10", [](auto& row) { row.isPrimary = true; });
        addIdentifier(archived.id, "БП-003", [](auto& row) { row.isPrimary = true; });

        addMembership(cabinet.id, rack.id);
        addMembership(rack.id, link.id);
        // The ended membership leaves this device free: it is neither inside the rack nor in the
        // project that the cabinet is linked to.
        addMembership(rack.id, input.id, ended);

        stand = addProject("Стенд");
        order = addOrder(stand, "Заказ 7");
        // Only the cabinet is linked; the rack and the module inside it belong to the project
        // through their assembly.
        addLink(stand.id, cabinet.id);
        // Linked to the order and not to the project itself, so this device tells a project node
        // from an order node.
        addLink(order.id, cableDevice.id);

        addEvent(supplyA.id, "fault", utc(2021, 3, 1));
        // The repair a month later takes over as the latest event, so a filter for "fault" must
        // not return this device.
        addEvent(supplyB.id, "fault", utc(2024, 4, 1));
        addEvent(supplyB.id, "repair", utc(2024, 5, 1));
        addEvent(link.id, "test", utc(2024, 5, 12));
        // Later than the test of 12 May, yet it must not replace it as the latest event:
        // corrections are passed over.
        addEvent(link.id, "correction", utc(2024, 5, 16));
        addEvent(input.id, "fault", std::nullopt);  // undated: never the latest
    }

    DeviceQueries queries{db, clock.clock()};

  public:
    // Public because the filter functions take the fixture by reference to this class. The test
    // body belongs to a derived class, and C++ does not let it reach protected members through a
    // reference to the base.
    Device cabinet, rack, link, input, supplyA, supplyB, cableDevice;
    Project stand, order;
};

// One row of the search table. The filter is a function of the fixture so that it can use the ids
// SetUp generated, and the expected names stand in the order the search returns them.
struct SearchCase {
    const char* name;
    std::string query;
    bool archived;
    std::function<DeviceFilter(const DeviceSearchTest&)> filter;
    std::vector<std::string> expected;
};

// The empty filter, for cases that test the query text or the archived view alone.
DeviceFilter none(const DeviceSearchTest&) { return {}; }

// Each case runs through both search and countMatching, which have to agree on what matches. The
// limit of 100 lies well above the ten devices of the register, so it never hides a row.
TEST_F(DeviceSearchTest, FindsTheRowsOfEachFilterAndQuery) {
    // The order is that of the names as stored, capitals first: "МОДУЛЬ СВЯЗИ" precedes "Модуль
    // ввода", which sorting by the lower-case names would reverse. "Фильтр 50%" precedes "Фильтр
    // 500" because % sorts before the digits.
    const std::vector<std::string> allActive{"Блок питания А", "Блок питания Б", "Кабель 1",
                                             "МОДУЛЬ СВЯЗИ",   "Модуль ввода",   "Стойка Р1",
                                             "Фильтр 50%",     "Фильтр 500",     "Шкаф Ш1"};
    // Wraps a set of changes as a filter function. They are captured by value, since the argument
    // is gone by the time the case runs.
    const auto with = [](DeviceFilter::Changes changes) {
        return [changes](const DeviceSearchTest&) { return DeviceFilter{}.copyWith(changes); };
    };
    // Conditions add up, so a type name together with "no type" matches nothing. For events the
    // latest one alone counts: "fault" finds supplyA despite its date in 2021, and leaves out
    // supplyB, repaired since, and input, whose fault is undated. At this clock the week begins on
    // 10 May and takes in the test of 12 May; the month begins on 17 April and also takes in the
    // repair of 1 May.
    const std::vector<SearchCase> cases{
        {"empty query lists every active device by name", "", false, none, allActive},
        {"blank query adds no text condition", " \t  ", false, none, allActive},
        {"archived view shows archived devices only", "", true, none, {"Архивный блок"}},
        {"archived view with a query", "блок", true, none, {"Архивный блок"}},
        {"name in another case with two blanks", "модуль  связи", false, none, {"МОДУЛЬ СВЯЗИ"}},
        {"name part", "блок", false, none, {"Блок питания А", "Блок питания Б"}},
        {"Cyrillic code typed in lower case", "бп-00", false, none, {"Блок питания А", "Блок питания Б"}},
        {"code with inner blanks", "mx  10", false, none, {"МОДУЛЬ СВЯЗИ"}},
        {"retired code", "старый-7", false, none, {"Блок питания А"}},
        {"a typed % keeps its wildcard meaning", "50%", false, none, {"Фильтр 50%", "Фильтр 500"}},
        {"a typed _ stands for one character", "фильтр_5", false, none, {"Фильтр 50%", "Фильтр 500"}},
        {"type name", "", false, with({.typeName = "Блок питания"}), {"Блок питания А", "Блок питания Б"}},
        {"type name shared by two types",
         "",
         false,
         with({.typeName = "Модуль"}),
         {"МОДУЛЬ СВЯЗИ", "Модуль ввода"}},
        {"type name with a quote", "", false, with({.typeName = "Кабель O'Brien"}), {"Кабель 1"}},
        {"quoted text cannot widen the type condition", "", false, with({.typeName = "x' OR '1'='1"}), {}},
        {"no type", "", false, with({.noType = true}), {"Стойка Р1", "Фильтр 50%", "Фильтр 500", "Шкаф Ш1"}},
        {"type name and no type match nothing", "", false, with({.typeName = "Модуль", .noType = true}), {}},
        {"free: not installed, holders included",
         "",
         false,
         with({.placement = PlacementFilter::free}),
         {"Блок питания А", "Блок питания Б", "Кабель 1", "Модуль ввода", "Фильтр 50%", "Фильтр 500",
          "Шкаф Ш1"}},
        {"installed",
         "",
         false,
         with({.placement = PlacementFilter::installed}),
         {"МОДУЛЬ СВЯЗИ", "Стойка Р1"}},
        {"assembly: has a current child",
         "",
         false,
         with({.placement = PlacementFilter::assembly}),
         {"Стойка Р1", "Шкаф Ш1"}},
        {"in project, through the assemblies above",
         "",
         false,
         with({.project = ProjectFilter::inProject}),
         {"Кабель 1", "МОДУЛЬ СВЯЗИ", "Стойка Р1", "Шкаф Ш1"}},
        {"no project",
         "",
         false,
         with({.project = ProjectFilter::noProject}),
         {"Блок питания А", "Блок питания Б", "Модуль ввода", "Фильтр 50%", "Фильтр 500"}},
        {"device node: itself and everything inside",
         "",
         false,
         [](const DeviceSearchTest& t) {
             // The rack itself and the module in it match. The input module's membership has
             // ended, so it stays out.
             return DeviceFilter{.node = NodeRef{NodeKind::device, t.rack.id, "Стойка Р1"}};
         },
         {"МОДУЛЬ СВЯЗИ", "Стойка Р1"}},
        {"project node includes its orders",
         "",
         false,
         [](const DeviceSearchTest& t) {
             // The cabinet brings in what stands inside it, and the cable comes through the order,
             // which belongs to the project.
             return DeviceFilter{.node = NodeRef{NodeKind::project, t.stand.id, "Стенд"}};
         },
         {"Кабель 1", "МОДУЛЬ СВЯЗИ", "Стойка Р1", "Шкаф Ш1"}},
        {"order node keeps the order's devices",
         "",
         false,
         [](const DeviceSearchTest& t) {
             // An order is addressed with the project kind and its own id. The cabinet is linked
             // to the project above and does not come down to the order.
             return DeviceFilter{.node = NodeRef{NodeKind::project, t.order.id, "Заказ 7"}};
         },
         {"Кабель 1"}},
        {"technical status", "", false, with({.technicalStatus = "faulty"}), {"Блок питания Б"}},
        {"quoted text cannot widen the status condition",
         "",
         false,
         with({.technicalStatus = "faulty' OR '1'='1"}),
         {}},
        {"latest event fault, however old", "", false, with({.lastEventType = "fault"}), {"Блок питания А"}},
        {"a repair after the fault", "", false, with({.lastEventType = "repair"}), {"Блок питания Б"}},
        {"a later correction does not count", "", false, with({.lastEventType = "test"}), {"МОДУЛЬ СВЯЗИ"}},
        {"nothing is latest as a correction", "", false, with({.lastEventType = "correction"}), {}},
        {"week", "", false, with({.lastEventPeriod = EventPeriod::week}), {"МОДУЛЬ СВЯЗИ"}},
        {"month",
         "",
         false,
         with({.lastEventPeriod = EventPeriod::month}),
         {"Блок питания Б", "МОДУЛЬ СВЯЗИ"}},
        {"type and period",
         "",
         false,
         with({.typeName = "Блок питания", .lastEventPeriod = EventPeriod::month}),
         {"Блок питания Б"}},
        {"query and status", "блок", false, with({.technicalStatus = "serviceable"}), {"Блок питания А"}},
        {"free, no project and no type",
         "",
         false,
         with({.noType = true, .placement = PlacementFilter::free, .project = ProjectFilter::noProject}),
         {"Фильтр 50%", "Фильтр 500"}},
        {"code query inside a device node",
         "mx",
         false,
         [](const DeviceSearchTest& t) {
             // The match stands two levels below the node, cabinet to rack to module, and is found
             // by its code, since its name contains no "mx".
             return DeviceFilter{.node = NodeRef{NodeKind::device, t.cabinet.id, "Шкаф Ш1"}};
         },
         {"МОДУЛЬ СВЯЗИ"}},
        {"archived view ignores active matches",
         "бп",
         true,
         with({.typeName = "Блок питания"}),
         {"Архивный блок"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, once SetUp has run and the ids exist.
        const DeviceFilter filter = c.filter(*this);
        EXPECT_EQ(namesOf(queries.search(c.query, 100, c.archived, filter)), c.expected);
        // The count takes no limit, so it equals the length of the list only while the list is not
        // cut off.
        EXPECT_EQ(queries.countMatching(c.query, c.archived, filter),
                  static_cast<std::int64_t>(c.expected.size()));
    }
}

// The limit is applied after sorting by name, so 2 gives the first two names of the whole
// register.
TEST_F(DeviceSearchTest, LimitKeepsTheFirstRowsByName) {
    EXPECT_EQ(namesOf(queries.search("", 2)), (std::vector<std::string>{"Блок питания А", "Блок питания Б"}));
    EXPECT_TRUE(queries.search("", 0).empty());
    // SQLite reads a negative LIMIT as no limit at all, so -1 has to be handled before it could
    // return every row.
    EXPECT_TRUE(queries.search("", -1).empty());
}

// The text may match a retired code, but the row returned still carries all codes of the device,
// with the active one in front.
TEST_F(DeviceSearchTest, RetiredCodeFoundIsListedAmongRetiredCodes) {
    const auto found = queries.search("СТАРЫЙ-7", 30);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(codesOf(found[0].identifiers), (std::vector<std::string>{"БП-001", "СТАРЫЙ-7"}));
    EXPECT_EQ(codesOf(found[0].retiredCodes()), std::vector<std::string>{"СТАРЫЙ-7"});
    // The primary code does not depend on which code matched the query.
    EXPECT_EQ(found[0].primaryCode()->codeOriginal, "БП-001");
    EXPECT_EQ(found[0].typeName, "Блок питания");
}

// A filter becomes condition texts and, apart from them, the values to bind. Two filters with the
// same fields set but other values, taken at other times, have to give identical texts; otherwise
// each value would need a statement of its own.
TEST_F(DeviceSearchTest, FilterValuesAndTheCutoffAreBoundSoTheTextStaysTheSame) {
    // Puts the same value into four places, namely type name, node id, status and event type, so
    // that it can be counted among the bound values below.
    const auto full = [](std::string value, NodeKind kind) {
        return DeviceFilter{.typeName = value,
                            .project = ProjectFilter::noProject,
                            .node = NodeRef{kind, value, "x"},
                            .technicalStatus = value,
                            .lastEventType = value,
                            .lastEventPeriod = EventPeriod::week};
    };
    // Both node kinds are tried with and without the latest-event table, since each combination
    // may build its conditions differently.
    for (const auto& [kind, latestReady] :
         {std::pair{NodeKind::device, false}, std::pair{NodeKind::project, false},
          std::pair{NodeKind::device, true}, std::pair{NodeKind::project, true}}) {
        SCOPED_TRACE(kind == NodeKind::device ? "device node" : "project node");
        SCOPED_TRACE(latestReady ? "latest-event table" : "no latest-event table");
        const auto quoted =
            device_sql::filterConditions(full("it's", kind), utc(2024, 5, 17, 9, 30, 15), latestReady);
        // The time differs as well as the value, so a cutoff written into the text would show up
        // as a difference.
        const auto plain = device_sql::filterConditions(full("x", kind), utc(2025, 1, 2), latestReady);
        EXPECT_EQ(quoted.texts, plain.texts);
        // Comparing the texts does not say where a value went; this checks that it appears in none
        // of them.
        for (const auto& text : quoted.texts) EXPECT_EQ(text.find("it's"), std::string::npos) << text;
        // 2024-05-17T09:30:15Z is 1715938215; seven days earlier is 1715333415.
        ASSERT_FALSE(quoted.values.empty());
        // The cutoff comes last and is bound as whole seconds in a 64-bit integer. A fixed
        // position lets the test find it without knowing the other values.
        EXPECT_EQ(quoted.values.back(), SqlValue{std::int64_t{1715333415}});
        // Each of the four fields is bound once with a device node. A project node needs its id
        // twice, which makes five.
        EXPECT_EQ(std::count(quoted.values.begin(), quoted.values.end(), SqlValue{std::string("it's")}),
                  kind == NodeKind::device ? 4 : 5);
    }
    // An empty filter adds no condition, even when the latest-event table is at hand.
    EXPECT_TRUE(device_sql::filterConditions({}, clock.now(), true).texts.empty());
}

// The cutoff moves with the clock. If it were part of the SQL text, each second would prepare
// another statement, so the test counts the statements alive on the connection before and after
// ten minutes of queries.
TEST_F(DeviceSearchTest, ASearchWithAPeriodPreparesNoNewStatementAsTheClockRuns) {
    const DeviceFilter filter{.lastEventType = "repair", .lastEventPeriod = EventPeriod::month};
    const auto prepared = [&] {
        int count = 0;
        // Passing null asks SQLite for the first prepared statement of the connection, passing a
        // statement asks for the one after it, and a null result ends the walk.
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.connection().rawHandle(), nullptr); s;
             s = sqlite3_next_stmt(db.connection().rawHandle(), s)) {
            ++count;
        }
        return count;
    };
    // These two calls prepare whatever statements the filter needs, so they have to run before the
    // baseline is taken.
    EXPECT_EQ(namesOf(queries.search("", 10, false, filter)), std::vector<std::string>{"Блок питания Б"});
    EXPECT_EQ(queries.countMatching("", false, filter), 1);
    const int before = prepared();
    // Ten minutes in steps of one second give 600 different cutoffs. The repair of 1 May stays
    // within the 30 days throughout, so the count remains 1.
    for (int second = 0; second < 600; ++second) {
        clock.advance(std::chrono::seconds(1));
        // ASSERT ends the test at the first wrong count instead of repeating the failure up to 600
        // times.
        ASSERT_EQ(queries.countMatching("", false, filter), 1);
    }
    EXPECT_EQ(prepared(), before);
}

TEST_F(DeviceSearchTest, ANulInAFilterValueIsRefused) {
    // The length 8 covers "faulty", the NUL and the "x". Without it the string would end at the
    // NUL and be the ordinary value "faulty".
    const DeviceFilter filter{.technicalStatus = std::string("faulty\0x", 8)};
    // The search throws instead of running with a value that C string handling would cut short.
    EXPECT_THROW(queries.search("", 10, false, filter), UnsafeValueError);
}

// Starts without the register above: each test adds just the rows it is about.
class DeviceQueriesTest : public test::QueryTest {
  protected:
    DeviceQueries queries{db, clock.clock()};
};

// The cutoff second itself belongs to the period. A year is 365 days, and as 29 February 2024 lies
// in between, the cutoff falls on 18 May 2023 and not on 17 May.
TEST_F(DeviceQueriesTest, PeriodIncludesItsBoundarySecond) {
    // A year before 2024-05-17T09:30:15.123456Z, the fraction dropped: 2023-05-18T09:30:15Z.
    const Device onBoundary = addDevice("На границе");
    const Device justBefore = addDevice("Секундой раньше");
    // Equal to the cutoff once the clock's fraction is dropped. With .123456 kept, the cutoff
    // would lie just after this event and shut it out.
    addEvent(onBoundary.id, "note", utc(2023, 5, 18, 9, 30, 15));
    addEvent(justBefore.id, "note", utc(2023, 5, 18, 9, 30, 14));
    EXPECT_EQ(namesOf(queries.search("", 10, false, {.lastEventPeriod = EventPeriod::year})),
              std::vector<std::string>{"На границе"});
}

// The latest event is chosen by the time it happened, then by the time it was recorded, then by
// the greater id, so one event wins even when both times are equal.
TEST_F(DeviceQueriesTest, LatestEventTiesGoToTheLaterRecordingThenTheGreaterId) {
    const Device recorded = addDevice("По записи");
    addEvent(recorded.id, "fault", utc(2024, 5, 1), utc(2024, 5, 2));
    // Happened at the same time as the fault but was recorded a day later, so the repair wins.
    addEvent(recorded.id, "repair", utc(2024, 5, 1), utc(2024, 5, 3));
    const Device byId = addDevice("По номеру");
    addEvent(byId.id, "repair", utc(2024, 5, 1), utc(2024, 5, 2), "e-1");
    // Both times equal those of "e-1", which leaves the id to decide: "e-2" is greater, so the
    // fault wins.
    addEvent(byId.id, "fault", utc(2024, 5, 1), utc(2024, 5, 2), "e-2");
    EXPECT_EQ(namesOf(queries.search("", 10, false, {.lastEventType = "repair"})),
              std::vector<std::string>{"По записи"});
    EXPECT_EQ(namesOf(queries.search("", 10, false, {.lastEventType = "fault"})),
              std::vector<std::string>{"По номеру"});
}

// The unit has no project link of its own. It counts as being in the project only while it stands
// in the linked assembly.
TEST_F(DeviceQueriesTest, ProjectMembershipFollowsTheCurrentAssembly) {
    const Device assembly = addDevice("Сборка");
    const Device unit = addDevice("Блок");
    const Project project = addProject("Проект");
    addLink(project.id, assembly.id);
    addMembership(assembly.id, unit.id);
    const DeviceFilter inProject{.project = ProjectFilter::inProject};
    const DeviceFilter noProject{.project = ProjectFilter::noProject};
    EXPECT_EQ(namesOf(queries.search("", 10, false, inProject)),
              (std::vector<std::string>{"Блок", "Сборка"}));

    // Taking the unit out writes nothing to the project link, yet the next search through the same
    // queries object must already place the unit under "no project".
    ops.remove(unit.id);
    EXPECT_EQ(namesOf(queries.search("", 10, false, inProject)), std::vector<std::string>{"Сборка"});
    EXPECT_EQ(namesOf(queries.search("", 10, false, noProject)), std::vector<std::string>{"Блок"});
}

// Both the walk down from a node and the walk up to a project link have to end when memberships
// form a loop, and each device must still be listed once.
TEST_F(DeviceQueriesTest, MembershipLoopsEndTheAncestry) {
    // A stored loop: П1 stands in П2 and П2 in П1; П3 stands in П2.
    const Device first = addDevice("П1");
    const Device second = addDevice("П2");
    const Device third = addDevice("П3");
    // The container is the first argument: this puts П1 into П2, and the next line closes the
    // loop.
    addMembership(second.id, first.id);
    addMembership(first.id, second.id);
    addMembership(second.id, third.id);
    const Project project = addProject("Проект");
    // Only П1 is linked. П3 reaches the link by going up through П2.
    addLink(project.id, first.id);

    const std::vector<std::string> all{"П1", "П2", "П3"};
    EXPECT_EQ(namesOf(queries.search("", 10, false, {.node = NodeRef{NodeKind::device, first.id, "П1"}})),
              all);
    // Nothing stands in П3, so its node holds just itself, although П3 hangs below the loop.
    EXPECT_EQ(namesOf(queries.search("", 10, false, {.node = NodeRef{NodeKind::device, third.id, "П3"}})),
              std::vector<std::string>{"П3"});
    // П3 goes up to П2 and then to П1, which has the link; П2 and П1 reach it within the loop.
    EXPECT_EQ(namesOf(queries.search("", 10, false, {.project = ProjectFilter::inProject})), all);
    EXPECT_EQ(
        namesOf(queries.search("", 10, false, {.node = NodeRef{NodeKind::project, project.id, "Проект"}})),
        all);
}

// Three sort keys in turn: active before retired, primary before the rest, then the code. A code
// counts as retired when it is superseded or when its validity has ended.
TEST_F(DeviceQueriesTest, IdentifiersSortActiveFirstThenPrimaryThenByCode) {
    const Device device = addDevice("Прибор");
    addIdentifier(device.id, "Z-9", [](auto& row) { row.validTo = utc(2024, 1, 1); });
    addIdentifier(device.id, "B-2");
    addIdentifier(device.id, "C-3", [](auto& row) { row.isSuperseded = true; });
    addIdentifier(device.id, "P-1", [](auto& row) { row.isPrimary = true; });
    addIdentifier(device.id, "A-1");
    // The smallest code and flagged primary, yet retired: it may lead the retired group but must
    // not pass an active code.
    addIdentifier(device.id, "A-0", [](auto& row) {
        row.isPrimary = true;
        row.isSuperseded = true;
    });

    const DeviceSummary summary = queries.summaryOf(device);
    EXPECT_EQ(codesOf(summary.identifiers),
              (std::vector<std::string>{"P-1", "A-1", "B-2", "A-0", "C-3", "Z-9"}));
    // Two rows carry the primary flag. The active one is taken, because it sorts first.
    EXPECT_EQ(summary.primaryCode()->codeOriginal, "P-1");
    EXPECT_EQ(codesOf(summary.retiredCodes()), (std::vector<std::string>{"A-0", "C-3", "Z-9"}));
}

// The fallback follows the sorted list, not the order of insertion: K-1 was added after K-2 and is
// still chosen. With no active code left, the first retired one is used.
TEST_F(DeviceQueriesTest, PrimaryCodeFallsBackToTheFirstActiveThenTheFirstOfAll) {
    const Device noPrimary = addDevice("Без основного");
    addIdentifier(noPrimary.id, "K-2");
    addIdentifier(noPrimary.id, "K-1");
    const Device retiredOnly = addDevice("Только старые");
    addIdentifier(retiredOnly.id, "S-2", [](auto& row) { row.isSuperseded = true; });
    addIdentifier(retiredOnly.id, "S-1", [](auto& row) { row.validTo = utc(2024, 1, 1); });
    const Device bare = addDevice("Без кодов");

    EXPECT_EQ(queries.summaryOf(noPrimary).primaryCode()->codeOriginal, "K-1");
    EXPECT_EQ(queries.summaryOf(retiredOnly).primaryCode()->codeOriginal, "S-1");
    // A device without codes gives an empty primary code, so callers have to test it before use.
    const DeviceSummary none = queries.summaryOf(bare);
    EXPECT_TRUE(none.identifiers.empty());
    EXPECT_FALSE(none.primaryCode());
    EXPECT_FALSE(none.typeName);
}

// A missing type or location empties just that part of the details; a missing device gives no
// details at all.
TEST_F(DeviceQueriesTest, DetailsReadTypeAndLocationOrLeaveThemEmpty) {
    const std::string type = addType("Модуль");
    const std::string location = addLocation("Склад 3");
    const Device placed = addDevice("Прибор", [&](auto& row) {
        row.deviceTypeId = type;
        row.currentLocationId = location;
    });
    // Both ids point to rows that do not exist. The card must still open, so these lookups cannot
    // be allowed to drop the device.
    const Device dangling = addDevice("Сирота", [](auto& row) {
        row.deviceTypeId = std::string("gone-type");
        row.currentLocationId = std::string("gone-location");
    });

    const auto details = queries.details(placed.id);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->summary.device, placed);
    EXPECT_EQ(details->summary.typeName, "Модуль");
    EXPECT_EQ(details->type->name, "Модуль");
    EXPECT_EQ(details->location->name, "Склад 3");

    // The result is present while the type name, the type and the location inside it are each
    // empty.
    const auto orphan = queries.details(dangling.id);
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(orphan->summary.typeName);
    EXPECT_FALSE(orphan->type);
    EXPECT_FALSE(orphan->location);

    EXPECT_FALSE(queries.details("no-such-device"));
}

// Choices are grouped by the name of the type and not by its id, and sorted by count, largest
// first, with equal counts in order of name.
TEST_F(DeviceQueriesTest, TypeChoicesCountActiveDevicesPerTypeName) {
    EXPECT_TRUE(queries.typeChoices().empty());
    const std::string supply = addType("Блок питания");
    const std::string module = addType("Модуль");
    const std::string module2 = addType("Модуль");
    const std::string cable = addType("Кабель");
    // No device has this type, so it must not appear among the choices.
    addType("Без экземпляров");
    addDevice("Б1", [&](auto& row) { row.deviceTypeId = supply; });
    addDevice("Б2", [&](auto& row) { row.deviceTypeId = supply; });
    // Archived, hence not counted: "Блок питания" stays at 2.
    addDevice("Б3", [&](auto& row) {
        row.deviceTypeId = supply;
        row.archivedAt = utc(2024, 1, 1);
    });
    addDevice("М1", [&](auto& row) { row.deviceTypeId = module; });
    addDevice("М2", [&](auto& row) { row.deviceTypeId = module2; });
    // The second type named "Модуль" has two devices and the first has one, which are offered as
    // one choice with 3.
    addDevice("М3", [&](auto& row) { row.deviceTypeId = module2; });
    addDevice("К1", [&](auto& row) { row.deviceTypeId = cable; });
    addDevice("К2", [&](auto& row) { row.deviceTypeId = cable; });

    // "Блок питания" and "Кабель" both have 2, so their names decide the order.
    EXPECT_EQ(queries.typeChoices(),
              (std::vector<TypeChoice>{{"Модуль", 3}, {"Блок питания", 2}, {"Кабель", 2}}));
}

// The count is capped: the register holds 100001 devices, one more than the cap, and the result is
// 100000.
TEST_F(DeviceQueriesTest, CountStopsAtOneHundredThousand) {
    // A recursive query makes the rows inside SQLite, which is far quicker than adding them one by
    // one. It sets the normalized name itself, as the search compares with that column.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
        "INSERT INTO devices (id, display_name, display_name_normalized) "
        "SELECT 'd' || i, 'Прибор ' || i, 'прибор ' || i FROM n");
    EXPECT_EQ(queries.countMatching("", false, {}), 100000);
    // 1000, 10000 to 10009, 100000 and 100001.
    EXPECT_EQ(queries.countMatching("прибор 1000", false, {}), 13);
}

// The code search must not pass the devices it found back as one bound parameter each, or a short
// text such as "k-" would fail on a large register.
TEST_F(DeviceQueriesTest, ACodeMatchOverMoreDevicesThanBoundParametersWorks) {
    // More matching identifiers than SQLite takes bound parameters.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO devices (id, display_name, display_name_normalized) "
        "SELECT 'd' || i, 'Прибор ' || i, 'прибор ' || i FROM n");
    // Each device gets one code: "d1" has "K-d1" as typed and "K-D1" normalized, where substr
    // drops the small d. The names contain no "k-", so all matches come through the codes.
    db.execute(
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) "
        "SELECT 'i' || id, id, 'K-' || id, 'K-D' || substr(id, 2) FROM devices");
    EXPECT_EQ(queries.countMatching("k-", false, {}), 40000);
    // The limit equals the number of devices, so the list has to hold every match, as the count
    // does.
    EXPECT_EQ(queries.search("k-", 40000).size(), 40000u);
}

// A field left out of the changes keeps its value. An explicit nullopt clears the type name, node,
// status and event type, but for noType and placement it means "keep", since those have an off or
// "any" value of their own.
TEST(DeviceFilterTest, CopyWithKeepsOrClearsFieldsAsAsked) {
    const DeviceFilter empty;
    EXPECT_TRUE(empty.isEmpty());
    // A period alone is enough to make a filter count as set.
    EXPECT_FALSE(empty.copyWith({.lastEventPeriod = EventPeriod::week}).isEmpty());

    const DeviceFilter full = empty.copyWith({.typeName = "Модуль",
                                              .noType = true,
                                              .placement = PlacementFilter::installed,
                                              .project = ProjectFilter::inProject,
                                              .node = NodeRef{NodeKind::device, "d1", "Стойка"},
                                              .technicalStatus = "faulty",
                                              .lastEventType = "fault",
                                              .lastEventPeriod = EventPeriod::year});
    // Every field of the full filter survives this call, the two given as nullopt included.
    const DeviceFilter kept = full.copyWith({.noType = std::nullopt, .placement = std::nullopt});
    EXPECT_EQ(kept.typeName, "Модуль");
    EXPECT_TRUE(kept.noType);
    EXPECT_EQ(kept.placement, PlacementFilter::installed);
    // Equal although the label here is empty and the original was "Стойка": a node is compared by
    // kind and id.
    EXPECT_EQ(kept.node, (NodeRef{NodeKind::device, "d1", ""}));
    EXPECT_EQ(kept.lastEventPeriod, EventPeriod::year);

    // The same nullopt clears these four fields, so the changes have to tell "given as empty" from
    // "not given".
    const DeviceFilter cleared = full.copyWith({.typeName = std::nullopt,
                                                .node = std::nullopt,
                                                .technicalStatus = std::nullopt,
                                                .lastEventType = std::nullopt});
    EXPECT_FALSE(cleared.typeName);
    EXPECT_FALSE(cleared.node);
    EXPECT_FALSE(cleared.technicalStatus);
    EXPECT_FALSE(cleared.lastEventType);
    // noType was not mentioned in the changes, so it keeps the value true.
    EXPECT_TRUE(cleared.noType);

    // Drops the node and sets the project condition back to "any", but leaves placement alone,
    // despite the method's name.
    const DeviceFilter place = full.withoutLocation();
    EXPECT_FALSE(place.node);
    EXPECT_EQ(place.project, ProjectFilter::any);
    EXPECT_EQ(place.placement, PlacementFilter::installed);
    EXPECT_EQ(place.typeName, "Модуль");
    // Even a default node counts as a condition until it is removed.
    EXPECT_TRUE(DeviceFilter{}.copyWith({.node = NodeRef{}}).withoutLocation().isEmpty());
}

// The replacements offered for a device, over this register:
//
//   Шкаф
//     └ Стойка
//         └ Блок (the device replaced)
//   Запасной блок (stood in Стойка until 1 March)
//   Другой шкаф
//     └ Блок в работе
//   Уровень 1 ⊃ Уровень 2 ⊃ … ⊃ Уровень 7 ⊃ Низ (deeper than any chain the card shows)
//   Петля А ⊃ Петля Б ⊃ Петля А (a loop the stored rows hold) and Петля А ⊃ В петле
//   Архивный запас (archived)
class ReplacementCandidatesTest : public test::QueryTest {
  protected:
    // Four active devices stand nowhere and are therefore free: Шкаф, Запасной блок, Другой шкаф
    // and Уровень 1. The tests differ in which of these four has to be left out.
    void SetUp() override {
        const Device cabinet = addDevice("Шкаф");
        const Device rack = addDevice("Стойка");
        shown = addDevice("Блок");
        addMembership(cabinet.id, rack.id);
        addMembership(rack.id, shown.id, [](auto& row) { row.slotLabel = std::string("A1"); });
        const Device spare = addDevice("Запасной блок");
        // The membership has ended, so the spare is free again and can be offered, although it
        // once stood in the same rack.
        addMembership(rack.id, spare.id, ended);
        other = addDevice("Другой шкаф");
        // The cabinet holds a device but stands in none itself. Having contents does not stop it
        // from being offered.
        addMembership(other.id, addDevice("Блок в работе").id);
        // Holds the id of the lowest level made so far. Each pass hangs the next level below it,
        // so after the loop it is level 7, which then receives Низ.
        std::string above = addDevice("Уровень 1").id;
        for (int level = 2; level <= 7; ++level) {
            const std::string below = addDevice("Уровень " + std::to_string(level)).id;
            addMembership(above, below);
            above = below;
        }
        bottom = addDevice("Низ");
        addMembership(above, bottom.id);
        const Device loopA = addDevice("Петля А");
        const Device loopB = addDevice("Петля Б");
        // Each of the two stands in the other, so neither is free, and a walk up from В петле
        // never comes to a top.
        addMembership(loopA.id, loopB.id);
        addMembership(loopB.id, loopA.id);
        inLoop = addDevice("В петле");
        addMembership(loopA.id, inLoop.id);
        // Stands nowhere either, but is archived and so must never be offered.
        addDevice("Архивный запас", [](auto& row) { row.archivedAt = test::utc(2024, 4, 1); });
    }

    // Names of the replacements offered for a device, narrowed by the text if one is given. The
    // limit of 30 exceeds the 18 devices of the register, so a name missing from the result was
    // excluded and not cut off.
    std::vector<std::string> offered(const Device& device, std::string_view text = "") {
        return namesOf(DeviceQueries(db, clock.clock()).replacementCandidates(device.id, text, 30));
    }

    // The devices whose replacements the test asks for; SetUp keeps them because their ids are
    // generated.
    Device shown;
    Device other;
    Device bottom;
    Device inLoop;
};

// The offer is made of free, active devices, less the device itself and everything above it. The
// walk up has to reach the top at any depth and still end on a loop.
TEST_F(ReplacementCandidatesTest, NeitherTheDeviceNorAnythingItStandsInIsOffered) {
    using Names = std::vector<std::string>;
    // Шкаф is free, but put in the place of Блок it would stand inside itself.
    EXPECT_EQ(offered(shown), (Names{"Другой шкаф", "Запасной блок", "Уровень 1"}));
    // Шкаф matches the text as well, so its absence shows that the exclusion also holds when a
    // text is given.
    EXPECT_EQ(offered(shown, "шкаф"), (Names{"Другой шкаф"}));
    // The top of a chain seven devices high is still the device's own assembly.
    EXPECT_EQ(offered(bottom), (Names{"Другой шкаф", "Запасной блок", "Шкаф"}));
    // A loop of stored memberships ends the walk up.
    EXPECT_EQ(offered(inLoop), (Names{"Другой шкаф", "Запасной блок", "Уровень 1", "Шкаф"}));
    // A device standing nowhere is offered every free device but itself.
    EXPECT_EQ(offered(other), (Names{"Запасной блок", "Уровень 1", "Шкаф"}));
}

// The label is for display and takes no part in equality, so renaming a project does not make a
// chosen node a different one. The kind does take part, as the same id may occur under both kinds.
TEST(DeviceFilterTest, NodeRefsAreEqualByKindAndId) {
    const NodeRef project{NodeKind::project, "x1", "Стенд"};
    const NodeRef renamed{NodeKind::project, "x1", "Стенд 2"};
    const NodeRef device{NodeKind::device, "x1", "Стенд"};
    EXPECT_EQ(project, renamed);
    // Equal nodes must have equal hashes, or an unordered container could keep both.
    EXPECT_EQ(project.hash(), renamed.hash());
    EXPECT_NE(project, device);
    // The renamed project falls together with the first one and the device stays apart, so two of
    // the three remain.
    const std::unordered_set<NodeRef> refs{project, renamed, device};
    EXPECT_EQ(refs.size(), 2u);
}

// Ties each menu entry to its exact label. EXPECT_STREQ compares the characters, where EXPECT_EQ
// on C strings would compare pointers.
TEST(DeviceFilterTest, MenusCarryTheirLabelsAndDays) {
    EXPECT_STREQ(placementFilterLabel(PlacementFilter::any), "Любое положение");
    EXPECT_STREQ(placementFilterLabel(PlacementFilter::free), "Не установлены");
    EXPECT_STREQ(placementFilterLabel(PlacementFilter::installed), "Установлены в сборку");
    EXPECT_STREQ(placementFilterLabel(PlacementFilter::assembly), "Есть состав внутри");
    EXPECT_STREQ(projectFilterLabel(ProjectFilter::any), "Любой проект");
    EXPECT_STREQ(projectFilterLabel(ProjectFilter::inProject), "В проекте");
    EXPECT_STREQ(projectFilterLabel(ProjectFilter::noProject), "Без проекта");
    // "Any" has no number of days rather than zero, because zero days would still describe a
    // cutoff. A year is a fixed 365 days, the length the boundary test relies on.
    const std::vector<std::tuple<EventPeriod, const char*, std::optional<int>>> periods{
        {EventPeriod::any, "За всё время", std::nullopt},
        {EventPeriod::week, "За 7 дней", 7},
        {EventPeriod::month, "За 30 дней", 30},
        {EventPeriod::quarter, "За 90 дней", 90},
        {EventPeriod::year, "За год", 365},
    };
    for (const auto& [period, label, days] : periods) {
        EXPECT_STREQ(eventPeriodLabel(period), label);
        EXPECT_EQ(eventPeriodDays(period), days);
    }
}

}  // namespace
}  // namespace norvane
