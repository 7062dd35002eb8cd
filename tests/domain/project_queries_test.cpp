// The project list with its orders and counts, the device tree of a project page, the projects a device
// reaches and the choices of the project dialog and the add-device sheet.

#include "domain/project_queries.h"

#include <gtest/gtest.h>

#include "domain/query_fixture.h"

namespace norvane {
namespace {

using test::utc;

// ProjectQueries is built straight on the inherited database; base members are constructed before
// those of the derived class, so db exists when queries binds to it. Each test writes rows through
// the fixture helpers and reads them back through the same db. Results are flattened to strings,
// so one comparison checks content, order and flags together.
class ProjectQueriesTest : public test::QueryTest {
  protected:
    ProjectQueries queries{db};

    // "Name(links, orders): Order(links, orders), ..." per group.
    static std::vector<std::string> rows(const std::vector<ProjectGroup>& groups) {
        // Used for headings and orders alike, so an order prints its own two counts too. Заказ 1
        // comes out as "Заказ 1(1, 0)": one active link, and no orders counted although Внучка
        // names it as parent.
        const auto text = [](const ProjectSummary& s) {
            return s.project.name + "(" + std::to_string(s.activeLinks) + ", " + std::to_string(s.orders) +
                   ")";
        };
        std::vector<std::string> out;
        for (const auto& group : groups) {
            std::string line = text(group.summary);
            // The colon comes from the first order, so a group whose orders are all filtered out
            // prints as a bare heading, such as "Дельта(0, 1)".
            for (size_t i = 0; i < group.orders.size(); ++i)
                line += (i == 0 ? ": " : ", ") + text(group.orders[i]);
            out.push_back(line);
        }
        return out;
    }
    // "name [slot] +" per node; "+" when it has children.
    static std::vector<std::string> rows(const std::vector<ProjectTreeNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) {
            std::string line = node.summary.device.displayName;
            // A device without a slot label prints no brackets at all, which keeps it distinct
            // from one with an empty label.
            if (node.slotLabel) line += " [" + *node.slotLabel + "]";
            if (node.hasChildren) line += " +";
            out.push_back(line);
        }
        return out;
    }
    // Keeps the order the query returned, so comparing the lists checks the sorting as well as the
    // selection.
    static std::vector<std::string> names(const std::vector<Project>& projects) {
        std::vector<std::string> out;
        for (const auto& project : projects) out.push_back(project.name);
        return out;
    }
};

// Альфа (code А-1; two active links, one ended): Заказ 1 (one link), Заказ 2 (archived), Заказ 3
// Бета (archived): Поставка
// Гамма (archived), no orders
// Дельта: Ремонт (archived)
// Lone orders: Сирота (its parent row is missing), Внучка (its parent is the order Заказ 1)
class ProjectGroupsTest : public ProjectQueriesTest {
  protected:
    // Parents are inserted before their orders because each order stores its parent's id. Сирота
    // goes in before Внучка although the list expects them the other way round, so insertion order
    // cannot pass for sorting.
    void SetUp() override {
        const Project alpha = addProject("Альфа", [](auto& row) {
            // addProject normalises the name but not the code, so both forms of the code are set
            // by hand here. The search for "А-1" depends on them.
            row.code = std::string("А-1");
            row.codeNormalized = std::string("а-1");
        });
        const Project order1 = addOrder(alpha, "Заказ 1");
        archive(addOrder(alpha, "Заказ 2"));
        addOrder(alpha, "Заказ 3");
        const Project beta = addProject("Бета");
        archive(beta);
        addOrder(beta, "Поставка");
        archive(addProject("Гамма"));
        const Project delta = addProject("Дельта");
        archive(addOrder(delta, "Ремонт"));
        // No project has the id "gone". The row has a parent id but no parent, so it is listed by
        // itself, yet it is not a top project for the dialog.
        addProject("Сирота", [](auto& row) { row.parentId = std::string("gone"); });
        addOrder(order1, "Внучка");

        const Device first = addDevice("Прибор 1");
        const Device second = addDevice("Прибор 2");
        addLink(alpha.id, first.id);
        addLink(alpha.id, second.id);
        // The end date takes this link out of the active count, which is why Альфа shows 2
        // although three devices were linked to it.
        addLink(alpha.id, addDevice("Прибор 3").id, utc(2024, 3, 1));
        // Прибор 1 is now linked to both Альфа and its order, and the order's count of 1 comes
        // from this link alone.
        addLink(order1.id, first.id);
    }
};

// The archive flag chooses which orders are shown, and a heading can follow from its orders. Бета
// is archived but stays in the active list because Поставка is active, while Гамма, archived and
// empty, appears only in the archive. Дельта is active and shows in both lists, bare in the active
// one because Ремонт is archived.
TEST_F(ProjectGroupsTest, ListsGroupsByArchiveModeAndText) {
    struct Case {
        const char* query;
        bool archived;
        std::vector<std::string> expected;
    };
    // A hit on a project's name or code brings all its orders of the chosen mode; a hit on an
    // order brings that order alone under its heading. The counts ignore both text and mode: Альфа
    // stays (2, 3) throughout, its 3 including the archived Заказ 2. Letter case and extra spaces
    // in the query do not matter.
    const std::vector<Case> cases{
        {"",
         false,
         {"Альфа(2, 3): Заказ 1(1, 0), Заказ 3(0, 0)", "Бета(0, 1): Поставка(0, 0)", "Дельта(0, 1)",
          "Внучка(0, 0)", "Сирота(0, 0)"}},
        {"", true, {"Альфа(2, 3): Заказ 2(0, 0)", "Бета(0, 1)", "Гамма(0, 0)", "Дельта(0, 1): Ремонт(0, 0)"}},
        {"заказ 3", false, {"Альфа(2, 3): Заказ 3(0, 0)"}},
        {"  ЗАКАЗ   1 ", false, {"Альфа(2, 3): Заказ 1(1, 0)"}},
        {"альфа", false, {"Альфа(2, 3): Заказ 1(1, 0), Заказ 3(0, 0)"}},
        {"А-1", false, {"Альфа(2, 3): Заказ 1(1, 0), Заказ 3(0, 0)"}},
        {"альфа", true, {"Альфа(2, 3): Заказ 2(0, 0)"}},
        {"поставка", false, {"Бета(0, 1): Поставка(0, 0)"}},
        {"поставка", true, {}},
        {"сирота", false, {"Сирота(0, 0)"}},
        {"ремонт", false, {}},
        {"нет такого", false, {}},
    };
    for (const auto& c : cases) {
        // Names the failing query and mode. The check below does not stop the loop, so one bad
        // case leaves the others tested.
        SCOPED_TRACE(std::string(c.query) + (c.archived ? " (archive)" : ""));
        EXPECT_EQ(rows(queries.groups(c.query, c.archived)), c.expected);
    }
}

TEST_F(ProjectGroupsTest, LookupsAndDialogChoices) {
    const auto all = db.projects().select();
    // Throws on an unknown name, so a misspelt name in a test ends it at once instead of passing
    // an empty project on. Names are unique in this register, so the first hit is the right one.
    const auto named = [&](const std::string& name) {
        for (const auto& p : all) {
            if (p.name == name) return p;
        }
        throw std::logic_error(name);
    };
    const Project alpha = named("Альфа");
    const Project delta = named("Дельта");

    // Гамма is archived, so a lookup by id is shown to ignore the archive state.
    EXPECT_EQ(queries.byId(named("Гамма").id), named("Гамма"));
    EXPECT_FALSE(queries.byId("gone"));
    EXPECT_EQ(queries.parentOf(named("Заказ 1")), alpha);
    EXPECT_FALSE(queries.parentOf(alpha));
    // Three outcomes of parentOf are checked: an order gives its project, a top project has no
    // parent id to follow, and Сирота has one that leads nowhere. The last two both give an empty
    // result.
    EXPECT_FALSE(queries.parentOf(named("Сирота")));
    EXPECT_EQ(queries.activeLinks(alpha.id).size(), 2u);
    // Archived orders are left out, so Заказ 2 is missing here and Дельта, with nothing but
    // Ремонт, gives an empty list. Внучка is absent as well, since its parent is Заказ 1 and not
    // Альфа.
    EXPECT_EQ(names(queries.ordersOf(alpha.id)), (std::vector<std::string>{"Заказ 1", "Заказ 3"}));
    EXPECT_TRUE(queries.ordersOf(delta.id).empty());
    // Archived projects and anything with a parent id are excluded, which removes Бета, Гамма, the
    // orders and Сирота. The optional id drops one more project from the choices: passing Альфа
    // leaves Дельта.
    EXPECT_EQ(names(queries.topProjects(std::nullopt)), (std::vector<std::string>{"Альфа", "Дельта"}));
    EXPECT_EQ(names(queries.topProjects(alpha.id)), std::vector<std::string>{"Дельта"});
}

// A linked device is a root unless a linked device stands above it. Модуль is linked but sits in
// the linked Шкаф, so it is reached through the tree instead. Вентилятор is in Шкаф without a link
// and is no root either.
TEST_F(ProjectQueriesTest, RootsShowOnlyTheTopmostLinkedDevices) {
    const Project project = addProject("Стенд");
    const Device cabinet = addDevice("Шкаф");
    const Device module = addDevice("Модуль");
    const Device board = addDevice("Плата");
    const Device spare = addDevice("Запасной блок");
    const Device unlinked = addDevice("Вентилятор");
    const Device old = addDevice("Старый блок", [](auto& row) { row.archivedAt = utc(2024, 1, 1); });
    const Device gone = addDevice("Снятый");
    addMembership(cabinet.id, module.id, [](auto& row) { row.slotLabel = std::string("1"); });
    addMembership(module.id, board.id);
    addMembership(cabinet.id, unlinked.id, [](auto& row) { row.slotLabel = std::string("2"); });
    addMembership(cabinet.id, old.id, [](auto& row) { row.slotLabel = std::string("3"); });
    addMembership(cabinet.id, gone.id, ended);
    addLink(project.id, module.id);
    addLink(project.id, cabinet.id);
    addLink(project.id, spare.id);
    // Both its membership and its link have ended, so Снятый must appear neither among the roots
    // nor under Шкаф.
    addLink(project.id, gone.id, utc(2024, 4, 1));

    EXPECT_EQ(rows(queries.roots(project.id)), (std::vector<std::string>{"Запасной блок", "Шкаф +"}));
    // Children are shown whatever their own links; archived ones too; removed ones not.
    EXPECT_EQ(rows(queries.children(cabinet.id)),
              (std::vector<std::string>{"Модуль [1] +", "Вентилятор [2]", "Старый блок [3]"}));
    // Плата prints without "+", since nothing stands in it, and asking for its children gives an
    // empty list, not an error.
    EXPECT_EQ(rows(queries.children(module.id)), std::vector<std::string>{"Плата"});
    EXPECT_TRUE(queries.children(board.id).empty());
}

TEST_F(ProjectQueriesTest, ChildrenSortBySlotLabelNaturallyThenByName) {
    // An absent slot leaves the label column unset, which is the case that must sort to the end.
    struct Child {
        const char* name;
        std::optional<std::string> slot;
    };
    // Inserted out of order; the expected order is written below.
    const std::vector<Child> children{
        {"без места Б", std::nullopt},
        {"без места А", std::nullopt},
        {"десять", "A10"},
        {"два-один", "A2-1"},
        {"два", "a2"},
        {"буква", "x"},
        {"цифра", "5"},
        {"семь с нулём", "07"},
        {"семь", "7"},
        {"короче", "A"},
        {"кириллица десять", "б10"},
        {"кириллица два", "Б2"},
    };
    const Device rack = addDevice("Стойка");
    for (const auto& child : children) {
        addMembership(rack.id, addDevice(child.name).id, [&](auto& row) {
            if (child.slot) row.slotLabel = *child.slot;
        });
    }
    // Labels starting with digits come before letters, Latin before Cyrillic, and devices without
    // a label last. Within equal labels the device name decides, so both unlabelled rows end up in
    // the order А, Б.
    EXPECT_EQ(rows(queries.children(rack.id)),
              (std::vector<std::string>{
                  // Digit runs compare as numbers; 07 equals 7, so the names decide.
                  "цифра [5]",
                  "семь [7]",
                  "семь с нулём [07]",
                  // Fewer tokens first, then 2 before 2-1 before 10.
                  "короче [A]",
                  "два [a2]",
                  "два-один [A2-1]",
                  "десять [A10]",
                  "буква [x]",
                  // Lower-cased before comparing, Cyrillic too.
                  "кириллица два [Б2]",
                  "кириллица десять [б10]",
                  "без места А",
                  "без места Б",
              }));

    // Digit runs too long for 64 bits compare as text: as numbers the 20-digit one would come first.
    const Device shelf = addDevice("Полка");
    addMembership(shelf.id, addDevice("длинное 9").id,
                  [](auto& row) { row.slotLabel = std::string("99999999999999999999"); });
    addMembership(shelf.id, addDevice("длинное 2").id,
                  [](auto& row) { row.slotLabel = std::string("200000000000000000000"); });
    addMembership(shelf.id, addDevice("сто").id, [](auto& row) { row.slotLabel = std::string("100"); });
    // Read as text, the first digits 1, 2 and 9 already settle this order.
    EXPECT_EQ(rows(queries.children(shelf.id)),
              (std::vector<std::string>{"сто [100]", "длинное 2 [200000000000000000000]",
                                        "длинное 9 [99999999999999999999]"}));
}

// Блок has its own link to П and stands in Сборка, which is linked to the order O. The ended link
// to Q adds no entry; Q shows up just as the parent of O.
TEST_F(ProjectQueriesTest, ReachListsOwnLinksThenThoseOfTheAssembliesAbove) {
    const Project p = addProject("П");
    const Project q = addProject("Q");
    const Project o = addOrder(q, "O");
    const Device device = addDevice("Блок");
    const Device assembly = addDevice("Сборка");
    addMembership(assembly.id, device.id);
    addLink(p.id, device.id);
    addLink(o.id, assembly.id);
    addLink(q.id, device.id, utc(2024, 3, 1));  // ended

    const auto reach = queries.reachOf(device.id);
    // Must stop the test on a wrong size, because the lines below index both entries.
    ASSERT_EQ(reach.size(), 2u);
    EXPECT_EQ(reach[0].project, p);
    EXPECT_FALSE(reach[0].parent);
    EXPECT_EQ(reach[1].project, o);
    EXPECT_EQ(reach[1].parent, q);

    // Reached through itself and the assembly: listed twice, not deduplicated.
    addLink(p.id, assembly.id);
    // The three entries are П through the device, O through the assembly and П again through the
    // assembly.
    EXPECT_EQ(queries.reachOf(device.id).size(), 3u);
    EXPECT_TRUE(queries.reachOf("no-such-device").empty());
}

// Each device is an ancestor of the other, so a rule that hides whatever has a linked ancestor
// would empty the list of roots.
TEST_F(ProjectQueriesTest, StoredLoopsNeitherHangNorHideLinkedDevices) {
    // Both stand in each other; both are linked. Neither may hide the other.
    const Project project = addProject("Стенд");
    const Device first = addDevice("Петля 1");
    const Device second = addDevice("Петля 2");
    addMembership(second.id, first.id);
    addMembership(first.id, second.id);
    addLink(project.id, first.id);
    addLink(project.id, second.id);

    EXPECT_EQ(rows(queries.roots(project.id)), (std::vector<std::string>{"Петля 1 +", "Петля 2 +"}));
    // children goes down one level per call, so a loop shows as an expandable node instead of an
    // endless tree.
    EXPECT_EQ(rows(queries.children(first.id)), std::vector<std::string>{"Петля 2 +"});
    // One entry for the device's own link and one for Петля 2 above it. Walking further up returns
    // to Петля 1, which must not be counted again.
    EXPECT_EQ(queries.reachOf(first.id).size(), 2u);
}

TEST_F(ProjectQueriesTest, ALongStoredLoopStillShowsItsLinkedDevices) {
    // Nine devices, each inside the next and the last inside the first; every third one linked, so each
    // linked device has a linked ancestor three levels up whose own short chain does not come back to it.
    const Project project = addProject("Кольцо");
    std::vector<Device> ring;
    for (int i = 0; i < 9; ++i) ring.push_back(addDevice("Звено " + std::to_string(i)));
    // Device i stands in device i + 1, and the modulo closes the ring: device 8 stands in device
    // 0. Going up from the linked Звено 0, the next linked one is Звено 3.
    for (int i = 0; i < 9; ++i) addMembership(ring[(i + 1) % 9].id, ring[i].id);
    for (int i : {0, 3, 6}) addLink(project.id, ring[i].id);
    // A linked device below the ring is shown under it, not at the top.
    const Device below = addDevice("Плата под кольцом");
    addMembership(ring[0].id, below.id);
    addLink(project.id, below.id);

    // Плата под кольцом is absent: it has linked devices above it and contains none of them, so
    // hiding it loses nothing.
    EXPECT_EQ(rows(queries.roots(project.id)),
              (std::vector<std::string>{"Звено 0 +", "Звено 3 +", "Звено 6 +"}));
}

// Of the 90 devices, 1 to 40 are linked and 41 to 43 archived, which leaves 44 to 90. The first
// thirty of those by name are 44 to 73.
TEST_F(ProjectQueriesTest, CandidatesOfferThirtyUnlinkedActiveDevicesByName) {
    const Project project = addProject("Стенд");
    // Two-digit padding makes name order equal number order. The Cyrillic letters take two bytes
    // each, so a name needs 16 bytes with its terminator and fits.
    char name[32];
    for (int i = 1; i <= 90; ++i) {
        std::snprintf(name, sizeof name, "Прибор %02d", i);
        const Device device = addDevice(name, [&](auto& row) {
            if (i >= 41 && i <= 43) row.archivedAt = utc(2024, 1, 1);
        });
        if (i <= 40) addLink(project.id, device.id);
    }
    std::vector<std::string> expected;
    for (int i = 44; i <= 73; ++i) {
        std::snprintf(name, sizeof name, "Прибор %02d", i);
        expected.push_back(name);
    }
    EXPECT_EQ(namesOf(queries.candidates(project.id, "")), expected);
    // The text fits 01 to 09, all of them linked already, so nothing is offered.
    EXPECT_EQ(namesOf(queries.candidates(project.id, "прибор 0")), std::vector<std::string>{});
    // These ten lie beyond the first thirty, so the list can only be right if the text is applied
    // before the limit.
    EXPECT_EQ(namesOf(queries.candidates(project.id, "прибор 8")),
              (std::vector<std::string>{"Прибор 80", "Прибор 81", "Прибор 82", "Прибор 83", "Прибор 84",
                                        "Прибор 85", "Прибор 86", "Прибор 87", "Прибор 88", "Прибор 89"}));
}

}  // namespace
}  // namespace norvane
