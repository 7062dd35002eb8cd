/*
 * Pins down the Russian wording a sync conflict is shown with: titles, messages, field labels,
 * values and device names. Most tests run a table of cases through one ConflictText, built either
 * from fixed name tables or, in the last test, from a real database. Operation texts start from a
 * SyncOutboxData row that ConflictCase::parse turns into a case, while value texts take a
 * ConflictField and a JSON object directly. The recurring rule is that malformed or missing data
 * still gives a readable fallback, such as a dash or a generic noun, and no case expects an error.
 */
#include "ui/sync/conflict_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "domain/register.h"
#include "support/database_fixture.h"

namespace norvane {
namespace {

// The first two ids have names in texts(). The third is left out of it on purpose, so that looking
// it up reaches the "неизвестная карточка" fallback.
const std::string devicePsu = "11111111-1111-4111-8111-111111111111";
const std::string deviceRack = "22222222-2222-4222-8222-222222222222";
const std::string missingDevice = "33333333-3333-4333-8333-333333333333";

// Holds one location and one type, so "loc-9" and "type-9" in the value cases count as ids that
// are no longer known here.
ConflictText texts() {
    ConflictNames names;
    names.devices = {{devicePsu, "Блок питания"}, {deviceRack, "Стойка 3"}};
    names.locations = {{"loc-1", "Склад"}};
    names.types = {{"type-1", "Модуль"}};
    return ConflictText(std::move(names));
}

// Goes through the real parser, so the tests also cover how payload and response are read from a
// stored row. The payload may be any text, even invalid JSON. The default response is an empty
// object, which means no code, no message and no disputed fields.
ConflictCase caseOf(const std::string& kind, const std::string& payload, const std::string& response = "{}") {
    SyncOutboxData row;
    row.id = "row-1";
    row.operationId = "op-1";
    row.kind = kind;
    row.payload = payload;
    row.status = "conflict";
    row.response = response;
    return ConflictCase::parse(row);
}

// With no columns given, the field reads the single column of its own name. An empty column list
// therefore can't be made through this helper, and the "no column" case builds its ConflictField
// directly.
ConflictField fieldOf(const std::string& name, std::vector<std::string> columns = {}) {
    if (columns.empty()) columns.push_back(name);
    return ConflictField{.field = name, .columns = std::move(columns)};
}

// Two fallbacks must stay distinct here: an id that is absent or not a string gives "карточка",
// while a well-formed id without a known name gives "неизвестная карточка". A project title has no
// id lookup at all and takes its text from the payload.
TEST(ConflictTextTest, TitlesNameTheOperationAndItsDevices) {
    struct Case {
        const char* kind;
        std::string payload;
        const char* title;
    };
    // A bare JSON member without braces, so that each case can wrap it into an object: "{" + psu +
    // "}" becomes a payload with only device_id.
    const std::string psu = R"("device_id":")" + devicePsu + R"(")";
    // For update_project the label wins over the name: "Р-1" with "Ремонт" gives "Р-1", a null
    // label falls through to "Ремонт", and with neither the title shows "?". A numeric label is
    // printed, so 12 gives "12", whereas a numeric device_id is refused. A kind without wording of
    // its own is shown as it is, followed by the device.
    const Case cases[] = {
        {"install",
         R"({"child_device_id":")" + devicePsu + R"(","parent_device_id":")" + deviceRack + R"("})",
         "Установка «Блок питания» в «Стойка 3»"},
        {"install", R"({"child_device_id":")" + devicePsu + R"(","parent_device_id":7})",
         "Установка «Блок питания» в «карточка»"},
        {"remove", R"({"child_device_id":")" + missingDevice + R"("})", "Снятие «неизвестная карточка»"},
        {"replace",
         R"({"old_child_device_id":")" + devicePsu + R"(","new_child_device_id":")" + deviceRack + R"("})",
         "Замена «Блок питания» на «Стойка 3»"},
        {"update_device", "{" + psu + "}", "Правка карточки «Блок питания»"},
        {"device_event", "{" + psu + "}", "Запись в карточке «Блок питания»"},
        {"correct_event", "{" + psu + "}", "Исправление записи в «Блок питания»"},
        {"create_device", "{" + psu + "}", "Новая карточка «Блок питания»"},
        {"archive_device", "{" + psu + "}", "Архивация «Блок питания»"},
        {"restore_device", "{" + psu + "}", "Возврат из архива «Блок питания»"},
        {"change_code", "{" + psu + "}", "Смена кода «Блок питания»"},
        {"add_identifier", "{" + psu + "}", "Добавление кода «Блок питания»"},
        {"retire_identifier", "{" + psu + "}", "Вывод кода «Блок питания»"},
        {"assign_to_project", "{" + psu + "}", "Назначение «Блок питания» проекту"},
        {"unassign_from_project", "{" + psu + "}", "Снятие назначения проекту «Блок питания»"},
        {"create_project", R"({"name":"Ремонт"})", "Новый проект «Ремонт»"},
        {"create_project", R"({"name":null})", "Новый проект «?»"},
        {"update_project", R"({"label":"Р-1","name":"Ремонт"})", "Правка проекта «Р-1»"},
        {"update_project", R"({"label":null,"name":"Ремонт"})", "Правка проекта «Ремонт»"},
        {"update_project", R"({"project_id":"p"})", "Правка проекта «?»"},
        {"update_project", R"({"label":12})", "Правка проекта «12»"},
        {"attachment", "{" + psu + "}", "attachment: «Блок питания»"},
        {"future_kind", "{}", "future_kind: «карточка»"},
        // A payload that is not even JSON still gets a title.
        {"update_device", "not json", "Правка карточки «карточка»"},
        {"update_device", R"({"device_id":42})", "Правка карточки «карточка»"},
    };
    const ConflictText text = texts();
    for (const Case& c : cases) {
        // The same kind occurs in several cases, so the failure text prints the payload too.
        EXPECT_EQ(text.title(caseOf(c.kind, c.payload)).toStdString(), c.title) << c.kind << " " << c.payload;
    }
}

// The wording depends on the kind and on the disputed fields listed in the response. Operations
// that aren't edits of fields show the server's message, or a fixed sentence when there is none.
TEST(ConflictTextTest, MessagesListTheDisputedFieldsOrTakeTheServers) {
    struct Case {
        const char* name;
        const char* kind;
        const char* payload;
        const char* response;
        const char* message;
    };
    // In the first case the details list display_name and then notes, and the sentence reads
    // "название, заметки": same order, labels in lower case. The entry status case has its own
    // sentence, because the entry is kept whatever is decided about the status.
    const Case cases[] = {
        {"card fields in the case's order, lower case", "update_device",
         R"({"device_id":"d","changes":{"display_name":{"old":"А","new":"Б"},"notes":{"old":null,"new":"В"}}})",
         R"({"code":"fields_changed","details":{"fields":[{"field":"display_name","server":"Г"},)"
         R"({"field":"notes","server":"Д"}]}})",
         "С другого устройства уже изменено: название, заметки. Применить вашу правку автоматически нельзя."},
        {"entry status", "device_event",
         R"({"device_id":"d","status_change":{"old":"unknown","new":"faulty"}})",
         R"({"code":"fields_changed","details":{"fields":[{"field":"technical_status","server":"limited"}]}})",
         "Техническое состояние карточки уже изменено с другого устройства. Запись сохранится в любом "
         "случае."},
        {"correction", "correct_event", R"({"fields":{"description":"Моё"}})",
         R"({"code":"event_changed","details":{"fields":[{"field":"description","server":"С"},)"
         R"({"field":"occurred","server":null}]}})",
         "Эту запись уже исправили с другого устройства: текст записи, дата факта."},
        {"other, the server's message", "install", R"({"child_device_id":"c"})",
         R"({"code":"slot_taken","message":"Место занято"})", "Место занято"},
        {"other without a message", "install", "{}", "{}", "Операция спорит с чужим действием"},
    };
    const ConflictText text = texts();
    for (const Case& c : cases) {
        EXPECT_EQ(text.message(caseOf(c.kind, c.payload, c.response)).toStdString(), c.message) << c.name;
    }
}

// The first two names are groups or entry fields with labels of their own,
// "individual_restrictions" is an ordinary card column, and a name nobody knows comes back
// unchanged, so a new server field remains visible.
TEST(ConflictTextTest, FieldLabelsFallBackToTheCardsLabels) {
    EXPECT_EQ(ConflictText::fieldLabel("manufactured"), "Дата изготовления");
    EXPECT_EQ(ConflictText::fieldLabel("occurred"), "Дата факта");
    EXPECT_EQ(ConflictText::fieldLabel("individual_restrictions"), "Ограничения");
    EXPECT_EQ(ConflictText::fieldLabel("no_such_column"), "no_such_column");
}

// The JSON comes from the server, so types and ranges can't be assumed. Where a value is
// meaningfully absent the text says so in words ("неизвестна", "не указано"), and where it can't
// be interpreted the text is a dash.
TEST(ConflictTextTest, ValuesAreReadableWhateverTheServerSent) {
    struct Case {
        const char* name;
        ConflictField field;
        const char* values;
        const char* shown;
    };
    // The manufactured date is one field spread over several columns, so every date case passes
    // the whole list and value() combines what it finds there.
    const std::vector<std::string> date(manufacturedDateColumns.begin(), manufacturedDateColumns.end());
    // Numbers are accepted by value and not by spelling: 2015.0 counts as the year 2015, but 7.5
    // is no month. Out-of-range input such as 1e300 or a thirty-digit integer has to be rejected
    // before it is narrowed to an int. A missing or null year means an unknown date only while no
    // month is set; a month of 5 without a year is contradictory and gives a dash. The estimated
    // flag counts only as a JSON true, so the string "true" adds nothing.
    const Case cases[] = {
        {"month and year, estimated", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_month":7,"manufactured_date_is_estimated":true})",
         "июля 2015 (оценочно)"},
        {"a whole day", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_month":7,"manufactured_day":3})", "03.07.2015"},
        {"a whole number written with a point", fieldOf("manufactured", date),
         R"({"manufactured_year":2015.0})", "2015"},
        {"no year", fieldOf("manufactured", date), R"({"manufactured_year":null})", "неизвестна"},
        {"estimated flag other than true", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_date_is_estimated":"true"})", "2015"},
        {"month 13", fieldOf("manufactured", date), R"({"manufactured_year":2015,"manufactured_month":13})",
         "—"},
        {"month 0", fieldOf("manufactured", date), R"({"manufactured_year":2015,"manufactured_month":0})",
         "—"},
        {"day 0", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_month":7,"manufactured_day":0})", "—"},
        {"31 February", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_month":2,"manufactured_day":31})", "—"},
        {"a year of 1e300", fieldOf("manufactured", date), R"({"manufactured_year":1e300})", "—"},
        {"a month of -1e300", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_month":-1e300})", "—"},
        {"a fractional month", fieldOf("manufactured", date),
         R"({"manufactured_year":2015,"manufactured_month":7.5})", "—"},
        {"an integer beyond 64 bits", fieldOf("manufactured", date),
         R"({"manufactured_year":123456789012345678901234567890})", "—"},
        {"a year outside the card's range", fieldOf("manufactured", date), R"({"manufactured_year":1850})",
         "—"},
        {"a year as text", fieldOf("manufactured", date), R"({"manufactured_year":"2015"})", "—"},
        {"a month without a year", fieldOf("manufactured", date), R"({"manufactured_month":5})", "—"},
        {"status", fieldOf("technical_status"), R"({"technical_status":"faulty"})", "неисправно"},
        {"status not a text", fieldOf("technical_status"), R"({"technical_status":3})", "—"},
        {"known location", fieldOf("current_location_id"), R"({"current_location_id":"loc-1"})", "Склад"},
        {"location no longer here", fieldOf("current_location_id"), R"({"current_location_id":"loc-9"})",
         "неизвестное место"},
        {"no location", fieldOf("current_location_id"), R"({"current_location_id":null})", "не указано"},
        {"known type", fieldOf("device_type_id"), R"({"device_type_id":"type-1"})", "Модуль"},
        {"type no longer here", fieldOf("device_type_id"), R"({"device_type_id":"type-9"})",
         "неизвестный тип"},
        {"no type", fieldOf("device_type_id"), R"({"device_type_id":null})", "не указан"},
        {"occurred to the day", fieldOf("occurred"),
         R"({"occurred":{"occurred_at":"2024-05-01T00:00:00Z","precision":"day"}})", "01.05.2024"},
        {"occurred estimated month", fieldOf("occurred"),
         R"({"occurred":{"occurred_at":"2024-05-01T00:00:00Z","precision":"month","estimated":true}})",
         "мая 2024 (оценочно)"},
        {"occurred unknown precision", fieldOf("occurred"),
         R"({"occurred":{"occurred_at":"2024-05-01T00:00:00Z","precision":"unknown"}})", "неизвестна"},
        {"occurred without precision", fieldOf("occurred"), R"({"occurred":{"occurred_at":"2024-05-01"}})",
         "неизвестна"},
        {"occurred without an instant", fieldOf("occurred"), R"({"occurred":{"precision":"day"}})",
         "неизвестна"},
        {"occurred unparseable", fieldOf("occurred"),
         R"({"occurred":{"occurred_at":"2024-13-45","precision":"day"}})", "—"},
        {"occurred not an object", fieldOf("occurred"), R"({"occurred":"2024-05-01"})", "—"},
        {"text trimmed", fieldOf("notes"), R"({"notes":"  Треск  "})", "Треск"},
        {"blank text", fieldOf("notes"), R"({"notes":"   "})", "—"},
        {"null", fieldOf("notes"), R"({"notes":null})", "—"},
        {"missing", fieldOf("notes"), R"({})", "—"},
        {"zero is a value", fieldOf("slot"), R"({"slot":0})", "0"},
        {"a huge number as it stands", fieldOf("slot"), R"({"slot":1e300})", "1e+300"},
        {"a boolean", fieldOf("flag"), R"({"flag":false})", "false"},
        {"no column", ConflictField{.field = "odd"}, R"({"odd":"x"})", "—"},
    };
    const ConflictText text = texts();
    for (const Case& c : cases) {
        // The parse result is dereferenced without a check, so each values string in the table has
        // to be valid JSON.
        EXPECT_EQ(text.value(c.field, *parseJson(c.values)).toStdString(), c.shown) << c.name;
    }
}

// No id at all and an id without a name are different situations for the reader, hence the two
// separate texts.
TEST(ConflictTextTest, DeviceNames) {
    const ConflictText text = texts();
    EXPECT_EQ(text.deviceName(std::nullopt), "карточка");
    EXPECT_EQ(text.deviceName(missingDevice), "неизвестная карточка");
    EXPECT_EQ(text.deviceName(devicePsu), "Блок питания");
}

// A conflict may concern a device archived since the operation was queued, so load() has to read
// archived devices as well, or their cards would be titled as unknown.
TEST(ConflictTextTest, LoadReadsEveryLocationTypeAndDeviceArchivedOnesIncluded) {
    test::DatabaseFixture fixture;
    Operations ops(fixture.db());
    const Device kept = ops.createDevice("Стойка", "С-1", std::nullopt, std::nullopt, ManufacturedDate());
    const Device archived =
        ops.createDevice("Старый блок", "С-2", std::nullopt, std::nullopt, ManufacturedDate());
    ops.archiveDevice(archived.id);
    // Locations and types are written with plain SQL; load() only needs the rows to exist with an
    // id and a name.
    fixture.db().execute("INSERT INTO locations (id, name) VALUES ('l', 'Цех')");
    fixture.db().execute("INSERT INTO device_types (id, name) VALUES ('t', 'Плата')");
    const Register reg(fixture.db());
    const ConflictText text = ConflictText::load(reg);
    // The names are compared with those of the returned devices, so the check doesn't depend on
    // the literals passed to createDevice.
    EXPECT_EQ(text.deviceName(kept.id), QString::fromStdString(kept.displayName));
    EXPECT_EQ(text.deviceName(archived.id), QString::fromStdString(archived.displayName));
    EXPECT_EQ(text.value(fieldOf("current_location_id"), Json{{"current_location_id", "l"}}), "Цех");
    EXPECT_EQ(text.value(fieldOf("device_type_id"), Json{{"device_type_id", "t"}}), "Плата");
}

}  // namespace
}  // namespace norvane
