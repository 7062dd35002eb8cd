// The table of SQLite functions, as objects that end with the process see it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "data/database.h"

namespace norvane {
namespace {

// A connection kept in an object of static storage made before the first statement makes the table ends
// after the table would: it must still finalise its statements and close, and the process exit normally.
TEST(SqliteLibraryTest, AConnectionEndingAtProcessExitStillClosesCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::optional<Database> kept;
            kept.emplace(":memory:");
            kept->execute("CREATE TABLE t (x)");
            kept->execute("INSERT INTO t VALUES (1)");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvane
