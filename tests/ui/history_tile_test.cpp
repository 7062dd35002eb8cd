// The texts of a history tile: the kind is shown once, and a correction line carries a separator only
// before a part that is there.
#include <gtest/gtest.h>

#include <functional>

#include "data/actor_setting.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"
#include "ui/card/device_card_sections.h"
#include "ui/shell/dates.h"

namespace norvane {
namespace {

// Each test has a database of its own with one device in it. Entries are written through
// Operations or straight into the table and then read back through the register's history, so the
// checked texts come from what was stored and not from the object that a write returned.
class HistoryTileTest : public ::testing::Test {
  protected:
    AppDatabase& db() { return fixture.db(); }
    Operations ops() { return Operations(db()); }
    // A stored entry of the old register with a title of its own.
    DeviceEvent imported(const std::string& type, const std::optional<std::string>& title) {
        // The insert goes past Operations, so a case can store whatever type code and title it
        // likes, such as "calibration" or two spaces.
        auto row = DeviceEventsCompanion::insert(newUuid(), pump.id, type, makeUtcInstant(2024, 5, 1));
        row.title = title;
        row.description = std::string("из журнала");
        row.occurredAt = makeUtcInstant(2024, 4, 30);
        row.occurredDatePrecision = std::string("day");
        row.status = std::string("confirmed");
        row.sourceKind = std::string("import");
        return db().deviceEvents().insertReturning(row);
    }
    HistoryTileTexts textsOf(const std::string& eventId) {
        // The search is by id because entries of earlier cases stay in the same history.
        for (const HistoryEntry& entry : Register(db()).history().deviceHistory(pump, {Relation::own})) {
            if (entry.event.id == eventId) return historyTileTexts(entry);
        }
        // ASSERT macros need a function that returns void, so an id that is not found is reported
        // this way and the caller gets empty texts.
        ADD_FAILURE() << "no entry " << eventId;
        return {};
    }

    test::DatabaseFixture fixture;
    // Declared after fixture, because members are initialised in order of declaration and ops()
    // needs the database.
    Device pump = ops().createDevice("Насос", "70.1", std::nullopt, std::nullopt, ManufacturedDate());
};

TEST_F(HistoryTileTest, TheKindIsShownOnceAndATitleOfItsOwnBelowIt) {
    // A title that repeats the kind's label, or holds nothing but spaces, must come out as
    // nullopt, since the type already shows the kind. For a code without a label the code itself
    // becomes the type, and a title equal to it is dropped in the same way.
    const struct {
        const char* name;
        std::function<DeviceEvent()> make;
        QString type;
        std::optional<QString> title;
        std::optional<QString> description;
    } cases[] = {
        {"a quick entry records its kind as its title",
         [&] {
             return ops().addEntry(pump.id, newUuid(), false, QuickEntryKind::repair, std::nullopt,
                                   "контактор");
         },
         "Ремонт", std::nullopt, "контактор"},
        {"a title of its own", [&] { return imported("test", "Осмотр после грозы"); }, "Проверка",
         "Осмотр после грозы", "из журнала"},
        {"the kind's label with spaces around it", [&] { return imported("fault", " Неисправность "); },
         "Неисправность", std::nullopt, "из журнала"},
        {"a blank title", [&] { return imported("note", "  "); }, "Запись", std::nullopt, "из журнала"},
        {"no title", [&] { return imported("note", std::nullopt); }, "Запись", std::nullopt, "из журнала"},
        {"a code outside the labels", [&] { return imported("calibration", "calibration"); }, "calibration",
         std::nullopt, "из журнала"},
    };
    for (const auto& c : cases) {
        const HistoryTileTexts texts = textsOf(c.make().id);
        EXPECT_EQ(texts.type, c.type) << c.name;
        EXPECT_EQ(texts.title, c.title) << c.name;
        EXPECT_EQ(texts.description, c.description) << c.name;
    }
}

TEST_F(HistoryTileTest, ACorrectionLineHasNoDanglingSeparators) {
    const DeviceEvent fault =
        ops().addEntry(pump.id, newUuid(), false, QuickEntryKind::fault, std::nullopt, "не включается");
    // The name is set for the first correction and blanked before the second, so one line has to
    // end in ", Петров П." and the next right after its time.
    ActorSetting(db()).write("Петров П.");
    ops().correctEvent(newUuid(), fault.id, std::nullopt, std::string("не включается при нагреве"), "");
    ActorSetting(db()).write("");
    ops().correctEvent(newUuid(), fault.id, EventDate::day(2024, 3, 12), std::nullopt, "");
    // A correction from elsewhere whose details cannot be read changes nothing it could name.
    auto unreadable =
        DeviceEventsCompanion::insert(newUuid(), pump.id, "correction", systemNow() + std::chrono::hours(1));
    // Recorded an hour ahead, this row sorts after the two corrections above and becomes at(2).
    unreadable.correctionOfEventId = fault.id;
    unreadable.detailsJson = std::string("не JSON");
    unreadable.status = std::string("confirmed");
    db().deviceEvents().insert(unreadable);

    const HistoryTileTexts texts = textsOf(fault.id);
    EXPECT_EQ(texts.correctionsTitle, "исправлено: 3");
    const std::vector<DeviceEvent> corrections = ops().correctionsOf(fault.id);
    // A wrong count has to stop the test here, as at(n) indexes the vector unchecked.
    ASSERT_EQ(corrections.size(), 3u);
    const auto at = [&](std::size_t n) {
        return formatDate(corrections[n].recordedAt, DatePrecision::exact);
    };
    // fault still holds the values returned when the entry was made, so its occurredAt is the date
    // from before the corrections.
    EXPECT_EQ(texts.correctionLines,
              (std::vector<QString>{
                  "Было записано: «не включается», " + formatDate(fault.occurredAt, DatePrecision::exact),
                  "Исправлено (текст) " + at(0) + ", Петров П.",
                  "Исправлено (дата) " + at(1),
                  "Исправлено " + at(2),
              }));
    // The corrections add up: the first gave a text and no date, the second a date and no text,
    // and neither undoes the other.
    EXPECT_EQ(texts.description, "не включается при нагреве");
    EXPECT_EQ(texts.date, "12.03.2024");
}

}  // namespace
}  // namespace norvane
