// The prepared-statement cache and the binding of id lists.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/database_fixture.h"

namespace norvane {
namespace {

// The connection's prepared statement of that text, if it holds one.
sqlite3_stmt* preparedWithText(Database& db, const std::string& sql) {
    sqlite3* handle = db.rawHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) {
        if (sql == sqlite3_sql(s)) return s;
    }
    return nullptr;
}

int preparedCount(Database& db) {
    int count = 0;
    sqlite3* handle = db.rawHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) ++count;
    return count;
}

std::string distinctSql(int n) { return "SELECT " + std::to_string(n) + " AS n"; }

TEST(StatementCache, KeepsTheStatementInUseAndEvictsTheLeastRecentlyUsed) {
    test::DatabaseFixture fixture;
    Database& db = fixture.db().connection();
    const std::string hot = "SELECT count(*) AS n FROM app_settings";
    const std::string cold = "SELECT 'cold' AS n";
    db.select(cold);
    int hotRuns = 0;
    for (int n = 0; n < 2000; ++n) {
        if (n % 100 == 0) {
            db.select(hot);
            ++hotRuns;
        }
        EXPECT_EQ(db.selectFirst(distinctSql(n))->integer("n"), n);
    }
    // The hot statement was prepared once: its run counter holds every run.
    sqlite3_stmt* statement = preparedWithText(db, hot);
    ASSERT_NE(statement, nullptr);
    EXPECT_EQ(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0), hotRuns);
    EXPECT_EQ(preparedWithText(db, cold), nullptr);
    EXPECT_LE(preparedCount(db), 512);
    EXPECT_GE(preparedCount(db), 500);
}

// Runs statements of the database given as user data from inside another statement's step: 600 distinct
// texts, more than the cache holds, and the calling statement's own text once more.
void flood(sqlite3_context* context, int, sqlite3_value**) {
    auto* db = static_cast<Database*>(sqlite3_user_data(context));
    std::int64_t sum = 0;
    for (int n = 0; n < 600; ++n) sum += db->selectFirst(distinctSql(n))->integer("n").value_or(0);
    sum += std::int64_t(db->select("SELECT flood() AS n FROM json_each(?)", params("[]")).size());
    sqlite3_result_int64(context, sum);
}

TEST(StatementCache, AStatementBeingSteppedIsNeverFinalisedUnderIt) {
    test::DatabaseFixture fixture;
    Database& db = fixture.db().connection();
    ASSERT_EQ(sqlite3_create_function_v2(db.rawHandle(), "flood", 0, SQLITE_UTF8, &db, flood, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
    const auto rows = db.select("SELECT flood() AS n FROM json_each(?)", params("[1, 2, 3]"));
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row.integer("n"), 599 * 600 / 2);
    // The copy made for the nested use of the same text is gone again; the cached one stays.
    EXPECT_NE(preparedWithText(db, "SELECT flood() AS n FROM json_each(?)"), nullptr);
    EXPECT_LE(preparedCount(db), 512);
}

TEST(IdList, FindsEveryIdAsItIsStored) {
    test::DatabaseFixture fixture;
    auto& db = fixture.db();
    const std::vector<std::string> odd = {"",
                                          "a'b",
                                          "a\"b",
                                          "back\\slash",
                                          "tab\tnew\nline",
                                          "\x01",
                                          "не ASCII",
                                          std::string("\xff\xfe bad utf-8"),
                                          "a,b",
                                          "[x]"};
    for (const auto& key : odd) db.appSettings().insert(AppSettingsCompanion::insert(key, "v"));
    const std::string sql =
        "SELECT key FROM app_settings WHERE key" + std::string(inIdList) + " ORDER BY rowid";
    std::vector<std::string> found;
    for (const auto& row : db.select(sql, {idList(odd)})) found.push_back(*row.text("key"));
    EXPECT_EQ(found, odd);

    EXPECT_TRUE(db.select(sql, {idList({})}).empty());
    EXPECT_EQ(db.select(sql, {idList({"a'b", "a'b", "missing"})}).size(), 1u);

    // Far more ids than a statement takes parameters.
    std::vector<std::string> many(40000, "missing");
    many.push_back("a,b");
    EXPECT_EQ(db.select(sql, {idList(many)}).size(), 1u);
}

}  // namespace
}  // namespace norvane
