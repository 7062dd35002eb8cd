/*
 * Drives NewDeviceState directly, with no widget built. Each test creates a state with a starting
 * code, blank or as handed over by the search, and changes it through the setters. It then checks
 * the decisions: submit() gives a request or nothing, and back() answers go, ask or stay. A
 * successful submit() leaves the state saving, and the caller has to end that with refused() or
 * saved().
 */
#include "ui/card/new_device_state.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(NewDeviceState, IsDirtyOnceAnythingDiffersFromWhatTheSearchHandedOver) {
    struct Case {
        const char* what;
        std::function<void(NewDeviceState&)> change;
        bool dirty;
    };
    // Dirtiness compares values and does not record setter calls: "12.0239" typed over "12.0239"
    // stays clean, while "12.024" does not. The last row has no date, only an error text, and
    // still counts as typed input.
    const Case cases[] = {
        {"nothing", [](NewDeviceState&) {}, false},
        {"the same code typed again", [](NewDeviceState& s) { s.setCode("12.0239"); }, false},
        {"the code", [](NewDeviceState& s) { s.setCode("12.024"); }, true},
        {"a name", [](NewDeviceState& s) { s.setName("Плата"); }, true},
        {"a type", [](NewDeviceState& s) { s.setType("type-1"); }, true},
        {"a location", [](NewDeviceState& s) { s.setLocation("loc-1"); }, true},
        {"a year", [](NewDeviceState& s) { s.setManufactured(ManufacturedDate(2020, {}, {}), {}); }, true},
        {"a date being typed", [](NewDeviceState& s) { s.setManufactured({}, QString("Неверный месяц")); },
         true},
    };
    for (const Case& c : cases) {
        NewDeviceState state(QStringLiteral("12.0239"));
        c.change(state);
        EXPECT_EQ(state.isDirty(), c.dirty) << c.what;
        EXPECT_EQ(state.back(), c.dirty ? NewDeviceState::Back::ask : NewDeviceState::Back::go) << c.what;
    }
}

TEST(NewDeviceState, ASaveRunsOnceAndKeepsThePageUntilItEnds) {
    NewDeviceState state(QString{});
    state.setCode("12.0239");
    state.setName("Плата сопряжения");
    state.setType("type-1");
    state.setManufactured(ManufacturedDate(2021, 3, {}), {});
    std::optional<NewDeviceRequest> request = state.submit();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->code, "12.0239");
    EXPECT_EQ(request->name, "Плата сопряжения");
    EXPECT_EQ(request->typeId, std::optional<std::string>("type-1"));
    // A field nobody set travels as nullopt, not as an empty id.
    EXPECT_EQ(request->locationId, std::nullopt);
    EXPECT_EQ(request->manufactured, ManufacturedDate(2021, 3, {}));
    // A second press while the first save runs writes nothing, and neither back nor a match leaves.
    EXPECT_FALSE(state.submit());
    EXPECT_EQ(state.back(), NewDeviceState::Back::stay);
    EXPECT_FALSE(state.canChooseMatch());

    state.refused(QStringLiteral("Код уже занят"));
    EXPECT_EQ(state.error(), std::optional<QString>("Код уже занят"));
    // The refusal ends the save but keeps the typed fields, so back moves from stay to ask.
    EXPECT_EQ(state.back(), NewDeviceState::Back::ask);
    // Typing again clears the refusal, and the save can be tried again.
    state.setCode("12.0240");
    EXPECT_FALSE(state.error());
    EXPECT_TRUE(state.submit());
    state.saved();
    EXPECT_FALSE(state.saving());
}

TEST(NewDeviceState, AWrongDateStopsTheSaveWithItsOwnText) {
    NewDeviceState state(QStringLiteral("12.0239"));
    state.setManufactured({}, QStringLiteral("Месяц — от 1 до 12"));
    EXPECT_FALSE(state.submit());
    EXPECT_EQ(state.error(), std::optional<QString>("Месяц — от 1 до 12"));
    // The wrong date is caught before a save begins, so the page is not held.
    EXPECT_FALSE(state.saving());
    // An unfinished date without an error of its own still refuses, with the general text.
    state.setManufactured({}, {});
    EXPECT_FALSE(state.submit());
    EXPECT_EQ(state.error(), std::optional<QString>("Проверьте дату изготовления"));
}

TEST(NewDeviceState, ABlankCodeLooksNothingUpAndForgetsTheMatches) {
    NewDeviceState state(QString{});
    EXPECT_EQ(state.setCode("10.0007"), std::optional<std::string>("10.0007"));
    state.applyMatches({Device{}});
    EXPECT_EQ(state.matches().size(), 1u);
    // Three spaces count as blank: there is no text to look up, and matches of the earlier code
    // must not linger.
    EXPECT_EQ(state.setCode("   "), std::nullopt);
    EXPECT_TRUE(state.matches().empty());
}

TEST(NewDeviceState, ChosenLeavingLetsTheNextBackGo) {
    NewDeviceState state(QString{});
    state.setName("Плата");
    EXPECT_EQ(state.back(), NewDeviceState::Back::ask);
    // The name still differs from the start here; only leave() turns the answer from ask to go.
    state.leave();
    EXPECT_EQ(state.back(), NewDeviceState::Back::go);
}

}  // namespace
}  // namespace norvane
