// The derived tables kept current without building them again: inserted devices and identifiers, which the
// update hook reports and the next read follows, and device rows stored as a pull stores them, each against
// a fresh build.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <stdexcept>

#include "data/identifiers.h"
#include "data/server_rows.h"
#include "domain/query_fixture.h"
#include "domain/reference/read_models.h"
#include "domain/register.h"

namespace norvane::test {
namespace {

class DerivedUpkeepTest : public QueryTest {
  protected:
    void SetUp() override {
        QueryTest::SetUp();
        known = addDevice("Насос ЦНС 1");
        other = addDevice("Клапан");
        addEvent(other.id, "fault", makeUtcInstant(2024, 3, 2));
        const Project project = addProject("Проект");
        addLink(project.id, known.id);
        // Events of a device whose row has not arrived yet, as an upgrade may leave them.
        db.execute("PRAGMA foreign_keys = OFF");
        addEvent(arriving, "repair", makeUtcInstant(2024, 4, 5));
        addEvent(arriving, "note", makeUtcInstant(2024, 1, 5));
        db.execute("PRAGMA foreign_keys = ON");
        db.connection().hold([&] {
            db.derived().buildSearchTables();
            db.derived().buildLatestEvent();
            db.derived().ensureClosure();
        });
    }

    static Json serverDevice(const std::string& id, const std::string& name) {
        return Json{{"id", id}, {"display_name", name}, {"technical_status", "serviceable"}, {"version", 2}};
    }
    void upsertAll(const std::vector<Json>& rows) {
        db.transaction([&] {
            for (const Json& row : rows) upsertServerRow(db, "devices", row, clock.clock());
        });
    }
    // What the next read does first: the upkeep the update hook reported.
    void settle(AppDatabase* on = nullptr) {
        AppDatabase& d = on ? *on : db;
        d.connection().hold([&] { d.derived().beginRead(); });
    }
    bool ready(const char* table) {
        settle();
        return db.selectFirst("SELECT ready FROM temp.derived_state WHERE name = ?", params(table))
                   ->integer("ready") == 1;
    }
    // Each kept table against its fresh build, both ways unless it may keep more.
    std::vector<std::string> stale(AppDatabase* on = nullptr) {
        AppDatabase& d = on ? *on : db;
        std::vector<std::string> differing;
        d.connection().hold([&] {
            d.derived().beginRead();
            d.derived().ensureClosure();
            int count = 0;
            const DerivedTables::Fresh* forms = DerivedTables::freshForms(count);
            for (int i = 0; i < count; ++i) {
                const std::string kept =
                    std::string("SELECT ") + forms[i].columns + " FROM temp." + forms[i].table;
                const std::string fresh = std::string("SELECT * FROM (") + forms[i].select + ")";
                const std::string sql = "SELECT (SELECT count(*) FROM (" + fresh + " EXCEPT " + kept +
                                        ")) + (SELECT count(*) FROM (" + kept + " EXCEPT " + fresh + "))";
                if (d.selectFirst(sql + " AS n")->integer("n") != 0) differing.push_back(forms[i].table);
            }
        });
        return differing;
    }
    std::optional<std::string> latestEventType(const std::string& deviceId, AppDatabase* on = nullptr) {
        AppDatabase& d = on ? *on : db;
        settle(&d);
        const auto row =
            d.selectFirst("SELECT event_type FROM temp.latest_event WHERE device_id = ?", params(deviceId));
        if (!row) return std::nullopt;
        return row->text("event_type");
    }

