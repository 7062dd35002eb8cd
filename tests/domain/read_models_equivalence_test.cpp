// The fast read models against the plain ones in tests/domain/reference, on the same connection: hand-made
// registers with every awkward shape, and a generated one changed by random writes between comparisons.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <typeinfo>
#include <variant>

#include "data/identifiers.h"
#include "domain/node_tree_queries.h"
#include "domain/pending_queries.h"
#include "domain/project_queries.h"
#include "domain/query_fixture.h"
#include "domain/reference/read_models.h"
#include "domain/row_info_queries.h"

namespace norvane::test {
namespace {

// A result or the failure it ended in, its type and message.
template <class T>
using Outcome = std::variant<T, std::string>;

// Turns a failure into a value, so two forms that fail alike count as agreeing and one that fails
// alone counts as a difference. Objects not derived from std::exception pass through; the undo
// markers of the random tests are of that kind.
template <class F>
auto attempt(F&& f) -> Outcome<decltype(f())> {
    try {
        return f();
    } catch (const std::exception& error) {
        // typeid on a reference to a polymorphic object gives its actual type, so two errors with
        // the same message but different classes still differ.
        return std::string(typeid(error).name()) + ": " + error.what();
    }
}

// Ids and texts for the comparisons to go through. projectsAndRows reads just the two id lists and
// brings its own texts, so the random tests fill nothing else.
struct Inputs {
    std::vector<std::string> texts;
    std::vector<DeviceFilter> filters;
    std::vector<std::string> deviceIds;
    std::vector<std::string> projectIds;
};

// Holds each fast read model beside its plain counterpart on one database object, so both see the
// same rows, including uncommitted ones when called inside a transaction. One instance is kept
// across the writes of a test, so the fast objects meet data that has changed since their last
// read. The two counters gather the outcome for a single check at the end.
class Comparison {
  public:
    // The forms that take a clock get the same one, so filters by period work from one present
    // moment. The database is held by reference and must outlive this object.
    Comparison(AppDatabase& db, Clock now)
        : db_(db),
          devices_(db, now),
          slowDevices_(db, now),
          projects_(db),
          slowProjects_(db, now),
          tree_(db, now),
          slowTree_(db, now) {}

    // Runs the fast form first, then the plain one, and compares their outcomes. Only the first 19
    // differences are reported one by one, to keep a broken run readable; later ones are still
    // counted, so the final check on the counter sees them.
    template <class Fast, class Slow>
    void same(const std::string& what, Fast fast, Slow slow) {
        ++compared;
        const auto a = attempt(fast);
        const auto b = attempt(slow);
        // Outcomes holding different alternatives are unequal, so a result against a failure is a
        // difference whatever the text says.
        if (!(a == b)) {
            ++differences;
            if (differences < 20) ADD_FAILURE() << "differs: " << what;
        }
    }

    // Compares one page per given size and the count once, since the count takes no page. Small
    // sizes such as 1 or 3 cut through rows with equal names, so a wrong order among ties changes
    // which rows appear.
    void searches(const std::string& text, bool archived, const DeviceFilter& filter,
                  const std::string& label, std::initializer_list<std::int64_t> pages = {100}) {
        for (const std::int64_t page : pages) {
            same(
                label + " page " + std::to_string(page),
                [&] { return devices_.search(text, page, archived, filter); },
                [&] { return slowDevices_.search(text, page, archived, filter); });
        }
        same(
            label + " count", [&] { return devices_.countMatching(text, archived, filter); },
            [&] { return slowDevices_.countMatching(text, archived, filter); });
    }

    // Walks down the tree along the fast form's answers and compares the children at each node.
    // The depth limit is what ends the walk on stored loops, where children lead back to their own
    // ancestors.
    void tree(const TreeEntry& entry, bool archived, const DeviceFilter& filter, int depth) {
        if (depth > 6) return;
        std::vector<TreeEntry> fast;
        // The fast answer is also kept for the descent. If that call throws, the list stays empty
        // and the walk stops here, with the failure itself still compared.
        same(
            "children of " + entry.id, [&] { return fast = tree_.children(entry, archived, filter); },
            [&] { return slowTree_.children(entry, archived, filter); });
        for (const auto& child : fast) {
            if (child.hasChildren) tree(child, archived, filter, depth + 1);
        }
    }

    // Roots count as depth 0, so their children are compared at depth 1 and the walk goes down to
    // depth 6.
    void trees(bool archived, const DeviceFilter& filter) {
        std::vector<TreeEntry> roots;
        same(
            "tree roots", [&] { return roots = tree_.roots(archived, filter); },
            [&] { return slowTree_.roots(archived, filter); });
        for (const auto& entry : roots) tree(entry, archived, filter, 1);
    }

    void projectsAndRows(const Inputs& inputs) {
        for (const auto& id : inputs.projectIds) {
            same(
                "project roots " + id, [&] { return projects_.roots(id); },
                [&] { return slowProjects_.roots(id); });
            // "%" is a wildcard in LIKE, and the quote used for the groups below ends an SQL
            // string. Both forms must treat them alike.
            for (const std::string text : {"", "a", "%"}) {
                same(
                    "candidates " + id, [&] { return projects_.candidates(id, text); },
                    [&] { return slowProjects_.candidates(id, text); });
            }
        }
        for (const auto& id : inputs.deviceIds) {
            same(
                "project children " + id, [&] { return projects_.children(id); },
                [&] { return slowProjects_.children(id); });
        }
        for (const bool archived : {false, true}) {
            for (const std::string text : {"", "заказ", "'"}) {
                same(
                    "groups", [&] { return projects_.groups(text, archived); },
                    [&] { return slowProjects_.groups(text, archived); });
            }
        }
        // Passes the whole id list in one call, so rows of different devices could be mixed up,
        // and ids without a device row are part of the load.
        same(
            "row info", [&] { return RowInfoQueries(db_).load(inputs.deviceIds); },
            [&] { return reference::loadRowInfo(db_, inputs.deviceIds); });
        same(
            "pending", [&] { return PendingQueries(db_).count(); },
            [&] { return reference::pendingCount(db_); });
    }

