/*
 * Runs IntegrityGuard on a real SQLite database. A test typically drops a unique index, inserts
 * rows that would break it and calls ensure(), which rebuilds the indexes the data allows, records
 * an issue for a duplicate group and returns how many issues are open. openIssues() then turns the
 * stored issues into titles and row descriptions. Issues live in the integrity_issues table, so a
 * new guard sees what an earlier one recorded.
 */
#include "data/integrity_guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json.h"
#include "support/database_fixture.h"
#include "support/fixed_clock.h"
#include "support/raw_sqlite.h"

namespace norvane {
namespace {

bool indexExists(AppDatabase& db, const std::string& name) {
    return db.selectFirst("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", params(name))
        .has_value();
}

// Two devices; the named unique index dropped, as in a file written before the rule existed.
class IntegrityScenario : public ::testing::Test {
  protected:
    // Identifiers and memberships inserted by the tests refer to these devices by id, and the
    // display names come back in the issue texts, as in «Насос».
    void SetUp() override {
        test::runScript(
            db().connection(),
            "INSERT INTO devices (id, display_name, display_name_normalized) VALUES ('d1', 'Насос', "
            "'насос'), "
            "('d2', 'Мотор', 'мотор'), ('d3', 'Щит', 'щит');");
    }
    AppDatabase& db() { return fixture_.db(); }
    // An index name cannot be a bound parameter, so it is joined into the statement. SQLite
    // reports an error if the index is missing.
    void drop(const std::string& index) { db().execute("DROP INDEX " + index); }
    test::DatabaseFixture fixture_;
};

TEST_F(IntegrityScenario, ANewDatabaseGetsAllSixIndexesAndNoIssue) {
    IntegrityGuard guard(db());
    EXPECT_EQ(guard.ensure(), 0);
    for (const auto& rule : IntegrityRule::all()) EXPECT_TRUE(indexExists(db(), rule.name)) << rule.name;
    // Counts without a condition, so an issue that was recorded and already resolved would show up
    // too.
    EXPECT_EQ(db().integrityIssues().countWhere(), 0);
}

TEST_F(IntegrityScenario, DuplicateActiveCodeHoldsItsIndexBackUntilRetired) {
    drop("uq_identifiers_active_code");
    drop("uq_projects_code");
    // The two spellings differ only in code_original. The rule compares code_normalized, which is
    // the same in both rows.
    test::runScript(db().connection(),
                    "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
                    "('i1', 'd1', 'н-1', 'Н-1'), ('i2', 'd2', 'Н-1', 'Н-1');");
    IntegrityGuard guard(db());
    EXPECT_EQ(guard.ensure(), 1);
    EXPECT_FALSE(indexExists(db(), "uq_identifiers_active_code"));
    EXPECT_TRUE(indexExists(db(), "uq_projects_code"));  // the other rules go on

    const auto issue = db().integrityIssues().selectOne("resolved_at IS NULL").value();
    EXPECT_EQ(issue.rule, "uq_identifiers_active_code");
    // The key names the group by its column values and not by its row ids, so it stays the same
    // when another row joins.
    EXPECT_EQ(issue.subjectKey, "{\"namespace\":\"internal\",\"code_normalized\":\"Н-1\"}");
    EXPECT_EQ(issue.details,
              "{\"ids\":[\"i1\",\"i2\"],\"title\":\"Один действующий код у двух экземпляров\"}");

    // A rerun, even with a third row joining the group, records nothing new.
    db().execute(
        "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
        "('i3', 'd3', 'н-1', 'Н-1')");
    EXPECT_EQ(guard.ensure(), 1);
    EXPECT_EQ(db().integrityIssues().countWhere(), 1);
    // The details still list i1 and i2 only: a known group is left as first recorded.
    EXPECT_EQ(db().integrityIssues().selectOne("id = ?", params(issue.id))->details, issue.details);

    const auto views = guard.openIssues();
    ASSERT_EQ(views.size(), 1u);
    // Each row shows the code as typed, code_original, next to its device's name. i3 is absent
    // because the rows come from the stored ids.
    EXPECT_EQ(views[0], (IntegrityIssueView{"Один действующий код у двух экземпляров",
                                            {"код «н-1» — «Насос»", "код «Н-1» — «Мотор»"}}));

    // Setting valid_to takes a row out of the active codes. Both i2 and i3 must go, since either
    // one would still clash with i1.
    db().execute("UPDATE device_identifiers SET valid_to = 100 WHERE id IN ('i2', 'i3')");
    EXPECT_EQ(guard.ensure(), 0);
    EXPECT_TRUE(indexExists(db(), "uq_identifiers_active_code"));
    // A solved issue keeps its row and gets a resolution time.
    EXPECT_FALSE(db().integrityIssues().selectOne("id = ?", params(issue.id))->resolvedAt == std::nullopt);
}

TEST_F(IntegrityScenario, TheOpeningRunsTheRules) {
    drop("uq_memberships_active_slot");
    test::runScript(
        db().connection(),
        "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id, slot_label) VALUES "
        "('m1', 'd1', 'd2', 'A1'), ('m2', 'd1', 'd3', 'A1');");
    // No explicit ensure() follows: the issue read below must come from the opening itself. The
    // two temporary guards only read it.
    fixture_.reopen();
    EXPECT_EQ(IntegrityGuard(db()).openIssueCount(), 1);
    const auto views = IntegrityGuard(db()).openIssues();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].title, "Одно посадочное место занято двумя экземплярами");
    EXPECT_EQ(views[0].rows,
              (std::vector<std::string>{"«Мотор» в «Насос», место A1", "«Щит» в «Насос», место A1"}));
}

