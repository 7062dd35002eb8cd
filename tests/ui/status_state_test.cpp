/*
 * Checks the page's state object on its own: which read may replace the shown counts, when a load
 * or re-check may start, and what the message line says afterwards. Each gesture hands out a
 * StatusRead, and the test gives it back with a snapshot in an order of its choice. That makes
 * late answers reproducible without threads or waiting.
 */
#include "ui/sync/status_state.h"

#include <gtest/gtest.h>

#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The page "Локальная база" as state without widgets: each read is taken from a real register and handed
// back when the test chooses.
class StatusStateTest : public ::testing::Test {
  protected:
    std::int64_t devices() const {
        for (const auto& [table, count] : state.counts())
            if (table == "devices") return count;
        // Minus one means that the table is not among the counts, which keeps "nothing applied
        // yet" apart from a real count of 0.
        return -1;
    }
    void device(const std::string& name) {
        Operations(fixture.db()).createDevice(name, {}, std::nullopt, std::nullopt, ManufacturedDate());
    }

    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    StatusState state;
};

TEST_F(StatusStateTest, OnlyTheNewestReadIsShownWhateverGestureAskedForIt) {
    const StatusRead first = state.refresh();
    // Taken before the device exists, this snapshot holds 0 devices. Wherever it is handed in
    // later, a count that falls back to 0 would show that a stale read was accepted.
    const StatusSnapshot empty = StatusState::read(reg);
    device("Насос");
    const StatusRead second = state.refresh();
    EXPECT_TRUE(state.apply(second, StatusState::read(reg)));
    EXPECT_FALSE(state.apply(first, empty)) << "an older read answering late is dropped";
    EXPECT_EQ(devices(), 1);

    // A load whose read a refresh superseded still ends and says what it loaded; the counts stay newer.
    const std::optional<StatusRead> load = state.load();
    ASSERT_TRUE(load.has_value());
    EXPECT_TRUE(state.loading());
    EXPECT_FALSE(state.load().has_value()) << "one load at a time";
    device("Клапан");
    const StatusRead newer = state.refresh();
    ASSERT_TRUE(state.apply(newer, StatusState::read(reg)));
    // False speaks of the snapshot only: the load's read is older than newer, so the counts stay
    // at 2. The load still ends and its message is set.
    EXPECT_FALSE(state.loadEnded(*load, "Загружено записей: 7", empty));
    EXPECT_FALSE(state.loading());
    EXPECT_EQ(devices(), 2);
    EXPECT_EQ(state.message(), "Загружено записей: 7");

    const std::optional<StatusRead> recheck = state.recheck();
    ASSERT_TRUE(recheck.has_value());
    EXPECT_FALSE(state.recheck().has_value()) << "one re-check at a time";
    EXPECT_TRUE(state.recheckEnded(*recheck, StatusState::read(reg)));
    EXPECT_FALSE(state.rechecking());
    EXPECT_EQ(state.message(), "Нарушений не осталось.");
    // The first re-check has ended, so another may start. A failed one must clear the flag too, or
    // no further re-check could begin.
    ASSERT_TRUE(state.recheck().has_value());
    state.recheckFailed();
    EXPECT_FALSE(state.rechecking());
}

TEST_F(StatusStateTest, AFailedLoadSaysARefusalInItsOwnWordsAndAnythingElseAfterAPrefix) {
    const std::string missing = (fixture.dir().path() / "missing.json").string();
    std::exception_ptr refused;
    try {
        // The refusal is taken from a real load of a missing path, so its exception has the type
        // and the text that the register really throws.
        reg.localBase().loadExportFile(missing);
    } catch (...) {
        refused = std::current_exception();
    }
    ASSERT_TRUE(refused);
    struct Case {
        const char* name;
        std::exception_ptr failure;
        QString message;
    };
    const std::vector<Case> cases = {
        {"refusal", refused, "Файл не найден: " + QString::fromStdString(missing)},
        {"other", std::make_exception_ptr(std::runtime_error("disk")), "Не удалось загрузить: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills the message line first, so that the check after load() proves the line was cleared
        // and was not merely empty from the start.
        state.actorSaved("Иванов И.");
        ASSERT_TRUE(state.load().has_value());
        EXPECT_FALSE(state.message().has_value()) << "a load starts with an empty message line";
        state.loadFailed(c.failure);
        EXPECT_FALSE(state.loading());
        ASSERT_TRUE(state.message().has_value());
        EXPECT_TRUE(state.message()->startsWith(c.message)) << state.message()->toStdString();
    }
    // Two spaces count as a blank signature, so the message speaks of removal and not of saving.
    state.actorSaved("  ");
    EXPECT_EQ(state.message(), "Подпись автора убрана.");
    state.actorSaved("Иванов И.");
    EXPECT_EQ(state.message(), "Подпись автора сохранена.");
}

}  // namespace
}  // namespace norvane
