// The facts beside each row of a result page: path, latest dated event, devices inside, waiting to be sent.

#include "domain/row_info_queries.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/query_fixture.h"

namespace norvane {
namespace {

using test::utc;

// The defaults describe a device with no facts at all, so {} in a table of expectations means
// exactly that.
struct Expected {
    std::optional<std::string> path;
    std::optional<std::string> lastEventType;
    std::optional<Instant> lastEventAt;
    std::int64_t insideCount = 0;
    bool pending = false;
};

// Lets the tests speak of devices by display name and turns names into ids only when writing rows
// or asking the queries.
class RowInfoQueriesTest : public test::QueryTest {
  protected:
    RowInfoQueries queries{db};
    std::map<std::string, std::string> ids;  // display name to id

    // Names must be unique within a test, since a repeated name would replace the id stored for
    // the first.
    std::string add(const std::string& name) {
        const std::string id = addDevice(name).id;
        ids[name] = id;
        return id;
    }
    // The parent comes first: in("A", "B") puts B inside A. Both must have been added before,
    // because at() throws for an unknown name.
    void in(const std::string& parent, const std::string& child,
            const std::function<void(AssemblyMembershipsCompanion&)>& adjust = {}) {
        addMembership(ids.at(parent), ids.at(child), adjust);
    }

