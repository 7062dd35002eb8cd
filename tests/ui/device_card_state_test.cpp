/*
 * Checks how DeviceCardState orders card loads and history reads, and what title, body and texts
 * it offers meanwhile. The state reads nothing itself: load() and the filter gestures return a
 * description of the read to make, the test performs it with readCard or readHistory, and apply or
 * applyHistory takes the result back. Card loads and history reads are superseded separately, and
 * the tests hold one back while the other moves on.
 */
#include "ui/card/device_card_state.h"

#include <gtest/gtest.h>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The device card's state driven as the card drives it, without widgets: each load is read from a real
// register and handed back when the test chooses.
class DeviceCardStateTest : public ::testing::Test {
  protected:
    // The pump is created in the initialiser list, which works because fixture and reg are
    // declared before it.
    DeviceCardStateTest()
        : pump(operations().createDevice("Насос", {}, std::nullopt, std::nullopt, ManufacturedDate())) {}
    Operations operations() { return Operations(fixture.db()); }
    void entry(QuickEntryKind kind, const std::string& text) {
        operations().addEntry(pump.id, newUuid(), false, kind, std::nullopt, text);
    }
    bool answer(DeviceCardState& state, const CardLoad& load) {
        return state.apply(load, readCard(reg, load));
    }
    // Uses the relations and filter carried by the load, not the state's present ones, so a
    // superseded load still yields the page it asked for.
    HistoryPage read(const HistoryLoad& load) {
        return readHistory(reg, load.device, load.relations, load.filter);
    }

    test::DatabaseFixture fixture;
    Register reg{fixture.db()};
    Device pump;
};

TEST_F(DeviceCardStateTest, OnlyTheNewestLoadIsShownAndAFirstFailureIsTheBody) {
    DeviceCardState state(pump.id);
    EXPECT_EQ(state.body(), CardBody::waiting);
    EXPECT_EQ(state.title(), "Устройство");
    const CardLoad first = state.load();
    EXPECT_TRUE(state.fail(first, "Диск недоступен"));
    EXPECT_EQ(state.body(), CardBody::failed);
    EXPECT_EQ(state.loadError(), "Диск недоступен");

    const CardLoad second = state.load();
    // Answering first after second began, though first has already failed once, shows that a token
    // stays stale for success and failure alike.
    EXPECT_FALSE(answer(state, first)) << "an answer of a load started before the newest one is dropped";
    EXPECT_FALSE(state.fail(first, "поздно"));
    EXPECT_TRUE(answer(state, second));
    EXPECT_EQ(state.body(), CardBody::card);
    EXPECT_EQ(state.title(), "Насос");
    EXPECT_FALSE(state.archived());

    // Later failures leave what is shown; an archived device shows as archived after the next load.
    EXPECT_TRUE(state.fail(state.load(), "Диск недоступен"));
    // fail() returned true because the load was the newest one, not because the page changed: the
    // card stays and no load error is kept.
    EXPECT_EQ(state.body(), CardBody::card);
    EXPECT_TRUE(state.loadError().isEmpty());
    operations().archiveDevice(pump.id);
    EXPECT_TRUE(answer(state, state.load()));
    EXPECT_TRUE(state.archived());

    DeviceCardState nobody(newUuid());
    // An answer that finds no device is still applied; it turns the body to missing.
    EXPECT_TRUE(answer(nobody, nobody.load()));
    EXPECT_EQ(nobody.body(), CardBody::missing);
    EXPECT_FALSE(nobody.reloadHistory().has_value()) << "no history is read while no device is held";
}

TEST_F(DeviceCardStateTest, HistoryGesturesAskForTheFilteredPageAndAStalePageIsRefused) {
    entry(QuickEntryKind::fault, "Не включается");
    entry(QuickEntryKind::repair, "Заменён пускатель");
    DeviceCardState state(pump.id);
    const CardLoad load = state.load();
    ASSERT_TRUE(answer(state, load));
    const std::string fault(quickEntryEventType(QuickEntryKind::fault));
    const std::string repair(quickEntryEventType(QuickEntryKind::repair));
    EXPECT_EQ(state.history().entries.size(), 2u);
    EXPECT_EQ(state.emptyHistoryText(), "записей нет");

    // Each toggle returns the read for the whole new filter: first fault alone, then fault and
    // repair together.
    const std::optional<HistoryLoad> faults = state.toggleType(fault, true);
    ASSERT_TRUE(faults.has_value());
    EXPECT_EQ(faults->filter.types(), std::set<std::string>{fault});
    const std::optional<HistoryLoad> none = state.toggleType(repair, true);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(state.applyHistory(*faults, read(*faults))) << "a newer history read superseded it";
    EXPECT_TRUE(state.applyHistory(*none, read(*none)));
    EXPECT_EQ(state.history().entries.size(), 2u);
    EXPECT_EQ(state.typeChips(), (std::vector<std::string>{fault, repair})) << "every type stays a chip";
    // A type filter is set, so the text for an empty list now blames the filter, although two
    // entries are held.
    EXPECT_EQ(state.emptyHistoryText(), "по фильтру записей нет");

    // A complete load begun before a history reload keeps the reload's page.
    const CardLoad stale = state.load();
    const std::optional<HistoryLoad> onlyFaults = state.toggleType(repair, false);
    ASSERT_TRUE(state.applyHistory(*onlyFaults, read(*onlyFaults)));
    ASSERT_EQ(state.history().entries.size(), 1u);
    // The card load is still the newest of its kind and is accepted, but its history, asked for
    // with both types, must not replace the single fault entry.
    EXPECT_TRUE(answer(state, stale));
    EXPECT_EQ(state.history().entries.size(), 1u);
    EXPECT_FALSE(state.failHistory(*faults, "поздно"));
    EXPECT_TRUE(state.historyError().isEmpty());

    // A range given back to front is turned round; an open end is written "…".
    EXPECT_EQ(state.rangeLabel(), "любой период");
    // Passing 9 March before 1 March gives a filter from the 1st to the 9th.
    const std::optional<HistoryLoad> ranged = state.setRange(QDate(2026, 3, 9), QDate(2026, 3, 1));
    ASSERT_TRUE(ranged.has_value());
    EXPECT_EQ(ranged->filter.from(), calendarDayOfDate(QDate(2026, 3, 1)));
    EXPECT_EQ(ranged->filter.to(), calendarDayOfDate(QDate(2026, 3, 9)));
    // A default QDate is invalid and stands for an open end.
    state.setRange(QDate(2026, 3, 1), QDate());
    EXPECT_TRUE(state.rangeLabel().startsWith("с ")) << state.rangeLabel().toStdString();
    EXPECT_TRUE(state.rangeLabel().endsWith(" по …")) << state.rangeLabel().toStdString();
    const std::optional<HistoryLoad> cleared = state.clearFilter();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(cleared->filter.isEmpty());
}

}  // namespace
}  // namespace norvane