    Device known;
    Device other;
    const std::string arriving = "dddddddd-0000-4000-8000-000000000001";
};

TEST_F(DerivedUpkeepTest, NewAndRenamedDevicesLeaveEveryDerivedTableAsAFreshBuild) {
    upsertAll({serverDevice(arriving, "Новый насос"), serverDevice(known.id, "Насос ЦНС 2"),
               serverDevice(newUuid(), "Клапан")});

    EXPECT_EQ(latestEventType(arriving), "repair");
    // A new device may be under a project's link, so the closure is built again when next needed.
    EXPECT_FALSE(ready("closure"));
    EXPECT_TRUE(ready("latest_event"));
    EXPECT_EQ(stale(), std::vector<std::string>{});
}

TEST_F(DerivedUpkeepTest, UpdatesAloneKeepTheClosureAndLatestEventsAsBuilt) {
    upsertAll({serverDevice(known.id, "Насос ЦНС 3"), serverDevice(other.id, "Клапан 2")});

    EXPECT_TRUE(ready("closure"));
    EXPECT_EQ(latestEventType(other.id), "fault");
    EXPECT_EQ(stale(), std::vector<std::string>{});
}

TEST_F(DerivedUpkeepTest, UpsertsRolledBackLeaveNothingToFollow) {
    upsertAll({serverDevice(known.id, "Насос ЦНС 4")});
    EXPECT_THROW(db.transaction([&] {
        upsertServerRow(db, "devices", serverDevice(newUuid(), "Брошенный"), clock.clock());
        throw std::runtime_error("сбой посреди страницы");
    }),
                 std::runtime_error);

    // Writes after it are followed as any other.
    addDevice("Задвижка");
    db.execute(
        "INSERT INTO devices (id, display_name, display_name_normalized) VALUES (?, 'Пришедший', "
        "'пришедший')",
        params(arriving));
    EXPECT_EQ(latestEventType(arriving), "repair");
    EXPECT_FALSE(ready("closure"));
    EXPECT_EQ(
        db.selectFirst("SELECT count(*) AS n FROM devices WHERE display_name = 'Брошенный'")->integer("n"),
        0);
    EXPECT_EQ(stale(), std::vector<std::string>{});
}

}  // namespace
}  // namespace norvane::test

namespace norvane::test {
namespace {

TEST_F(DerivedUpkeepTest, IdentifiersInsertedAtAnyRowidLeaveTheTablesAsAFreshBuild) {
    const auto insertAt = [&](std::int64_t rowid, const std::string& code) {
        db.execute(
            "INSERT INTO device_identifiers (rowid, id, device_id, code_original, code_normalized) "
            "VALUES (?, ?, ?, ?, ?)",
            params(rowid, newUuid(), known.id, code, normalizeCode(code)));
    };
    // Rowids in and out of order, with reads between some of them.
    insertAt(1, "А-1");
    insertAt(3, "А-3");
    insertAt(70, "А-70");
    EXPECT_EQ(stale(), std::vector<std::string>{});
    insertAt(65, "А-65");
    insertAt(2, "А-2");
    EXPECT_EQ(stale(), std::vector<std::string>{});
}

}  // namespace
}  // namespace norvane::test

