#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>

#include "support/database_fixture.h"

namespace norvane {
namespace {

// A count over a long generated series that sets the flag once it has passed its thousandth row: only the
// progress handler can stop it before its end.
constexpr const char* kLongCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) AS n "
    "FROM c WHERE raise_stop(x) >= 0";

class StoppableReadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.open();
        sqlite3_create_function(
            db.connection().rawHandle(), "raise_stop", 1, SQLITE_UTF8, flag.get(),
            [](sqlite3_context* context, int, sqlite3_value** values) {
                auto* stop = static_cast<std::atomic<bool>*>(sqlite3_user_data(context));
                if (sqlite3_value_int64(values[0]) == 1000) stop->store(true);
                sqlite3_result_int(context, 0);
            },
            nullptr, nullptr);
    }

    test::DatabaseFixture fixture;
    AppDatabase& db = fixture.db();
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    StopWanted stop = [flag = flag] { return flag->load(); };
};

TEST_F(StoppableReadTest, ARunningReadStopsAndTheConnectionGoesOn) {
    EXPECT_THROW(db.connection().stoppable(stop, [&] { return db.selectFirst(kLongCount); }), ReadAbandoned);
    // A flag already set skips the next read before it starts; writes still run.
    EXPECT_THROW(db.connection().stoppable(stop, [&] { return db.selectFirst("SELECT 1 AS n"); }),
                 ReadAbandoned);
    db.connection().stoppable(stop, [&] { db.appSettings().insert(AppSettingsCompanion::insert("k", "v")); });
    EXPECT_EQ(db.appSettings().countWhere(), 1);
    // Without a flag of its own the same read runs to its end.
    flag->store(false);
    EXPECT_EQ(db.selectFirst(kLongCount)->integer("n"), 3000000);
}

TEST_F(StoppableReadTest, StatementsOfATransactionAreNeverStopped) {
    const auto n = db.connection().stoppable(stop, [&] {
        return db.transaction([&] {
            db.appSettings().insert(AppSettingsCompanion::insert("k", "v"));
            return db.selectFirst(kLongCount)->integer("n");
        });
    });
    EXPECT_EQ(n, 3000000);
    EXPECT_EQ(db.appSettings().countWhere(), 1);
}

}  // namespace
}  // namespace norvane
