/*
 * Checks how ActorSetting keeps one text under the key actor_text in app_settings: trimmed on the
 * way in and on the way out, with blank text meaning no row. The tests write through ActorSetting
 * or plant a value directly, then compare read() with the stored rows. The last two cover writing
 * with and without a surrounding transaction.
 */
#include "data/actor_setting.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "data/app_database.h"
#include "support/temp_dir.h"

namespace norvane {
namespace {

class ActorSettingTest : public ::testing::Test {
  protected:
    // Declared before db, which builds its path from it and is destroyed first.
    test::TempDir dir;
    AppDatabase db{dir / "norvane.sqlite"};

    void write(std::string_view text) {
        db.transaction([&] { ActorSetting(db).write(text); });
    }
    std::vector<AppSetting> stored() { return db.appSettings().select("key = 'actor_text'"); }
};

TEST_F(ActorSettingTest, StoresTheTrimmedTextAndBlankRemovesIt) {
    EXPECT_FALSE(ActorSetting(db).read().has_value());

    // The no-break space and the tab at the ends go, while the spaces between the initials stay.
    write(" \u00a0Иванов И. И.\t ");
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].value, "Иванов И. И.");
    EXPECT_EQ(ActorSetting(db).read(), "Иванов И. И.");

    write("Петров");
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(ActorSetting(db).read(), "Петров");

    // U+3000 is a wide space outside ASCII, and it counts as blank too.
    write(" \u3000 ");
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(ActorSetting(db).read().has_value());
}

TEST_F(ActorSettingTest, ReadTrimsAStoredValueAndTakesBlankAsNone) {
    db.appSettings().insert(AppSettingsCompanion::insert("actor_text", "  Сидоров  "));
    EXPECT_EQ(ActorSetting(db).read(), "Сидоров");
    // Plain SQL bypasses the trimming in write(), so a blank row really exists here and read() has
    // to treat it as none.
    db.execute("UPDATE app_settings SET value = '   ' WHERE key = 'actor_text'");
    EXPECT_FALSE(ActorSetting(db).read().has_value());
}

TEST_F(ActorSettingTest, WriteOutsideATransactionCommitsOnItsOwn) {
    // The settings screen writes the signature without a transaction of its own.
    ActorSetting(db).write(" Иванов ");
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].value, "Иванов");
    ActorSetting(db).write("");
    EXPECT_TRUE(stored().empty());
}

TEST_F(ActorSettingTest, WriteInsideACallersTransactionJoinsIt) {
    write("Иванов");
    EXPECT_THROW(db.transaction([&] {
        ActorSetting(db).write("Петров");
        EXPECT_EQ(ActorSetting(db).read(), "Петров") << "visible inside the caller's transaction";
        throw std::runtime_error("caller fails later");
    }),
                 std::runtime_error);
    // The exception left the transaction, so the row is back to the value committed before it.
    EXPECT_EQ(ActorSetting(db).read(), "Иванов") << "rolled back with the caller";

    db.transaction([&] {
        ActorSetting(db).write("Сидоров");
        db.execute("INSERT INTO app_settings (key, value) VALUES ('other', 'x')");
    });
    EXPECT_EQ(ActorSetting(db).read(), "Сидоров");
}

}  // namespace
}  // namespace norvane