namespace norvane::test {
namespace {

// Each search's page and count against the plain statements.
std::vector<std::string> differingSearches(AppDatabase& db, Clock now,
                                           std::initializer_list<const char*> texts) {
    DeviceQueries fast(db, now);
    reference::DeviceQueries plain(db, now);
    std::vector<std::string> differing;
    for (const char* text : texts) {
        if (fast.search(text, 100) != plain.search(text, 100) ||
            fast.countMatching(text, false, {}) != plain.countMatching(text, false, {}))
            differing.emplace_back(text);
    }
    return differing;
}

TEST_F(DerivedUpkeepTest, AnotherConnectionsCommitFirstSeenInATransactionRolledBackIsFollowedStill) {
    {
        AppDatabase second(dir / "norvane.sqlite");
        second.open();
        auto identifier = DeviceIdentifiersCompanion::insert(newUuid(), other.id, "ЗК-200", "ЗК-200");
        second.deviceIdentifiers().insert(identifier);
        second.projectDeviceLinks().insert(ProjectDeviceLinksCompanion::insert(
            newUuid(), *db.selectFirst("SELECT id FROM projects")->text("id"), other.id));
        auto event = DeviceEventsCompanion::insert(newUuid(), other.id, "repair", makeUtcInstant(2024, 5, 1));
        event.occurredAt = makeUtcInstant(2024, 4, 20);
        event.occurredDatePrecision = std::string("exact");
        second.deviceEvents().insert(event);
    }
    struct Undo {};
    // The first read after that commit runs inside a transaction, which is then rolled back.
    EXPECT_THROW(db.transaction([&] {
        EXPECT_EQ(namesOf(DeviceQueries(db, clock.clock()).search("зк-200", 10)),
                  std::vector<std::string>{"Клапан"});
        throw Undo{};
    }),
                 Undo);

    // The commit made the latest-event table wait for a new build, which must not find the old one ready.
    db.connection().hold([&] { db.derived().buildLatestEvent(); });
    EXPECT_EQ(stale(), std::vector<std::string>{});
    EXPECT_EQ(latestEventType(other.id), "repair");
    EXPECT_EQ(differingSearches(db, clock.clock(), {"зк-200", "зк", "к"}), std::vector<std::string>{});
}

// The latest-event table keeps its indexes through a build in runs and through one at once after runs were
// cut, and is ready only with them.
TEST_F(DerivedUpkeepTest, TheLatestEventTableIsReadyOnlyWithItsIndexes) {
    const auto indexes = [&] {
        return db
            .selectFirst(
                "SELECT count(*) AS n FROM temp.sqlite_master WHERE type = 'index' AND tbl_name "
                "= 'latest_event'")
            ->integer("n")
            .value_or(0);
    };
    const std::int64_t all = indexes();
    ASSERT_EQ(all, 2);
    AppDatabase second(dir / "norvane.sqlite");
    second.open();
    const auto commitElsewhere = [&] {
        second.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('проверка', ?)",
                       params(newUuid()));
        EXPECT_FALSE(ready("latest_event"));
    };
    commitElsewhere();
    db.connection().hold([&] { db.derived().limitRuns(1); });
    for (bool more = true; more;) {
        more = db.connection().hold([&] { return db.derived().buildStep(); });
        EXPECT_EQ(indexes(), all);
    }
    EXPECT_TRUE(ready("latest_event"));
    EXPECT_EQ(indexes(), all);
    EXPECT_EQ(stale(), std::vector<std::string>{});