    // Every derived table equals a fresh build of it.
    void derivedTables() {
        db_.connection().hold([&] {
            // The closure is ensured before anything is compared, because link_closure and
            // linked_all are checked even when the search tables have not been built.
            db_.derived().beginRead();
            db_.derived().ensureClosure();
            const bool latest = db_.derived().latestEventReady();
            int count = 0;
            // The array comes with its length through count. Each entry gives a table's name, its
            // columns and the query that builds it afresh, so a table added there is checked here
            // without a change.
            const DerivedTables::Fresh* forms = DerivedTables::freshForms(count);
            for (int i = 0; i < count; ++i) {
                const std::string table = forms[i].table;
                // Skipped until its build has finished, since a partly filled table would differ
                // from a fresh one by design.
                if (table == "latest_event" && !latest) continue;
                // Before the search tables are ready, the check is limited to the three tables
                // named here; the others may be empty or half built.
                if (!db_.derived().searchTablesReady() && table != "latest_event" &&
                    table != "link_closure" && table != "linked_all")
                    continue;
                // The kept tables live in the temp schema, which belongs to one connection, so the
                // comparison has to run on the connection that built them.
                const std::string kept = std::string("SELECT ") + forms[i].columns + " FROM temp." + table;
                const std::string fresh = std::string("SELECT * FROM (") + forms[i].select + ")";
                // EXCEPT looks one way only. With rows 1 and 2 kept and just row 1 in the fresh
                // build, fresh minus kept is empty; only kept minus fresh reveals the stale row 2.
                const std::vector<std::pair<std::string, std::string>> sides{{fresh, kept}, {kept, fresh}};
                for (const auto& [left, right] : sides) {
                    const auto row =
                        db_.selectFirst("SELECT count(*) AS n FROM (" + left + " EXCEPT " + right + ")");
                    ++compared;
                    if (row->integer("n").value_or(0) != 0) {
                        ++differences;
                        ADD_FAILURE() << "derived table differs from a fresh build: " << table;
                    }
                }
            }
        });
    }

    // Printed beside the differences at the end, which shows that comparisons did take place.
    int compared = 0;
    int differences = 0;

  private:
    AppDatabase& db_;
    DeviceQueries devices_;
    reference::DeviceQueries slowDevices_;
    ProjectQueries projects_;
    reference::ProjectQueries slowProjects_;
    NodeTreeQueries tree_;
    reference::NodeTreeQueries slowTree_;
};

// Starts with the empty filter and then sets one field at a time, so a difference points at one
// condition; the last entry combines two. A filter's position in this list is the number shown in
// the failure label.
std::vector<DeviceFilter> singleFilters(const std::vector<std::string>& deviceIds,
                                        const std::vector<std::string>& projectIds) {
    std::vector<DeviceFilter> out{DeviceFilter{}};
    for (const std::string name : {"Насос", "Тип 'А'", "нет такого"}) out.push_back({.typeName = name});
    out.push_back({.noType = true});
    for (const auto placement :
         {PlacementFilter::free, PlacementFilter::installed, PlacementFilter::assembly})
        out.push_back({.placement = placement});
    out.push_back({.project = ProjectFilter::inProject});
    out.push_back({.project = ProjectFilter::noProject});
    // One filter per id handed in, including ids without a row and the one with quote characters,
    // so missing and awkward nodes are searched too.
    for (const auto& id : deviceIds) out.push_back({.node = NodeRef{NodeKind::device, id, ""}});
    for (const auto& id : projectIds) out.push_back({.node = NodeRef{NodeKind::project, id, ""}});
    out.push_back({.technicalStatus = std::string("faulty")});
    for (const std::string type : {"fault", "note", "correction"}) out.push_back({.lastEventType = type});
    for (const auto period : {EventPeriod::week, EventPeriod::month, EventPeriod::year})
        out.push_back({.lastEventPeriod = period});
    // The one combined entry: type and period both speak of the last event, so a form that looked
    // up a different event for each would show here.
    out.push_back({.lastEventType = std::string("fault"), .lastEventPeriod = EventPeriod::year});
    return out;
}

// The hand-made register: each shape below once broke, or could break, a faster form.
class ReadModelsFixtureTest : public QueryTest {
  protected:
    // The order matters. Foreign keys are off while rows name missing rows, devices exist before
    // what refers to them by object, and the id lists are read at the end, when all rows are in.
    void SetUp() override {
        // The event dates below are computed from this same instant, which places them on the
        // period edges to the second.
        clock.set(makeUtcInstant(2024, 5, 17, 9, 30, 15));
        // Rows naming missing rows, as an upgrade may leave them.
        db.execute("PRAGMA foreign_keys = OFF");
        // Two types share one name, so a filter by type name has to gather the devices of both
        // ids.
        const std::string pump = addType("Насос");
        const std::string pump2 = addType("Насос");
        const std::string quoted = addType("Тип 'А'");
        // Captures the id by copy, because the returned function runs after this call has ended.
        const auto typed = [](const std::string& type) {
            return [type](DevicesCompanion& row) { row.deviceTypeId = type; };
        };

        // Loops of two and three, each with a child below.
        const Device a = addDevice("Петля А", typed(pump));
        const Device b = addDevice("Петля Б", typed(pump2));
        // The first argument is the assembly and the second the device in it, so these two lines
        // put Б into А and А into Б.
        addMembership(a.id, b.id);
        addMembership(b.id, a.id);
        const Device belowLoop = addDevice("Под петлёй");
        addMembership(b.id, belowLoop.id);
        const Device c1 = addDevice("Круг 1");
        const Device c2 = addDevice("Круг 2");
        const Device c3 = addDevice("Круг 3");
        addMembership(c1.id, c2.id);
        addMembership(c2.id, c3.id);
        addMembership(c3.id, c1.id);
        // A device below the loop without being part of it: it has ancestors that repeat, yet it
        // is nobody's ancestor itself.
        addMembership(c3.id, addDevice("Под кругом").id, [](auto& row) { row.slotLabel = "A7"; });

        // A chain fifteen deep; its 1st and 8th devices are linked.
        std::vector<Device> chain;
        for (int i = 1; i <= 15; ++i) {
            chain.push_back(addDevice("Звено " + std::to_string(i), typed(quoted)));
            // The first link has nothing above it. For i = 2 the indexes 0 and 1 put Звено 2 into
            // Звено 1, and so on down to Звено 15.
            if (i > 1) {
                addMembership(chain[i - 2].id, chain[i - 1].id,
                              [i](auto& row) { row.slotLabel = "слот " + std::to_string(i); });
            }
        }
        // Archived devices inside an assembly; ended, undated-removed and unverified memberships.
        const Device rack = addDevice("Стойка", [&](auto& row) { row.technicalStatus = "faulty"; });
        addMembership(rack.id, addDevice("Архивный блок", [](auto& row) {
                                   row.archivedAt = makeUtcInstant(2024, 2, 1);
                               }).id);
        addMembership(rack.id, addDevice("Снятый блок").id, ended);
        addMembership(rack.id, addDevice("Снятый без даты").id, [](auto& row) { row.isRemoved = true; });
        addMembership(rack.id, addDevice("Неподтверждённый").id, [](auto& row) { row.isVerified = false; });
        // Together with Блок 2 this is all that counts as an active, verified and unarchived
        // content of the rack; the expected count of 18 further down relies on it.
        addMembership(rack.id, addDevice("Блок 'кавычка'").id, [](auto& row) { row.slotLabel = "12"; });
        addMembership(rack.id, addDevice("Блок 2").id, [](auto& row) { row.slotLabel = "X4-2"; });

        // Equal names, a quote in an id and codes of every kind.
        const Device twin1 = addDevice("Двойник", typed(pump));
        const Device twin2 = addDevice("Двойник", typed(pump2));
        // Holds both quote characters, so an id pasted unescaped into an SQL string or a JSON list
        // would end it early.
        const Device quotedId = addDevice("С кавычкой в id", [](auto& row) { row.id = "id'with\"quotes"; });
        addIdentifier(twin1.id, "10.00001", [](auto& row) { row.isPrimary = true; });
        addIdentifier(twin1.id, "10.00001-old", [](auto& row) { row.validTo = makeUtcInstant(2023, 1, 1); });
        addIdentifier(twin2.id, "ZX-00002-К");
        // The same code again for the same device in another namespace, so one search text meets
        // two identifier rows of one device.
        addIdentifier(twin2.id, "ZX-00002-К", [](auto& row) { row.namespace_ = "second"; });
        addIdentifier(quotedId.id, "АБ-000003");
        // The code repeats the primary one of the first twin but is marked superseded, so the two
        // rows differ in state and not in text.
        addIdentifier(rack.id, "10.00001", [](auto& row) { row.isSuperseded = true; });

        // Events: full ties, a dated correction newer than all, undated ones, the week and year edges and
        // dates before 1970.
        const auto event = [&](const Device& d, const std::string& type, std::optional<Instant> at,
                               Instant recorded,
                               std::string id) { addEventRow(d.id, type, at, recorded, id); };
        const Instant now = makeUtcInstant(2024, 5, 17, 9, 30, 15);
        // Exactly seven days back, on the edge of the week. It shares both dates with e-2, so
        // which of the two is later is left to the remaining tie-break, and their types differ,
        // which makes the choice visible in a filter by type.
        event(twin1, "fault", now - std::chrono::hours(24 * 7), makeUtcInstant(2024, 5, 1), "e-1");
        event(twin1, "note", now - std::chrono::hours(24 * 7), makeUtcInstant(2024, 5, 1), "e-2");
        event(twin1, "correction", now, makeUtcInstant(2024, 5, 2), "e-3");
        event(twin2, "fault", now - std::chrono::hours(24 * 365), makeUtcInstant(2024, 5, 1), "e-4");
        // Undated but recorded after the dated fault of the same device, so the two dates disagree
        // about which event is last.
        event(twin2, "note", std::nullopt, makeUtcInstant(2024, 5, 9), "e-5");
        event(rack, "repair", makeUtcInstant(1969, 12, 31), makeUtcInstant(2024, 5, 1), "e-6");
        // One second inside thirty days, while e-8 lies one second beyond 365 days; e-4 sits
        // exactly on that year edge.
        event(rack, "fault", now - std::chrono::hours(24 * 30) + std::chrono::seconds(1),
              makeUtcInstant(2024, 5, 1), "e-7");
        event(chain[0], "test", now - std::chrono::hours(24 * 365) - std::chrono::seconds(1),
              makeUtcInstant(2024, 5, 1), "e-8");
        event(a, "fault", makeUtcInstant(2024, 4, 1), makeUtcInstant(2024, 4, 2), "e-9");
        // A full tie again, with ids whose text order and number order disagree: as text "e-10"
        // comes before "e-9".
        event(a, "fault", makeUtcInstant(2024, 4, 1), makeUtcInstant(2024, 4, 2), "e-10");

        // Projects: devices in several, ended links, archived orders and projects, lone orders and an order
        // of an order.
        const Project p1 = addProject("Проект 1", [](auto& row) { row.code = "П-1"; });
        const Project o1 = addOrder(p1, "Заказ 1");
        const Project o2 = addOrder(p1, "Заказ 2");
        // An order under an order, so counts and lists for Заказ 1 have to look one level further
        // down.
        const Project oo = addOrder(o1, "Заказ заказа");
        const Project archivedOrder = addOrder(p1, "Заказ в архиве");
        archive(archivedOrder);
        const Project p2 = addProject("Проект 'два'");
        const Project onlyArchivedOrders = addProject("Только архивные заказы");
        // The project is active but its single order is archived, which makes its heading appear
        // without orders.
        const Project hidden = addOrder(onlyArchivedOrders, "Скрытый заказ");
        archive(hidden);
        const Project archivedProject = addProject("Проект в архиве");
        archive(archivedProject);
        // The parent id matches no project, so this row is neither a top project nor an order of
        // one.
        const Project lone = addProject("Одинокий заказ", [](auto& row) { row.parentId = "нет-такого"; });
        addLink(p1.id, a.id);
        addLink(p1.id, b.id);
        addLink(o1.id, chain[0].id);
        // Звено 8 lies below the linked Звено 1 of the same order, seven levels down, so the roots
        // of this order must show only the first.
        addLink(o1.id, chain[7].id);
        addLink(oo.id, rack.id);
        addLink(o2.id, c1.id);
        // Two of the three devices of the loop are linked to the same order, so each has the other
        // above it.
        addLink(o2.id, c2.id);
        addLink(p2.id, rack.id);
        addLink(p2.id, twin1.id, makeUtcInstant(2024, 3, 1));
        addLink(hidden.id, twin2.id);
        addLink(archivedOrder.id, quotedId.id);
        addLink(lone.id, twin2.id);
        // No device row has this id, nor is one added later, so the link leads nowhere for the
        // whole test.
        addLink(p2.id, "нет-устройства");

        // Dangling rows: an event, a membership and a link naming an id without a device row yet.
        addEventRow("поздний", "fault", makeUtcInstant(2024, 5, 10), makeUtcInstant(2024, 5, 10), "e-late");
        addMembership("поздний", addDevice("Под поздним").id);
        addLink(p2.id, "поздний");

        // The ids are written as a JSON list by hand. Of the others, one is confirmed, one holds
        // text that is no JSON and one mixes a number into the list, so a reader that trusts the
        // column's format fails on them.
        addOutbox("pending", "[\"" + twin1.id + "\"]");
        addOutbox("confirmed", "[\"" + twin2.id + "\"]");
        addOutbox("conflict", "not json");
        addOutbox("failed_permanent", "[\"" + rack.id + "\", 5]");

        // Short texts match most rows: one and two letters (either case, ASCII folded by LIKE, Cyrillic not),
        // one and two digits, a code fragment.
        inputs.texts = {"",   "%", "_",  "'",    "  ", "двойник", "10.00", "zx-0", "н", "Б",
                        "бл", "1", "10", "10.0", "z",  "X",       "ё",     "0-к",  "1 "};
        // Read back in rowid order after all inserts, so each device made above takes part,
        // including those created inline without a variable.
        for (const auto& device : db.devices().select({}, {}, "rowid")) inputs.deviceIds.push_back(device.id);
        // Two ids without a device row: this one is named by no membership, link or event, while
        // the next one is named by all three.
        inputs.deviceIds.push_back("нет-такого");
        inputs.deviceIds.push_back("поздний");
        for (const auto& project : db.projects().select({}, {}, "rowid"))
            inputs.projectIds.push_back(project.id);
        inputs.projectIds.push_back("нет-такого");
        // Switching the check on does not examine rows already stored, so the dangling ones stay
        // while new writes are checked again. SQLite ignores this setting inside a transaction, so
        // it has to stand outside one.
        db.execute("PRAGMA foreign_keys = ON");
    }

    void addEventRow(const std::string& deviceId, const std::string& type, std::optional<Instant> at,
                     Instant recorded, const std::string& id) {
        // Makes the id mandatory where addEvent would generate a random one; the tie cases above
        // need fixed ids.
        QueryTest::addEvent(deviceId, type, at, recorded, id);
    }

    // Crosses every filter with every text in both archive modes, and walks the trees for three
    // filters. The filters are built from the current id lists at each call. The derived tables
    // come last, so they are checked in the state the searches have left them in.
    void compareEverything(Comparison& compare) {
        const auto filters = singleFilters(inputs.deviceIds, inputs.projectIds);
        for (const bool archived : {false, true}) {
            for (size_t f = 0; f < filters.size(); ++f) {
                for (const auto& text : inputs.texts) {
                    compare.searches(text, archived, filters[f],
                                     "filter " + std::to_string(f) + " text '" + text + "'");
                }
            }
            for (const auto& filter : {DeviceFilter{}, DeviceFilter{.lastEventType = std::string("fault")},
                                       DeviceFilter{.lastEventPeriod = EventPeriod::year}}) {
                compare.trees(archived, filter);
            }
        }
        compare.projectsAndRows(inputs);
        compare.derivedTables();
    }

    Inputs inputs;
};

// The same comparisons run in three states: nothing built, the search tables built, the latest
// events built as well. The fast forms may take another path in each, and none may change a
// result.
TEST_F(ReadModelsFixtureTest, FastAndPlainAgreeBeforeAndAfterTheDerivedTablesAreBuilt) {
    Comparison compare(db, clock.clock());
    compareEverything(compare);
    db.connection().hold([&] { db.derived().buildSearchTables(); });
    compareEverything(compare);
    db.connection().hold([&] { db.derived().buildLatestEvent(); });
    compareEverything(compare);

    // A device created later for an id that rows already name gains them, in both forms.
    addDevice("Поздний", [](auto& row) { row.id = "поздний"; });
    // The empty text and the start of the new name suffice here, since the new device is what
    // changed.
    inputs.texts = {"", "поздн"};
    compareEverything(compare);
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

// Stored texts that SQLite's LIKE reads otherwise than their bytes: a broken UTF-8 sequence, a NUL inside a
// code (LIKE stops at it), a name that is not a text. The searches still agree.
TEST_F(ReadModelsFixtureTest, TextsThatLikeReadsOtherwiseThanTheirBytesAgree) {
    // Built before the updates, so the odd texts reach the tables through later writes and not
    // through the first build.
    db.connection().hold([&] { db.derived().buildSearchTables(); });
    Comparison compare(db, clock.clock());
    // Page size 1 is included because it shows which match comes first, not just which texts
    // match.
    const auto compareTexts = [&] {
        for (const std::string text : {"н", "нн", "1", "21", "2", "Петля", "00"})
            compare.searches(text, false, {}, "text '" + text + "'", {1, 100});
    };
    compareTexts();
    db.execute(
        "UPDATE devices SET display_name_normalized = CAST(x'D0BDBD' AS TEXT) WHERE display_name = "
        "'Двойник'");
    // The changes pile up: each comparison also runs with the earlier odd texts in place.
    compareTexts();
    db.execute(
        "UPDATE device_identifiers SET code_normalized = CAST(x'31003231' AS TEXT) WHERE "
        "code_original = 'АБ-000003'");
    compareTexts();
    db.execute("UPDATE devices SET display_name_normalized = 12 WHERE display_name = 'Круг 1'");
    compareTexts();
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

// Well-formed-looking sequences that SQLite decodes leniently: an overlong form reads as the shorter one's
// letter, a surrogate or U+FFFE as U+FFFD. Each on a fresh register, since one such text turns the index
// off.
struct LenientText {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* label;
    const char* nameBytes;  // hex, stored as a device's normalised name
    // The letter LIKE sees in those bytes, given as a search text: the plain form finds the device
    // by it, so the fast one must too.
    const char* typed;
};

// The parameter interface is mixed in alone because the fixture already derives from the test
// class; TestWithParam would bring that base in a second time.
class LenientUtf8Test : public ReadModelsFixtureTest, public ::testing::WithParamInterface<LenientText> {};

// Both devices named Двойник get the bytes. The ordinary letter is searched as well, so names that
// were not touched must still be found once the odd one is stored.
TEST_P(LenientUtf8Test, AgreesWithLike) {
    db.connection().hold([&] { db.derived().buildSearchTables(); });
    db.execute(std::string("UPDATE devices SET display_name_normalized = CAST(x'") + GetParam().nameBytes +
               "' AS TEXT) WHERE display_name = 'Двойник'");
    Comparison compare(db, clock.clock());
    for (const std::string& text : {std::string(GetParam().typed), std::string("н")})
        compare.searches(text, false, {}, "text '" + text + "'", {1, 100});
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

INSTANTIATE_TEST_SUITE_P(Forms, LenientUtf8Test,
                         ::testing::Values(LenientText{"overlong3", "E09FBF", "\u07FF"},
                                           LenientText{"overlong4", "F08090B0", "\u0430"},
                                           LenientText{"surrogate", "EDA080", "\uFFFD"},
                                           LenientText{"nonCharacter", "EFBFBE", "\uFFFD"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Pins results to fixed values. Agreement between the two forms would not notice a mistake they
// share.
TEST_F(ReadModelsFixtureTest, ShowsTheDecidedResults) {
    ProjectQueries projects(db);
    NodeTreeQueries tree(db, clock.clock());
    const auto namesOfNodes = [](const std::vector<ProjectTreeNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) out.push_back(node.summary.device.displayName);
        return out;
    };
    // The name must exist in the register, as the result is used without a check.
    const auto project = [&](const std::string& name) {
        return *db.projects().selectOne("name = ?", params(name));
    };
    // The 8th device of the chain stands under the 1st, seven levels down, and is not a root as well.
    EXPECT_EQ(namesOfNodes(projects.roots(project("Заказ 1").id)), std::vector<std::string>{"Звено 1"});
    // Linked devices on one loop both stay visible.
    EXPECT_EQ(namesOfNodes(projects.roots(project("Проект 1").id)),
              (std::vector<std::string>{"Петля А", "Петля Б"}));

    // An order counts over the order under it, as the list it opens does.
    const Project p1 = project("Проект 1");
    const auto orders = tree.children(TreeEntry{EntryKind::project, p1.id, p1.name, {}, 0, true}, false, {});
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders.front().title, "Заказ 1");
    DeviceQueries devices(db, clock.clock());
    const DeviceFilter picked{.node = NodeRef{NodeKind::project, orders.front().id, ""}};
    EXPECT_EQ(orders.front().count, devices.countMatching("", false, picked));
    // Звено 1 brings the whole chain of 15. The order below adds the rack and its two active
    // contents, Блок 'кавычка' and Блок 2, which gives 15 + 1 + 2 = 18. The archived, removed and
    // unverified blocks are left out.
    EXPECT_EQ(orders.front().count, 18);

    // Equal names are ordered by id.
    const auto twins = devices.search("двойник", 10);
    // Both twins are needed before they can be compared by index.
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_LT(twins[0].device.id, twins[1].device.id);
}

TEST_F(ReadModelsFixtureTest, AChildInTwoAssembliesFailsAtTheSameDeviceInBoth) {
    // These unique indexes would refuse a second active assembly for one device, so they go first
    // to let the state below be stored.
    for (const auto& rule : {"uq_memberships_active_parent", "uq_memberships_active_slot"})
        db.execute(std::string("DROP INDEX IF EXISTS ") + rule);
    const Device second = addDevice("Вторая сборка");
    // Звено 3 already stands in Звено 2, so the next line gives it a second parent. It lies
    // between the two linked devices of Заказ 1.
    const auto chain2 = *db.devices().selectOne("display_name = 'Звено 3'");
    addMembership(second.id, chain2.id);
    Comparison compare(db, clock.clock());
    compare.projectsAndRows(inputs);
    compare.trees(false, {});
    // Failures are compared by type and message, so zero differences means both forms gave up in
    // the same way at each call, or both succeeded.
    EXPECT_EQ(compare.differences, 0);
    // Shows that an error is really raised, which the agreement above alone would not prove.
    EXPECT_THROW(ProjectQueries(db).roots(db.projects().selectOne("name = 'Заказ 1'")->id), DatabaseError);
}

// A generated register; each round makes random writes in a transaction with a savepoint, rolls back part
// of them, and compares everything again.
class ReadModelsRandomTest : public QueryTest {
  protected:
    // A fixed seed repeats the same picks on each run, as long as the calls stay in the same
    // order: one more pick shifts all that follow. It does not govern random() inside the SQL
    // statements or the generated ids, so runs still differ in the rows chosen there.
    std::mt19937 random{20261215};
    // Counts up for the whole test, so no slot label is used twice and the rule of one active
    // device per slot holds.
    int slots = 0;

    // n must be at least 1, as the upper bound is n - 1. The result runs from 0 to n - 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    // The pick runs from 0 to 99, so chance(15) is true for 15 of the 100 values and chance(0) for
    // none.
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    const T& any(const std::vector<T>& items) {
        // The list must not be empty; pick would be asked for a range without values.
        return items[size_t(pick(int(items.size())))];
    }

    // Ordered by rowid, so the same position means the same device as long as nothing is deleted,
    // and the first entries are the oldest rows.
    std::vector<std::string> ids(const char* table) {
        std::vector<std::string> out;
        for (const auto& row : db.select(std::string("SELECT id FROM ") + table + " ORDER BY rowid"))
            out.push_back(row.text("id").value_or(""));
        return out;
    }

    void generate() {
        std::vector<std::string> types;
        // The remainder gives 0, 1, 2, 3, 0 for the first five, so "Насос 0" exists as two types;
        // the sixth carries quotes in its name.
        for (int i = 0; i < 6; ++i)
            types.push_back(addType(i == 5 ? "Тип 'А'" : "Насос " + std::to_string(i % 4)));
        for (int i = 0; i < 90; ++i) {
            // Four names of one kind and thirteen of the other for 90 devices, so many names
            // repeat and the order among ties is tested.
            const std::string name =
                chance(40) ? "Насос " + std::to_string(i % 4) : "Стенд А-" + std::to_string(i % 13);
            const Device d = addDevice(name, [&](auto& row) {
                if (chance(90)) row.deviceTypeId = any(types);
                if (chance(15)) row.archivedAt = makeUtcInstant(2024, 1, 1);
                if (chance(20)) row.technicalStatus = "faulty";
            });
            // The number contains i, so no two devices share a primary code whichever prefix is
            // drawn.
            addIdentifier(d.id, (chance(50) ? "10." : "ZX-") + std::to_string(10000 + i),
                          [](auto& row) { row.isPrimary = true; });
            if (chance(30))
                addIdentifier(d.id, "АБ-" + std::to_string(i), [&](auto& row) {
                    if (chance(50)) row.validTo = makeUtcInstant(2023, 1, 1);
                });
        }
        // Read after the devices are in, because the rows that follow refer to them by id.
        const auto devices = ids("devices");
        for (int i = 0; i < 60; ++i) randomMembership(devices);
        for (int i = 0; i < 250; ++i) randomEvent(any(devices));
        std::vector<Project> tops;
        for (int i = 0; i < 5; ++i) tops.push_back(addProject("Проект " + std::to_string(i)));
        for (int i = 0; i < 8; ++i) {
            const Project order = addOrder(any(tops), "Заказ " + std::to_string(i));
            if (chance(20)) archive(order);
        }
        for (int i = 0; i < 40; ++i) randomLink(devices);
        for (int i = 0; i < 30; ++i) randomOutbox(devices);
    }

    void randomMembership(const std::vector<std::string>& devices) {
        // Only a few parents, so that trees grow several levels and loops appear.
        const std::string parent = devices[size_t(pick(std::min<int>(int(devices.size()), 30)))];
        // Drawn from all devices, those thirty included, which lets a parent become the child of
        // its own descendant.
        const std::string child = any(devices);
        // A device cannot stand in itself, so such a draw writes nothing and fewer than sixty
        // memberships may result.
        if (parent == child) return;
        // Free means without an active, verified membership, the state in which another active one
        // may be added.
        const bool free =
            db.assemblyMemberships().countWhere(
                "child_device_id = ? AND is_verified = 1 AND removed_at IS NULL AND is_removed = 0",
                params(child)) == 0;
        addMembership(parent, child, [&](auto& row) {
            // A child already in use gets an ended membership in any case. A free one is ended in
            // 20 of 100 cases and left unverified in 5 of 100 of the rest, about 4 overall.
            if (!free || chance(20)) {
                ended(row);
            } else if (chance(5)) {
                row.isVerified = false;
            }
            if (chance(50)) row.slotLabel = "слот " + std::to_string(++slots);
        });
    }

    void randomEvent(const std::string& deviceId) {
        static const std::vector<std::string> types{"note",   "test",       "fault",
                                                    "repair", "correction", "install"};
        std::optional<Instant> at;
        // Dates cover 400 days from 1 June 2023 on, so the last possible one is 4 July 2024. About
        // one event in eight has no date.
        if (!chance(12)) at = makeUtcInstant(2023, 6, 1) + std::chrono::hours(24 * pick(400));
        // Only three recording times are possible, so events often tie on them and the later
        // tie-breaks are used.
        auto row = DeviceEventsCompanion::insert(newUuid(), deviceId, any(types),
                                                 makeUtcInstant(2024, 5, 1) + std::chrono::hours(pick(3)));
        row.occurredAt = at;
        if (at) row.occurredDatePrecision = std::string(chance(70) ? "exact" : "day");
        db.deviceEvents().insert(row);
    }

    void randomLink(const std::vector<std::string>& devices) {
        const auto projects = ids("projects");
        const std::string project = any(projects);
        const std::string device = any(devices);
        // One active link per project and device, as the unique rule keeps it.
        const bool linked =
            db.projectDeviceLinks().countWhere("project_id = ? AND device_id = ? AND linked_to IS NULL",
                                               params(project, device)) != 0;
        // A pair already linked gets an ended link, which may be stored any number of times;
        // otherwise 15 of 100 are ended.
        addLink(project, device,
                linked || chance(15) ? std::optional(makeUtcInstant(2024, 4, 1)) : std::nullopt,
                makeUtcInstant(2024, 1, 1) + std::chrono::hours(pick(1000)));
    }

    void randomOutbox(const std::vector<std::string>& devices) {
        // "confirmed" stands twice and is therefore drawn in two cases of five.
        static const std::vector<std::string> statuses{"pending", "confirmed", "confirmed", "conflict",
                                                       "failed_retryable"};
        addOutbox(any(statuses), "[\"" + any(devices) + "\"]");
    }

    // One write of any kind, through the tables' writers or a plain statement.
    void randomWrite() {
        // Read anew for each write, since an earlier one may have added or deleted devices or been
        // rolled back.
        const auto devices = ids("devices");
        switch (pick(16)) {
            case 0:
                randomEvent(any(devices));
                break;
            case 1:
                // Moves one event a day later, which can make it the last one of its device. An
                // undated event stays undated, as NULL plus a number is NULL.
                db.execute(
                    "UPDATE device_events SET occurred_at = occurred_at + 86400 WHERE id = (SELECT id FROM "
                    "device_events ORDER BY random() LIMIT 1)");
                break;
            case 2:
                // Changes two devices at once: the old one may lose its last event and the new one
                // may gain one.
                db.execute(
                    "UPDATE device_events SET device_id = ? WHERE id = (SELECT id FROM device_events ORDER "
                    "BY random() LIMIT 1)",
                    params(any(devices)));
                break;
            case 3:
                db.execute(
                    "DELETE FROM device_events WHERE id = (SELECT id FROM device_events ORDER BY random() "
                    "LIMIT 1)");
                break;
            case 4:
                randomMembership(devices);
                break;
            case 5:
                // When no membership is open the inner query gives NULL and nothing is updated;
                // the same holds for the other statements of this form.
                db.execute(
                    "UPDATE assembly_memberships SET removed_at = 1720000000, removed_date_precision = 'day' "
                    "WHERE id = (SELECT id FROM "
                    "assembly_memberships WHERE removed_at IS NULL ORDER BY random() LIMIT 1)");
                break;
            case 6:
                randomLink(devices);
                break;
            case 7:
                // Picks among ended links too, where just the end date changes and the active
                // links stay as they are.
                db.execute(
                    "UPDATE project_device_links SET linked_to = 1720000000 WHERE id = (SELECT id FROM "
                    "project_device_links ORDER BY random() LIMIT 1)");
                break;
            case 8:
                db.execute(
                    "DELETE FROM project_device_links WHERE id = (SELECT id FROM project_device_links "
                    "ORDER BY random() LIMIT 1)");
                break;
            case 9:
                randomOutbox(devices);
                db.execute(
                    "UPDATE sync_outbox SET status = 'confirmed' WHERE id = (SELECT id FROM sync_outbox "
                    "ORDER BY random() LIMIT 1)");
                break;
            case 10:
                db.execute(
                    "DELETE FROM sync_outbox WHERE id = (SELECT id FROM sync_outbox ORDER BY random() LIMIT "
                    "1)");
                break;
            case 11: {
                addIdentifier(any(devices), "10." + std::to_string(pick(100000)));
                // Moves a secondary code only, so no device ends up with a second primary one
                // through this.
                db.execute(
                    "UPDATE device_identifiers SET device_id = ? WHERE id = (SELECT id FROM "
                    "device_identifiers WHERE is_primary = 0 ORDER BY random() LIMIT 1)",
                    params(any(devices)));
                break;
            }
            case 12:
                if (chance(50)) {
                    db.execute(
                        "DELETE FROM device_identifiers WHERE id = (SELECT id FROM device_identifiers ORDER "
                        "BY "
                        "random() LIMIT 1)");
                } else {
                    // Active codes are unique, so each rewrite takes a code not used before.
                    const std::string code = "ZX-" + std::to_string(200000 + ++codeRewrites_);
                    db.execute(
                        "UPDATE device_identifiers SET code_original = ?, code_normalized = ? WHERE id = "
                        "(SELECT id FROM device_identifiers ORDER BY random() LIMIT 1)",
                        params(code, code));
                }
                break;
            case 13: {
                // An upsert of an existing card fires the update triggers only.
                Device existing = device(any(devices));
                // Carries just the id and the two forms of the name. The added " 2" changes what
                // searches match and where the device sorts, and repeated hits make the name
                // longer.
                auto row = DevicesCompanion::insert(existing.id, existing.displayName + " 2",
                                                    normalizeName(existing.displayName + " 2"));
                db.devices().insertOrUpdate(row);
                break;
            }
            case 14:
                addDevice("Новый " + std::to_string(pick(1000)));
                break;
            case 15: {
                // Memberships go with the device; the rest of its rows first.
                const std::string id = any(devices);
                for (const char* table : {"device_events", "device_identifiers", "project_device_links"})
                    db.execute(std::string("DELETE FROM ") + table + " WHERE device_id = ?", params(id));
                db.execute("DELETE FROM devices WHERE id = ?", params(id));
                break;
            }
        }
        // On top of the write above, one time in ten a device is archived or brought back: CASE
        // without ELSE gives NULL for a date already set. The id list is older than that write, so
        // the device may be gone, and then nothing changes.
        if (chance(10)) {
            db.execute(
                "UPDATE devices SET archived_at = CASE WHEN archived_at IS NULL THEN 1700000000 END "
                "WHERE id = ?",
                params(any(devices)));
        }
    }

    // Each field is drawn by itself, so filters range from empty to several conditions at once,
    // contradictory ones such as a type name together with no type included.
    DeviceFilter randomFilter(const std::vector<std::string>& devices,
                              const std::vector<std::string>& projects) {
        DeviceFilter filter;
        if (chance(15)) filter.typeName = chance(80) ? "Насос " + std::to_string(pick(4)) : "Тип 'А'";
        if (chance(5)) filter.noType = true;
        // Casts a number from 1 on, so the value 0 is not drawn; this and the casts below depend
        // on the numbering of the enums.
        if (chance(20)) filter.placement = PlacementFilter(1 + pick(3));
        if (chance(20)) filter.project = ProjectFilter(1 + pick(2));
        if (chance(20)) {
            filter.node = chance(50) ? NodeRef{NodeKind::device, any(devices), ""}
                                     : NodeRef{NodeKind::project, any(projects), ""};
        }
        if (chance(10)) filter.technicalStatus = "faulty";
        if (chance(20)) filter.lastEventType = chance(80) ? "fault" : "correction";
        if (chance(20)) filter.lastEventPeriod = EventPeriod(1 + pick(4));
        return filter;
    }

    std::string randomText() {
        if (chance(50)) return "";
        // Takes a stored name or code as displayed, so the text usually matches something and
        // still needs the search's own normalising.
        const auto row =
            db.selectFirst(chance(50) ? "SELECT display_name AS t FROM devices ORDER BY random() LIMIT 1"
                                      : "SELECT code_original AS t FROM device_identifiers ORDER BY "
                                        "random() LIMIT 1");
        const std::string text = row ? row->text("t").value_or("") : "";
        // An empty text must not reach pick, which needs at least one value. Position and length
        // count bytes, not letters.
        const size_t from = text.empty() ? 0 : size_t(pick(int(text.size())));
        // A cut in the middle of a UTF-8 letter gives a text that matches nothing, in both forms alike.
        return text.substr(from, size_t(1 + pick(5)));
    }

    // Is not set back when a transaction is rolled back, so a code from an undone write is not
    // used again either.
    int codeRewrites_ = 0;

    // Compares the current state with fresh id lists, as the writes may have changed them. It
    // draws from the same generator as the writes, so a change to the number of draws here also
    // changes the writes of later rounds.
    void compareRound(Comparison& compare) {
        const auto devices = ids("devices");
        const auto projects = ids("projects");
        for (int i = 0; i < 12; ++i) {
            const DeviceFilter filter = randomFilter(devices, projects);
            compare.searches(randomText(), chance(15), filter, "random filter", {1, 3, 100});
        }
        // The short texts of the first keystrokes, which match most of the register.
        for (const std::string text : {"н", "на", "нас", "1", "10", "10.0", "z", "А"}) {
            compare.searches(text, chance(15), randomFilter(devices, projects), "short text '" + text + "'",
                             {3, 100});
        }
        compare.trees(false, randomFilter(devices, projects));
        Inputs inputs;
        inputs.deviceIds = devices;
        // One id without a device row, so missing devices are part of each round.
        inputs.deviceIds.push_back("нет-такого");
        inputs.projectIds = projects;
        compare.projectsAndRows(inputs);
        compare.derivedTables();
    }
};

// Thrown out of a transaction's body to roll it back. There are two types so that the inner
// handler stops only the undo of the savepoint, while the undo of the round passes it and reaches
// the outer one.
struct UndoSavepoint {};
struct UndoRound {};

TEST_F(ReadModelsRandomTest, FastAndPlainAgreeThroughRandomWritesAndRollbacks) {
    generate();
    Comparison compare(db, clock.clock());
    // The first comparison runs before any table is built; the rounds then start from complete
    // tables which the writes must keep up to date.
    compareRound(compare);
    db.connection().hold([&] {
        db.derived().buildSearchTables();
        db.derived().buildLatestEvent();
    });
    for (int round = 0; round < 12; ++round) {
        // Decides the round's end: 0 to 2 undo the inner writes and keep the outer ones, 3 to 5
        // undo everything, 6 to 9 commit everything.
        const int kind = pick(10);
        try {
            db.transaction([&] {
                // n is drawn once in the loop's head, giving 1 to 12 writes.
                for (int i = 0, n = 1 + pick(12); i < n; ++i) randomWrite();
                try {
                    // A transaction inside a transaction is a savepoint, so leaving it by an
                    // exception takes back just its own writes.
                    db.transaction([&] {
                        for (int i = 0, n = 1 + pick(12); i < n; ++i) randomWrite();
                        if (kind < 3) throw UndoSavepoint{};
                    });
                } catch (const UndoSavepoint&) {
                }
                // By now the inner writes have been merged into the outer transaction, so this
                // takes them back as well.
                if (kind >= 3 && kind < 6) throw UndoRound{};
            });
        } catch (const UndoRound&) {
        }
        compareRound(compare);
    }
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

// The builds in steps, as the register runs them, with writes, rollbacks and reads (inside the writing
// transaction too) between the steps.
TEST_F(ReadModelsRandomTest, ABuildInStepsAgreesThroughWritesAndRollbacksBetweenItsSteps) {
    generate();
    Comparison compare(db, clock.clock());
    bool more = true;
    // Ends when a step reports that nothing is left. One step runs in any case, and writes also
    // follow the last one, when the tables are complete.
    for (int step = 0; more; ++step) {
        more = db.connection().hold([&] { return db.derived().buildStep(); });
        // One round of writes in three is rolled back, so the build may have to go on from rows
        // that were changed and restored.
        const int kind = pick(3);
        try {
            db.transaction([&] {
                for (int i = 0, n = 1 + pick(8); i < n; ++i) randomWrite();
                // Searches while the writes are uncommitted: the fast form has to see them
                // although they may be undone a moment later.
                compare.searches("н", false, {}, "inside, step " + std::to_string(step), {3});
                if (kind == 0) throw UndoRound{};
            });
        } catch (const UndoRound&) {
        }
        compareRound(compare);
        // A build that writes keep restarting would loop for good; this ends the test instead.
        ASSERT_LT(step, 100);
    }
    EXPECT_TRUE(db.connection().hold([&] { return db.derived().latestEventReady(); }));
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

// Runs of a few rows, so that every table is built over many steps: writes, rollbacks (of a savepoint and
// of a whole transaction), reads inside the writing transaction and a commit by another connection fall
// between two runs of a table.
TEST_F(ReadModelsRandomTest, BuildsInRunsOfAFewRowsAgreeThroughWritesBetweenTheRuns) {
    generate();
    Comparison compare(db, clock.clock());
    // Seven rows per run, far fewer than the register holds, so that one table needs many runs and
    // writes can fall in the middle of it.
    db.connection().hold([&] { db.derived().limitRuns(7); });
    // Steps through the build and returns how many steps it took. Own writes fall on steps before
    // writesUntil, in 40 of 100 cases; the other connection commits at step otherAt. That step
    // should not be below writesUntil, or a draw of own writes could take its place.
    const auto build = [&](int writesUntil, int otherAt) {
        bool more = true;
        int step = 0;
        for (; more; ++step) {
            more = db.connection().hold([&] { return db.derived().buildStep(); });
            // A write to the rows of a table being built starts that table again: writes stop after a while.
            if (step < writesUntil && chance(40)) {
                // 0 undoes the whole transaction, 1 just the savepoint, and 2 and 3 commit both.
                const int kind = pick(4);
                try {
                    db.transaction([&] {
                        for (int i = 0, n = 1 + pick(4); i < n; ++i) randomWrite();
                        try {
                            db.transaction([&] {
                                randomWrite();
                                if (kind == 1) throw UndoSavepoint{};
                            });
                        } catch (const UndoSavepoint&) {
                        }
                        // Runs after the savepoint has been kept or undone and before the
                        // transaction ends, so the tables are read in exactly that middle state.
                        compare.searches("н", false, {}, "inside, step " + std::to_string(step), {3});
                        if (kind == 0) throw UndoRound{};
                    });
                } catch (const UndoRound&) {
                }
            } else if (step == otherAt) {
                // A second connection to the same file. The derived tables are in the temp schema
                // of the first one, so this commit cannot update them; the first connection has to
                // notice the change by itself.
                AppDatabase other(db.file());
                other.open();
                // Takes the oldest rows, and the next statement the newest events, so the change
                // touches both ends of what a build reads.
                other.execute(
                    "UPDATE devices SET display_name = display_name || ' б' WHERE rowid IN (SELECT rowid "
                    "FROM "
                    "devices ORDER BY rowid LIMIT 5)");
                other.execute(
                    "UPDATE device_events SET recorded_at = recorded_at + 1 WHERE rowid IN (SELECT rowid "
                    "FROM "
                    "device_events ORDER BY rowid DESC LIMIT 3)");
            }
            // The comparisons build the closure at once; most steps leave it to the runs.
            if (step % 9 == 0) compareRound(compare);
            if (step >= 600) {
                // ASSERT macros return nothing and cannot be used in a function with a result, so
                // the failure is recorded and the step count returned by hand.
                ADD_FAILURE() << "the build did not end";
                return step;
            }
        }
        return step;
    };
    // More than 120 steps means the build outlasted all the steps on which writes were allowed.
    EXPECT_GT(build(120, 130), 120);
    EXPECT_TRUE(db.connection().hold([&] { return db.derived().latestEventReady(); }));
    compareRound(compare);

    // The closure alone, with a link written between two of its runs: a link its first run has read gone.
    db.execute(
        "UPDATE project_device_links SET description = 'стало' WHERE rowid = (SELECT min(rowid) FROM "
        "project_device_links)");
    // Must report more work, otherwise the deletion below would not fall between two runs.
    EXPECT_TRUE(db.connection().hold([&] { return db.derived().buildStep(); }));
    // The lowest rowid among active links is one the first run has already read, so a build that
    // just carried on would keep a link that is gone.
    db.execute(
        "DELETE FROM project_device_links WHERE rowid = (SELECT min(rowid) FROM project_device_links "
        "WHERE linked_to IS NULL)");
    while (db.connection().hold([&] { return db.derived().buildStep(); })) {
    }
    // Checked before the searches of compareRound, so the tables are first seen as the runs left
    // them.
    compare.derivedTables();
    compareRound(compare);
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

// Binding loads many rows with the triggers dropped; the tables must come out as a fresh build, whether the
// load commits or rolls back, and later writes must be followed by the triggers again.
TEST_F(ReadModelsRandomTest, ALoadWithoutTriggersLeavesTheTablesAsAFreshBuild) {
    generate();
    Comparison compare(db, clock.clock());
    // The load has to start from complete tables, or there would be nothing for it to keep right.
    db.connection().hold([&] {
        db.derived().buildSearchTables();
        db.derived().buildLatestEvent();
    });
    // First a load that commits, then one that rolls back, on the same tables.
    for (const bool undo : {false, true}) {
        try {
            db.transaction([&] {
                // Lives inside the transaction's body, so it is destroyed before the commit or
                // rollback, on the exception path too.
                DerivedTables::BulkLoad load(db.derived());
                for (int i = 0; i < 30; ++i) randomWrite();
                if (undo) throw UndoRound{};
            });
        } catch (const UndoRound&) {
        }
        // The latest events must be ready again without an explicit build, after the commit and
        // after the rollback alike.
        EXPECT_TRUE(db.connection().hold([&] { return db.derived().latestEventReady(); }));
        compareRound(compare);
        // Ordinary writes after the load: if the triggers had not come back, the comparison below
        // would find the tables out of date.
        db.transaction([&] {
            for (int i = 0; i < 10; ++i) randomWrite();
        });
        compareRound(compare);
    }
    EXPECT_EQ(compare.differences, 0) << "of " << compare.compared;
}

}  // namespace
}  // namespace norvane::test
