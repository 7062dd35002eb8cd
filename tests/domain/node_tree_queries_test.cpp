// The levels of the tree picker with their counts under the archive mode and the filter.

#include "domain/node_tree_queries.h"

#include <gtest/gtest.h>

#include "domain/query_fixture.h"

namespace norvane {
namespace {

using test::utc;

// "kind title [subtitle] count +" per entry; "null" for no subtitle, "+" when it can be opened.
std::vector<std::string> rows(const std::vector<TreeEntry>& entries) {
    // Indexed by the numeric value of the entry's kind, so the order must follow that enum's
    // declaration; a reordered enum would give wrong words here without a compile error.
    static const char* const kinds[] = {"project", "order", "device", "outside"};
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        // A missing subtitle prints as [null] and an empty one as [], so the expectations can tell
        // a project without a code from a device with neither code nor slot.
        std::string line = std::string(kinds[static_cast<int>(entry.kind)]) + " " + entry.title + " [" +
                           entry.subtitle.value_or("null") + "] " + std::to_string(entry.count);
        // The mark is independent of the count: an entry may count 0 under a filter and still
        // open.
        if (entry.hasChildren) line += " +";
        out.push_back(line);
    }
    return out;
}

// Holds the picker queries under test, on the same database and clock as the rows the fixture
// inserts. The tests compare whole levels as text through rows(), then pass an entry of one level
// to children() to get the next. The first argument after the entry is the archive mode: false
// counts active devices, true counts archived ones.
class NodeTreeQueriesTest : public test::QueryTest {
  protected:
    NodeTreeQueries tree{db, clock.clock()};