TEST_F(IntegrityScenario, NullKeysBreakNoRuleAndOtherRowsAreDescribedById) {
    drop("uq_memberships_active_slot");
    drop("uq_projects_code");
    // Neither slot_label nor code is given, so both stay NULL. A SQLite unique index treats NULLs
    // as distinct, and the search for duplicates has to agree, or it would report rows that the
    // index accepts.
    test::runScript(
        db().connection(),
        "INSERT INTO assembly_memberships (id, parent_device_id, child_device_id) VALUES "
        "('m1', 'd1', 'd2'), ('m2', 'd1', 'd3');"
        "INSERT INTO projects (id, name, name_normalized) VALUES ('p1', 'А', 'а'), ('p2', 'Б', 'б');");
    IntegrityGuard guard(db());
    EXPECT_EQ(guard.ensure(), 0);
    // The ensure() above has just rebuilt this index, and with it in place the next update could
    // not give both projects the same code.
    drop("uq_projects_code");
    db().execute("UPDATE projects SET code = 'Ш-1'");
    EXPECT_EQ(guard.ensure(), 1);
    const auto views = guard.openIssues();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].title, "Один шифр у двух проектов");
    EXPECT_EQ(views[0].rows, (std::vector<std::string>{"запись p1", "запись p2"}));
}

TEST_F(IntegrityScenario, IssueTitlesFallBackToTheRuleAndThenToItsName) {
    // Written by hand without a "title" in the details. The rule of x1 is unknown, so its name
    // serves as the title; x2 takes the title of its known rule. The id 7 is a number and "gone"
    // matches no membership, yet both must still be listed.
    test::runScript(
        db().connection(),
        "INSERT INTO integrity_issues VALUES ('x1', 'uq_projects_code_old', '{}', '{\"ids\":[\"a\",7]}', 1, "
        "NULL);"
        "INSERT INTO integrity_issues VALUES ('x2', 'uq_memberships_active_parent', '{}', "
        "'{\"ids\":[\"gone\"]}', 1, "
        "NULL);");
    IntegrityGuard guard(db());
    auto views = guard.openIssues();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], (IntegrityIssueView{"uq_projects_code_old", {"запись a", "запись 7"}}));
    EXPECT_EQ(views[1], (IntegrityIssueView{"Экземпляр установлен в две сборки сразу", {"запись gone"}}));
    // The index exists, so its issue is closed at once.
    EXPECT_EQ(guard.ensure(), 1);
}

