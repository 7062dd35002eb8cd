/*
 * Checks the fixed wordings for status codes, device columns and quick entry kinds, using tables
 * of input and expected text. The two label functions are expected to return an unknown input
 * unchanged, while the lookup of a kind gives an empty result.
 */
#include "domain/vocabulary.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Matching is exact: a different case or a leading space makes a code unknown, and it comes back
// as it was.
TEST(VocabularyTest, StatusLabelsAndUnknownCodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"unknown", "состояние не определено"},
        {"serviceable", "исправно"},
        {"limited", "работоспособно с ограничениями"},
        {"faulty", "неисправно"},
        {"under_repair", "в ремонте"},
        {"decommissioned", "decommissioned"},  // a code a newer server may send
        {"FAULTY", "FAULTY"},
        {" faulty", " faulty"},
    };
    for (const auto& [code, label] : cases) EXPECT_EQ(technicalStatusLabel(code), label) << code;
    EXPECT_TRUE(isTechnicalStatus("under_repair"));
    EXPECT_FALSE(isTechnicalStatus("Faulty"));
}

// The three date parts and the estimate flag share one label, so a change to any of them reads as
// a change of the same thing.
TEST(VocabularyTest, FieldLabelsNameTheManufacturingDateOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"display_name", "название"},
        {"device_type_id", "тип"},
        {"current_location_id", "место"},
        {"technical_status", "техсостояние"},
        {"manufactured_year", "дата изготовления"},
        {"manufactured_month", "дата изготовления"},
        {"manufactured_day", "дата изготовления"},
        {"manufactured_date_is_estimated", "дата изготовления"},
        {"notes", "заметки"},
        {"individual_restrictions", "ограничения"},
        {"archived_at", "archived_at"},
        {"Notes", "Notes"},
    };
    for (const auto& [column, label] : cases) EXPECT_EQ(deviceFieldLabel(column), label) << column;
}

TEST(VocabularyTest, QuickEntryKinds) {
    // The first kind is fixed to note, so reordering the list fails here.
    ASSERT_EQ(quickEntryKinds.front(), QuickEntryKind::note);
    const std::tuple<QuickEntryKind, const char*, const char*> cases[] = {
        {QuickEntryKind::note, "note", "Запись"},
        {QuickEntryKind::fault, "fault", "Неисправность"},
        {QuickEntryKind::repair, "repair", "Ремонт"},
        {QuickEntryKind::test, "test", "Проверка"},
    };
    // Checks both directions, so that each kind survives the way to its event type and back.
    for (const auto& [kind, eventType, title] : cases) {
        EXPECT_EQ(quickEntryEventType(kind), eventType);
        EXPECT_EQ(quickEntryTitle(kind), title);
        EXPECT_EQ(quickEntryKindOf(eventType), kind);
    }
    // An event type that is not a quick entry gives no kind, and neither does a known one in
    // different case.
    EXPECT_FALSE(quickEntryKindOf("status_change").has_value());
    EXPECT_FALSE(quickEntryKindOf("Note").has_value());
}

}  // namespace
}  // namespace norvane