    // Returns a copy of the first entry with the title. A miss is recorded as a failure and yields
    // an empty entry, so the test runs on and may fail again further down.
    TreeEntry entryTitled(const std::vector<TreeEntry>& entries, const std::string& title) {
        for (const auto& entry : entries) {
            if (entry.title == title) return entry;
        }
        ADD_FAILURE() << "no entry " << title;
        return {};
    }
};

TEST_F(NodeTreeQueriesTest, AnEmptyRegisterHasTheOutsideEntryAlone) {
    const auto roots = tree.roots(false, {});
    EXPECT_EQ(rows(roots),
              std::vector<std::string>{"outside Вне проектов [ни у карточки, ни у её сборок нет проекта] 0"});
    EXPECT_TRUE(roots[0].id.empty());
    // The outside entry has neither an id nor a node reference, so it cannot be opened.
    EXPECT_FALSE(roots[0].ref());
    EXPECT_TRUE(tree.children(roots[0], false, {}).empty());
}

// Стенд (code С-1): order Заказ А (Блок Б1), archived order Заказ Б (Блок Б2), and directly
//   Шкаф (code Ш-1) ⊃ Стойка (code СТ-9, slot 1) ⊃ Модуль (faulty, slot 2), and the archived device Архивный.
// Пустой: nothing. Только архивный заказ: its one order is archived and holds Блок X. Старый проект:
// archived. Свободный блок has no project.
class NodeTreeRegisterTest : public NodeTreeQueriesTest {
  protected:
    void SetUp() override {
        const Project stand = addProject("Стенд", [](auto& row) {
            row.code = std::string("С-1");
            row.codeNormalized = std::string("с-1");
        });
        const Project orderA = addOrder(stand, "Заказ А");
        const Project orderB = addOrder(stand, "Заказ Б");
        // Only the order is archived. Its device stays active, which is why it still counts under
        // the project although the order is not listed.
        archive(orderB);
        addProject("Пустой");
        const Project lonely = addProject("Только архивный заказ");
        const Project lonelyOrder = addOrder(lonely, "Старый заказ");
        archive(lonelyOrder);
        const Project old = addProject("Старый проект");
        archive(old);

        const Device cabinet = addDevice("Шкаф");
        const Device rack = addDevice("Стойка");
        const Device module =
            addDevice("Модуль", [](auto& row) { row.technicalStatus = std::string("faulty"); });
        const Device b1 =
            addDevice("Блок Б1", [](auto& row) { row.technicalStatus = std::string("faulty"); });
        const Device b2 = addDevice("Блок Б2");
        const Device x = addDevice("Блок X");
        // An archived device linked to an active project: it is listed among the children in both
        // modes, but counted only when archived devices are asked for.
        const Device archived = addDevice("Архивный", [](auto& row) { row.archivedAt = utc(2024, 1, 1); });
        // Linked only to an archived project, so no root counts it: its project is not listed, and
        // it does not belong to the outside entry either.
        const Device oldLinked = addDevice("В старом проекте");
        addDevice("Свободный блок");
        addIdentifier(cabinet.id, "Ш-1", [](auto& row) { row.isPrimary = true; });
        addIdentifier(rack.id, "СТ-9", [](auto& row) { row.isPrimary = true; });

        // Only the cabinet is linked to the project; the rack and the module belong to it through
        // these two memberships.
        addMembership(cabinet.id, rack.id, [](auto& row) { row.slotLabel = std::string("1"); });
        addMembership(rack.id, module.id, [](auto& row) { row.slotLabel = std::string("2"); });
        addLink(stand.id, cabinet.id);
        addLink(stand.id, archived.id);
        addLink(orderA.id, b1.id);
        addLink(orderB.id, b2.id);
        addLink(lonelyOrder.id, x.id);
        addLink(old.id, oldLinked.id);
    }
};

TEST_F(NodeTreeRegisterTest, RootsCountMatchingDevicesUnderEachProject) {
    // The 5 under Стенд are the cabinet, the rack, the module, Блок Б1 and Блок Б2, the last one
    // through the archived order. Только архивный заказ counts 1 but has no plus, as its one order
    // is archived and nothing else hangs under it.
    EXPECT_EQ(rows(tree.roots(false, {})),
              (std::vector<std::string>{
                  "outside Вне проектов [ни у карточки, ни у её сборок нет проекта] 1",
                  "project Пустой [null] 0",
                  "project Стенд [шифр С-1] 5 +",
                  "project Только архивный заказ [null] 1",
              }));
    // The archived mode counts Архивный alone. The list of projects and the plus stay as they
    // were, since neither depends on what is counted.
    EXPECT_EQ(rows(tree.roots(true, {})),
              (std::vector<std::string>{
                  "outside Вне проектов [ни у карточки, ни у её сборок нет проекта] 0",
                  "project Пустой [null] 0",
                  "project Стенд [шифр С-1] 1 +",
                  "project Только архивный заказ [null] 0",
              }));
    // The faulty ones are the module, three levels down, and Блок Б1 in the order.
    EXPECT_EQ(rows(tree.roots(false, {.technicalStatus = "faulty"})),
              (std::vector<std::string>{
                  "outside Вне проектов [ни у карточки, ни у её сборок нет проекта] 0",
                  "project Пустой [null] 0",
                  "project Стенд [шифр С-1] 2 +",
                  "project Только архивный заказ [null] 0",
              }));
}

TEST_F(NodeTreeRegisterTest, TheFiltersPlacePartNeverChangesTheCounts) {
    const auto plain = rows(tree.roots(false, {}));
    // Either place condition, if applied, would bring Стенд down from 5 to 0: its devices are in a
    // project, and none of them is under Пустой.
    const DeviceFilter placed{
        .project = ProjectFilter::noProject,
        .node = NodeRef{NodeKind::project, entryTitled(tree.roots(false, {}), "Пустой").id, "Пустой"}};
    EXPECT_EQ(rows(tree.roots(false, placed)), plain);
    // This one, if applied, would turn the outside count from 1 to 0.
    const DeviceFilter inProject{.project = ProjectFilter::inProject};
    EXPECT_EQ(rows(tree.roots(false, inProject)), plain);

    const TreeEntry stand = entryTitled(tree.roots(false, {}), "Стенд");
    EXPECT_EQ(rows(tree.children(stand, false, placed)), rows(tree.children(stand, false, {})));
}

TEST_F(NodeTreeRegisterTest, ChildrenListOrdersThenRootDevicesWithTheirCounts) {
    const TreeEntry stand = entryTitled(tree.roots(false, {}), "Стенд");
    const auto level = tree.children(stand, false, {});
    // The counts add up to 4, while the root shows 5: Блок Б2 sits in the archived order, which
    // has no entry here. The rack is missing because it is listed under its cabinet, not directly
    // under the project.
    EXPECT_EQ(rows(level), (std::vector<std::string>{
                               "order Заказ А [null] 1 +",
                               "device Архивный [] 0",
                               "device Шкаф [Ш-1] 3 +",
                           }));
    // The cabinet itself is not faulty; its 1 is the module inside the rack.
    EXPECT_EQ(rows(tree.children(stand, false, {.technicalStatus = "faulty"})),
              (std::vector<std::string>{
                  "order Заказ А [null] 1 +",
                  "device Архивный [] 0",
                  "device Шкаф [Ш-1] 1 +",
              }));
    EXPECT_EQ(rows(tree.children(stand, true, {})), (std::vector<std::string>{
                                                        "order Заказ А [null] 0 +",
                                                        "device Архивный [] 1",
                                                        "device Шкаф [Ш-1] 0 +",
                                                    }));

    const auto orderLevel = tree.children(entryTitled(level, "Заказ А"), false, {});
    EXPECT_EQ(rows(orderLevel), std::vector<std::string>{"device Блок Б1 [] 1"});

    const auto cabinetLevel = tree.children(entryTitled(level, "Шкаф"), false, {});
    // The count covers the device itself and all below it: the rack and the module make 2. Code
    // and slot are joined in the subtitle, and a device without a code shows the slot alone.
    EXPECT_EQ(rows(cabinetLevel), std::vector<std::string>{"device Стойка [СТ-9 · позиция 1] 2 +"});
    EXPECT_EQ(rows(tree.children(cabinetLevel[0], false, {})),
              std::vector<std::string>{"device Модуль [позиция 2] 1"});

    // The root counted one device, yet the level is empty, as the device can be reached only
    // through the archived order.
    const auto lonely = tree.children(entryTitled(tree.roots(false, {}), "Только архивный заказ"), false, {});
    EXPECT_TRUE(lonely.empty());
}

TEST_F(NodeTreeRegisterTest, EntriesReferToTheirNodes) {
    const auto roots = tree.roots(false, {});
    const TreeEntry stand = entryTitled(roots, "Стенд");
    // The expected reference has an empty title and is still equal, so equality leaves the title
    // out; that is why it is checked separately.
    EXPECT_EQ(stand.ref(), (NodeRef{NodeKind::project, stand.id, ""}));
    EXPECT_EQ(stand.ref()->title, "Стенд");
    const auto level = tree.children(stand, false, {});
    const TreeEntry order = entryTitled(level, "Заказ А");
    // Orders are stored as projects, so their reference has the project kind too.
    EXPECT_EQ(order.ref(), (NodeRef{NodeKind::project, order.id, ""}));
    const TreeEntry cabinet = entryTitled(level, "Шкаф");
    EXPECT_EQ(cabinet.ref(), (NodeRef{NodeKind::device, cabinet.id, ""}));
    EXPECT_EQ(cabinet.ref()->title, "Шкаф");

    // The picked node as the search filter keeps what the entry counted.
    DeviceQueries search{db, clock.clock()};
    EXPECT_EQ(search.countMatching("", false, {.node = stand.ref()}), stand.count);
    EXPECT_EQ(search.countMatching("", false, {.node = cabinet.ref()}), cabinet.count);
}

TEST_F(NodeTreeQueriesTest, AProjectIdWithAQuoteIsCountedAsAnyOther) {
    // Pasted unescaped into a quoted SQL literal, such an id would end the literal early and break
    // the query.
    const Project project = addProject("Кавычка", [](auto& row) { row.id = std::string("p'1"); });
    const Project order = addOrder(project, "Заказ", [](auto& row) { row.id = std::string("o'1"); });
    const Device device = addDevice("Прибор");
    addLink(order.id, device.id);
    addDevice("Другой");

    const auto roots = tree.roots(false, {});
    EXPECT_EQ(rows(roots), (std::vector<std::string>{
                               "outside Вне проектов [ни у карточки, ни у её сборок нет проекта] 1",
                               "project Кавычка [null] 1 +",
                           }));
    EXPECT_EQ(rows(tree.children(roots[1], false, {})), std::vector<std::string>{"order Заказ [null] 1 +"});
}

TEST_F(NodeTreeQueriesTest, AStoredLoopIsCountedOnceAndOpensLevelByLevel) {
    const Project project = addProject("Стенд");
    const Device first = addDevice("Петля 1");
    const Device second = addDevice("Петля 2");
    // Each device is the parent of the other, and only the first is linked to the project.
    addMembership(second.id, first.id);
    addMembership(first.id, second.id);
    addLink(project.id, first.id);

    const auto roots = tree.roots(false, {});
    // Both devices count once each, 2 in all, and the second is not outside, since it belongs to
    // the project through the first.
    EXPECT_EQ(rows(roots), (std::vector<std::string>{
                               "outside Вне проектов [ни у карточки, ни у её сборок нет проекта] 0",
                               "project Стенд [null] 2 +",
                           }));
    const auto level = tree.children(roots[1], false, {});
    // Opening goes one level at a time and so needs no end to the loop: each device shows the
    // other below it, again with 2.
    EXPECT_EQ(rows(level), std::vector<std::string>{"device Петля 1 [] 2 +"});
    EXPECT_EQ(rows(tree.children(level[0], false, {})), std::vector<std::string>{"device Петля 2 [] 2 +"});
}

}  // namespace
}  // namespace norvane