    commitElsewhere();
    // Cut half-way through the runs, then built at once.
    for (int steps = 0; steps < 4; ++steps)
        ASSERT_TRUE(db.connection().hold([&] { return db.derived().buildStep(); }));
    db.connection().hold([&] { db.derived().buildLatestEvent(); });
    EXPECT_TRUE(ready("latest_event"));
    EXPECT_EQ(indexes(), all);
    EXPECT_EQ(stale(), std::vector<std::string>{});
    EXPECT_EQ(latestEventType(other.id), "fault");
}

// The index and the events are read on threads beside the steps, the events each over a share of the rowids
// with their picks merged: each device below has an event on either side of the split, decided by the date,
// the recording, the id or a correction. Writes after the reading ended must still be in what is built.
TEST_F(DerivedUpkeepTest, WhatIsReadBesideTheStepsGivesWhatAFreshBuildGives) {
    struct Event {
        const char* type;
        int occurredDay;
        int recordedDay;
        const char* id;
    };
    struct Case {
        const char* what;
        Event earlier;
        Event later;
        const char* latest;
    };
    const Case cases[] = {
        {"the later recording among the earlier rows",
         {"repair", 10, 3, "a-1"},
         {"fault", 10, 2, "a-2"},
         "repair"},
        {"the greater id among the later rows", {"fault", 10, 2, "b-1"}, {"repair", 10, 2, "b-2"}, "repair"},
        {"the greater id among the earlier rows",
         {"repair", 10, 2, "c-9"},
         {"fault", 10, 2, "c-3"},
         "repair"},
        {"the later date among the later rows", {"fault", 1, 2, "d-1"}, {"repair", 20, 2, "d-2"}, "repair"},
        {"a correction is never the latest", {"repair", 1, 2, "e-1"}, {"correction", 20, 2, "e-2"}, "repair"},
        {"a real date equal to an integer one", {"fault", 10, 2, "f-1"}, {"repair", 10, 3, "f-2"}, "repair"},
    };
    std::vector<std::string> devices;
    for (const Case& c : cases) devices.push_back(addDevice(c.what).id);
    const auto add = [&](const std::string& device, const Event& event) {
        addEvent(device, event.type, makeUtcInstant(2024, 6, event.occurredDay),
                 makeUtcInstant(2024, 7, event.recordedDay), event.id);
    };
    for (std::size_t k = 0; k < devices.size(); ++k) add(devices[k], cases[k].earlier);
    for (std::size_t k = 0; k < devices.size(); ++k) add(devices[k], cases[k].later);
    db.execute("UPDATE device_events SET occurred_at = occurred_at + 0.0 WHERE id = 'f-2'");

    // A connection of its own, whose first build reads the index beside the steps too.
    AppDatabase fresh(dir / "norvane.sqlite");
    fresh.open();
    fresh.connection().hold([&] { fresh.derived().limitRuns(2); });
    const auto build = [&](const std::function<void()>& afterFirstStep) {
        ASSERT_TRUE(fresh.connection().hold([&] { return fresh.derived().buildStep(); }));
        afterFirstStep();
        for (int step = 0; fresh.connection().hold([&] { return fresh.derived().buildStep(); }); ++step)
            ASSERT_LT(step, 1000);
        EXPECT_TRUE(fresh.connection().hold([&] { return fresh.derived().latestEventReady(); }));
        EXPECT_EQ(stale(&fresh), std::vector<std::string>{});
        for (std::size_t k = 1; k < devices.size(); ++k)
            EXPECT_EQ(latestEventType(devices[k], &fresh), std::string(cases[k].latest)) << cases[k].what;
        EXPECT_EQ(latestEventType(devices[0], &fresh), std::string("note"));
    };
    build([&] {
        fresh.connection().hold([&] { fresh.derived().awaitReadsBeside(); });
        fresh.deviceEvents().insert([&] {
            auto row = DeviceEventsCompanion::insert("a-3", devices[0], "note", makeUtcInstant(2024, 7, 2));
            row.occurredAt = makeUtcInstant(2024, 6, 25);
            row.occurredDatePrecision = std::string("exact");
            return row;
        }());
        fresh.execute(
            "UPDATE devices SET display_name = 'Задвижка', display_name_normalized = 'задвижка' "
            "WHERE id = ?",
            params(devices[1]));
        fresh.deviceIdentifiers().insert(
            DeviceIdentifiersCompanion::insert(newUuid(), devices[2], "ЗК-77", "ЗК-77"));
    });
    EXPECT_EQ(differingSearches(fresh, clock.clock(), {"задв", "зк-77", "зк"}), std::vector<std::string>{});

    // Another connection's commit: the events are read beside the steps again, with nothing written
    // meanwhile.
    db.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('проверка', '1')");
    build([] {});
}

// Inside a transaction the index in memory is not read as it stands: a device's identifiers are those it
// holds for it and the rows changed since it read them, each checked against the row as it is now.
TEST_F(DerivedUpkeepTest, IdentifiersReadInsideATransactionAreThoseAsWrittenInIt) {
    const std::string moved = newUuid();
    const std::string removed = newUuid();
    db.deviceIdentifiers().insert(DeviceIdentifiersCompanion::insert(moved, known.id, "АБ-1", "АБ-1"));
    db.deviceIdentifiers().insert(DeviceIdentifiersCompanion::insert(removed, other.id, "ДЕ-3", "ДЕ-3"));
    settle();
    ASSERT_TRUE(db.connection().hold([&] { return db.derived().searchIndex() != nullptr; }));
    const auto codesOf = [&](const std::string& deviceId) {
        std::vector<std::string> codes;
        for (const auto& summary : DeviceQueries(db, clock.clock())
                                       .summariesOf({*db.devices().selectOne("id = ?", params(deviceId))}))
            for (const auto& identifier : summary.identifiers) codes.push_back(identifier.codeOriginal);
        std::sort(codes.begin(), codes.end());
        return codes;
    };
    db.transaction([&] {
        db.execute("UPDATE device_identifiers SET device_id = ? WHERE id = ?", params(other.id, moved));
        db.execute("DELETE FROM device_identifiers WHERE id = ?", params(removed));
        db.deviceIdentifiers().insert(
            DeviceIdentifiersCompanion::insert(newUuid(), known.id, "ВГ-2", "ВГ-2"));
        EXPECT_EQ(codesOf(known.id), std::vector<std::string>{"ВГ-2"});
        EXPECT_EQ(codesOf(other.id), std::vector<std::string>{"АБ-1"});
        EXPECT_EQ(differingSearches(db, clock.clock(), {"", "аб", "вг", "де"}), std::vector<std::string>{});
    });
    EXPECT_EQ(codesOf(known.id), std::vector<std::string>{"ВГ-2"});
    EXPECT_EQ(differingSearches(db, clock.clock(), {"", "аб", "вг", "де"}), std::vector<std::string>{});
}

// OR REPLACE deletes the old row without telling the update hook or the delete triggers.
TEST_F(DerivedUpkeepTest, RowsReplacedUnderTheirIdLeaveTheTablesAndTheSearchAsAFreshBuild) {
    const std::string identifierId = newUuid();
    db.deviceIdentifiers().insert(DeviceIdentifiersCompanion::insert(identifierId, known.id, "СТ-1", "СТ-1"));
    EXPECT_EQ(differingSearches(db, clock.clock(), {"ст-1"}), std::vector<std::string>{});

    db.execute(
        "INSERT OR REPLACE INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
        "(?, ?, 'НВ-2', 'НВ-2')",
        params(identifierId, known.id));
    db.execute(
        "INSERT OR REPLACE INTO devices (id, display_name, display_name_normalized) VALUES (?, 'Задвижка', "
        "'задвижка')",
        params(other.id));

    EXPECT_EQ(differingSearches(db, clock.clock(), {"ст-1", "нв-2", "клапан", "задвижка", "а", ""}),
              std::vector<std::string>{});
    EXPECT_EQ(stale(), std::vector<std::string>{});
    EXPECT_EQ(latestEventType(other.id), "fault");
}

// The register builds the derived tables a step per job, so a read queued during the builds runs after one
// step, not after all of them.
TEST_F(DerivedUpkeepTest, TheRegistersWarmUpLetsAQueuedReadInAfterOneStep) {
    AppDatabase fresh(dir / "warm.sqlite");
    fresh.open();
    Register reg(fresh, nullptr, clock.clock());
    std::promise<void> release;
    reg.worker().post([gate = release.get_future().share()] { gate.wait(); });
    reg.warm();
    std::promise<bool> latestSeen;
    reg.worker().post([&] {
        latestSeen.set_value(fresh.connection().hold([&] { return fresh.derived().latestEventReady(); }));
    });
    release.set_value();
    EXPECT_FALSE(latestSeen.get_future().get());

    const auto built = [&] {
        std::promise<bool> done;
        reg.worker().post([&] {
            done.set_value(fresh.connection().hold(
                [&] { return fresh.derived().searchTablesReady() && fresh.derived().latestEventReady(); }));
        });
        return done.get_future().get();
    };
    while (!built()) {
    }
}

// Another connection's commit leaves every table to be built again; the first read that sees it queues the
// warm-up's steps once more.
TEST_F(DerivedUpkeepTest, AnotherConnectionsCommitQueuesTheBuildsAgain) {
    AppDatabase fresh(dir / "warm-again.sqlite");
    fresh.open();
    Register reg(fresh, nullptr, clock.clock());
    const auto readAndSeeBuilt = [&] {
        std::promise<bool> done;
        reg.worker().post([&] {
            done.set_value(fresh.connection().hold([&] {
                fresh.derived().beginRead();
                return fresh.derived().latestEventReady();
            }));
        });
        return done.get_future().get();
    };
    const auto waitBuilt = [&] {
        // Each read queues behind the next step; a few steps build this small register.
        for (int reads = 0; reads < 1000; ++reads) {
            if (readAndSeeBuilt()) return true;
        }
        return false;
    };
    reg.warm();
    ASSERT_TRUE(waitBuilt());

    AppDatabase other(dir / "warm-again.sqlite");
    other.open();
    other.execute("INSERT INTO app_settings (key, value) VALUES ('проверка', '1')");
    EXPECT_FALSE(readAndSeeBuilt());
    EXPECT_TRUE(waitBuilt());
}

}  // namespace
}  // namespace norvane::test