TEST_F(IntegrityScenario, IdsWithCommasStayWholeAndTheClockDatesTheIssue) {
    drop("uq_projects_code");
    // Ids joined with commas and split again would fall apart here: "p,1" would become "p" and
    // "1".
    test::runScript(db().connection(),
                    "INSERT INTO projects (id, name, name_normalized, code) VALUES ('p,1', 'А', 'а', 'Ш-1'), "
                    "('p2', 'Б', 'б', 'Ш-1'), (',', 'В', 'в', 'Ш-1');");
    test::FixedClock clock(makeUtcInstant(2024, 3, 1, 10, 0, 0, 500000));
    IntegrityGuard guard(db(), clock.clock());
    EXPECT_EQ(guard.ensure(), 1);
    const auto issue = db().integrityIssues().selectOne("resolved_at IS NULL").value();
    EXPECT_EQ(parseJson(issue.details).value()["ids"], (Json{"p,1", "p2", ","}));
    // The clock stood a fraction past 10:00:00, and the stored time is the whole second.
    EXPECT_EQ(issue.detectedAt, makeUtcInstant(2024, 3, 1, 10));
    EXPECT_EQ(guard.openIssues()[0].rows, (std::vector<std::string>{"запись p,1", "запись p2", "запись ,"}));

    // Leaves p2 as the only holder of the code; the other two become NULL and no longer collide.
    db().execute("UPDATE projects SET code = NULL WHERE id <> 'p2'");
    // Moved on a day so that the resolution time can be told from the detection time.
    clock.set(makeUtcInstant(2024, 3, 2));
    EXPECT_EQ(guard.ensure(), 0);
    EXPECT_EQ(db().integrityIssues().selectOne("id = ?", params(issue.id))->resolvedAt,
              makeUtcInstant(2024, 3, 2));
}

// Two runs at once, on one database object or on two connections to one file: each records the duplicate
// group once, creates the other indexes once, and neither fails on what the other did.
TEST_F(IntegrityScenario, ConcurrentRunsRecordEachGroupOnceAndNeverFail) {
    drop("uq_identifiers_active_code");
    test::runScript(db().connection(),
                    "INSERT INTO device_identifiers (id, device_id, code_original, code_normalized) VALUES "
                    "('i1', 'd1', 'Н-1', 'Н-1'), ('i2', 'd2', 'Н-1', 'Н-1');");
    for (const bool twoConnections : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            // Clears what the previous round left. The index drops need IF EXISTS because the
            // duplicate keeps one index from being built.
            db().execute("DELETE FROM integrity_issues");
            for (const auto& rule : IntegrityRule::all()) db().execute("DROP INDEX IF EXISTS " + rule.name);
            AppDatabase other(fixture_.file());
            AppDatabase& second = twoConnections ? other : db();
            second.open();
            // Both threads start together. Not std::latch: the Windows build's library can lose its wake-up.
            std::mutex gate;
            std::condition_variable opened;
            int arrived = 0;
            // An exception leaving a thread function ends the process, so each thread stores its
            // own in a separate slot. The slots are read only after both joins and need no lock.
            std::exception_ptr failures[2];
            const auto run = [&](AppDatabase& database, std::exception_ptr& failure) {
                {
                    // The first thread sees arrived == 1 and waits; the second makes it 2, wakes
                    // the first and passes its own wait at once. The inner block frees the lock
                    // before ensure(), so the two runs can overlap.
                    std::unique_lock lock(gate);
                    if (++arrived == 2) opened.notify_all();
                    opened.wait(lock, [&] { return arrived == 2; });
                }
                try {
                    IntegrityGuard(database).ensure();
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            // std::thread copies its arguments, so std::ref is needed to hand over the database
            // and the failure slot themselves.
            std::thread a(run, std::ref(db()), std::ref(failures[0]));
            std::thread b(run, std::ref(second), std::ref(failures[1]));
            a.join();
            b.join();
            for (const auto& failure : failures) {
                if (!failure) continue;
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    // Reports the stored text and leaves the test. Both threads are joined by
                    // then, so nothing still uses the locals.
                    FAIL() << (twoConnections ? "two connections: " : "one connection: ") << error.what();
                }
            }
            EXPECT_EQ(db().integrityIssues().countWhere(), 1) << twoConnections << " round " << round;
            for (const auto& rule : IntegrityRule::all()) {
                // Checks both directions: the index with the duplicate must be missing and the
                // others present.
                EXPECT_EQ(indexExists(db(), rule.name), rule.name != "uq_identifiers_active_code")
                    << rule.name;
            }
        }
    }
}

}  // namespace
}  // namespace norvane