    void expectRows(const std::map<std::string, Expected>& expected) {
        std::vector<std::string> asked;
        // A name that was never added is used as the id itself, which is how a test asks about a
        // device that does not exist.
        for (const auto& [name, row] : expected) asked.push_back(ids.count(name) ? ids.at(name) : name);
        const auto loaded = queries.load(asked);
        // Catches extra rows; the loop below looks only at the expected ones.
        EXPECT_EQ(loaded.size(), expected.size());
        for (const auto& [name, row] : expected) {
            SCOPED_TRACE(name);
            const auto found = loaded.find(ids.count(name) ? ids.at(name) : name);
            // A missing row leaves the function at once, so the names after it are not checked in
            // that run.
            ASSERT_NE(found, loaded.end());
            EXPECT_EQ(found->second.path, row.path);
            EXPECT_EQ(found->second.lastEventType, row.lastEventType);
            EXPECT_EQ(found->second.lastEventAt, row.lastEventAt);
            EXPECT_EQ(found->second.insideCount, row.insideCount);
            EXPECT_EQ(found->second.pending, row.pending);
        }
    }
};

// Стенд ⊃ order Заказ 7; Ремонт; Склад (all projects).
// Шкаф (Стенд) ⊃ Стойка ⊃ {Модуль, Плата (Ремонт)}; Снятый was in Шкаф until 1 March.
// Рама (Склад) ⊃ Полка (Ремонт) ⊃ Ящик.
// Блок О (Заказ 7); Дважды (Склад, later Ремонт); Одиночка.
class RowInfoRegisterTest : public RowInfoQueriesTest {
  protected:
    void SetUp() override {
        const Project stand = addProject("Стенд");
        const Project order = addOrder(stand, "Заказ 7");
        const Project repair = addProject("Ремонт");
        const Project store = addProject("Склад");
        for (const char* name : {"Шкаф", "Стойка", "Модуль", "Плата", "Снятый", "Рама", "Полка", "Ящик",
                                 "Блок О", "Дважды", "Одиночка"}) {
            add(name);
        }
        in("Шкаф", "Стойка");
        in("Стойка", "Модуль");
        in("Стойка", "Плата");
        // The membership has ended, so it must neither give this device a path nor raise the count
        // of the cabinet it was in.
        in("Шкаф", "Снятый", ended);
        in("Рама", "Полка");
        in("Полка", "Ящик");
        addLink(stand.id, ids["Шкаф"]);
        addLink(repair.id, ids["Плата"]);
        addLink(store.id, ids["Рама"]);
        // Both the shelf and the frame around it have links; the shelf's own one must win, also
        // for the box inside it.
        addLink(repair.id, ids["Полка"]);
        addLink(order.id, ids["Блок О"]);
        // The newer link is written first, so a result that merely followed insertion order would
        // pick the wrong project.
        addLink(repair.id, ids["Дважды"], std::nullopt, utc(2024, 3, 1));
        addLink(store.id, ids["Дважды"], std::nullopt, utc(2024, 2, 1));
        addLink(stand.id, ids["Одиночка"], utc(2024, 4, 1));  // ended

        // The correction is dated later, yet the fault of 1 May is the expected latest event: a
        // correction does not count as one.
        addEvent(ids["Модуль"], "fault", utc(2024, 5, 1, 8));
        addEvent(ids["Модуль"], "correction", utc(2024, 5, 10));
        addEvent(ids["Плата"], "test", utc(2024, 4, 1));
        // An event without a date must not displace the dated test.
        addEvent(ids["Плата"], "note", std::nullopt);
        // Both happened on 5 March, so the next date decides: the 7th beats the 6th and the fault
        // is expected.
        addEvent(ids["Блок О"], "repair", utc(2024, 3, 5), utc(2024, 3, 6));
        addEvent(ids["Блок О"], "fault", utc(2024, 3, 5), utc(2024, 3, 7));
        // Here both dates are equal too, and only the ids are left to decide: "e-2" beats "e-1".
        addEvent(ids["Дважды"], "note", utc(2024, 2, 2), utc(2024, 2, 3), "e-1");
        addEvent(ids["Дважды"], "remove", utc(2024, 2, 2), utc(2024, 2, 3), "e-2");

        // Every status except confirmed has to mark its devices as pending, including a permanent
        // failure and a conflict.
        addOutbox("pending", "[\"" + ids["Модуль"] + "\"]");
        addOutbox("failed_permanent", "[\"" + ids["Шкаф"] + "\"]");
        addOutbox("conflict", "[\"" + ids["Плата"] + "\", \"no-such-device\"]");
        addOutbox("confirmed", "[\"" + ids["Одиночка"] + "\"]");
        // This row and the next both mention the frame, one as broken JSON and one as an object
        // instead of an array, so it must stay not pending.
        addOutbox("pending", "not json [\"" + ids["Рама"] + "\"]");
        addOutbox("pending", "{\"id\": \"" + ids["Рама"] + "\"}");
        addOutbox("sending", "[1, null, \"" + ids["Ящик"] + "\"]");
    }
};

// The unknown id still gets a row and is even pending, because the outbox names it: a row is
// returned for each id asked, whether or not a device exists.
TEST_F(RowInfoRegisterTest, LoadsEveryFactOfAPage) {
    expectRows({
        {"Шкаф", {"Стенд", {}, {}, 1, true}},
        {"Стойка", {"Стенд › Шкаф", {}, {}, 2, false}},
        {"Модуль", {"Стенд › Шкаф › Стойка", "fault", utc(2024, 5, 1, 8), 0, true}},
        {"Плата", {"Ремонт › Шкаф › Стойка", "test", utc(2024, 4, 1), 0, true}},
        {"Снятый", {}},
        {"Рама", {"Склад", {}, {}, 1, false}},
        {"Полка", {"Ремонт › Рама", {}, {}, 1, false}},
        {"Ящик", {"Ремонт › Рама › Полка", {}, {}, 0, true}},
        {"Блок О", {"Стенд › Заказ 7", "fault", utc(2024, 3, 5), 0, false}},
        {"Дважды", {"Ремонт", "remove", utc(2024, 2, 2), 0, false}},
        {"Одиночка", {}},
        {"no-such-device", {std::nullopt, {}, {}, 0, true}},
    });
}

TEST_F(RowInfoRegisterTest, AnEmptyPageReadsNothing) { EXPECT_TRUE(queries.load({}).empty()); }

// Covers the three ways a path can stop early or lose a name: a circle, the limit of twelve, and a
// parent without a device row.
TEST_F(RowInfoQueriesTest, ChainsEndAtLoopsAtTwelveDevicesAndAtUnreadableNames) {
    // A loop of two and a loop of three: the device itself never shows in its own path.
    for (const char* name : {"П1", "П2", "Т1", "Т2", "Т3"}) add(name);
    in("П2", "П1");
    in("П1", "П2");
    // Т1 stands in Т2, Т2 in Т3 and Т3 in Т1 again, so the path of Т1 is "Т3 › Т2" and stops
    // before returning to itself.
    in("Т2", "Т1");
    in("Т3", "Т2");
    in("Т1", "Т3");

    // У00 stands in У01, which stands in У02, ... up to У14; the project link sits on У13.
    for (int i = 0; i <= 14; ++i) add((i < 10 ? "У0" : "У1") + std::to_string(i % 10));
    for (int i = 0; i < 14; ++i) {
        const auto name = [](int n) { return (n < 10 ? "У0" : "У1") + std::to_string(n % 10); };
        in(name(i + 1), name(i));
    }
    // From У00 the link is thirteen steps up, one too many, so its path has twelve devices and no
    // project. From У02 it is eleven steps up, and У14 is the twelfth and last device.
    addLink(addProject("Далёкий").id, ids["У13"]);

    // An assembly row that is gone: only a file written without foreign keys can hold such a membership.
    add("Потерянный");
    // With enforcement on, SQLite could refuse a membership whose parent has no row; it is
    // switched back on right after the insert.
    db.execute("PRAGMA foreign_keys = OFF");
    addMembership("ghost", ids["Потерянный"]);
    db.execute("PRAGMA foreign_keys = ON");

    expectRows({
        {"П1", {"П2", {}, {}, 1, false}},
        {"П2", {"П1", {}, {}, 1, false}},
        {"Т1", {"Т3 › Т2", {}, {}, 1, false}},
        {"У00", {"У12 › У11 › У10 › У09 › У08 › У07 › У06 › У05 › У04 › У03 › У02 › У01", {}, {}, 0, false}},
        {"У02",
         {"Далёкий › У14 › У13 › У12 › У11 › У10 › У09 › У08 › У07 › У06 › У05 › У04 › У03",
          {},
          {},
          1,
          false}},
        {"Потерянный", {"?", {}, {}, 0, false}},
    });
}

}  // namespace
}  // namespace norvane
