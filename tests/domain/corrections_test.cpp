// Corrections of journal entries and the entries with their corrections applied.
#include "data/identifiers.h"
#include "domain/effective_event.h"
#include "operations_fixture.h"

namespace norvane {
namespace {

using std::nullopt;
using test::kAt;
using test::refusalOf;

// The fixture's clock reads 09:30:15.123456. The stored row is expected to hold only whole
// seconds, while the queued payload keeps the microseconds, so the two are compared with different
// values.
const Instant kRecorded = makeUtcInstant(2024, 5, 17, 9, 30, 15);  // kAt in whole seconds

class CorrectionTest : public test::OperationsTest {
  protected:
    // Initialised while the fixture object is constructed, after the base class and before any
    // SetUp, so addDevice has to work by then. A fresh fixture object per test means a fresh pump
    // too.
    Device pump = addDevice("Насос");

    // Puts the entry in through addEvent and not through the operations under test, so it queues
    // nothing: the first test finds exactly one outbox row after an entry and its correction.
    // Without a text the description stays null, which is a different old value from an empty
    // string.
    DeviceEvent entry(const std::string& type, const EventDate& date,
                      std::optional<std::string> text = nullopt) {
        return addEvent(pump.id, type, date, [&](DeviceEventsCompanion& row) { row.description = text; });
    }
};

// Follows one correction through everything it writes: the returned row, the outbox payload and
// the audit record. The entry has no text, so the old description must come out as a JSON null.
TEST_F(CorrectionTest, TextOfAnEntryWithoutDescription) {
    setActor("Петров");
    const DeviceEvent note = entry("note", EventDate::exact(makeUtcInstant(2024, 5, 10, 8)));
    const std::string correctionId = newUuid();
    // Text and reason are padded on purpose: the checks below expect both trimmed, in the row as
    // well as in the JSON. The nullopt stands for "leave the date alone".
    const DeviceEvent correction =
        ops.correctEvent(correctionId, note.id, nullopt, "  Замена фильтра\n", " опечатка ");

    EXPECT_EQ(correction.id, correctionId);
    EXPECT_EQ(correction.deviceId, pump.id);
    EXPECT_EQ(correction.eventType, "correction");
    EXPECT_EQ(correction.title, "Исправление записи");
    EXPECT_EQ(correction.description, "Замена фильтра");
    EXPECT_EQ(correction.correctionOfEventId, note.id);
    // Without a new date the correction carries the date the entry already has.
    EXPECT_EQ(correction.occurredAt, makeUtcInstant(2024, 5, 10, 8));
    EXPECT_EQ(correction.occurredDatePrecision, "exact");
    EXPECT_EQ(correction.recordedAt, kRecorded);
    EXPECT_EQ(correction.status, "confirmed");
    EXPECT_EQ(correction.actorText, "Петров");
    // Compared as a string, so the order of the keys counts as well as their values. There is no
    // "occurred" under "fields" because no new date was given, even though the row itself carries
    // one.
    EXPECT_EQ(correction.detailsJson,
              R"({"corrects_event_type":"note","fields":{"description":{"old":null,"new":"Замена фильтра"}},)"
              R"("reason":"опечатка"})");
    EXPECT_EQ(ops.findEvent(note.id), note);  // the entry itself stays as it was

    // The ids are random on each run, so the expected JSON names them by placeholders that
    // test::filled replaces.
    const std::map<std::string, std::string> ids = {{"C", correctionId}, {"E", note.id}, {"D", pump.id}};
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "correct_event");
    // Unlike the row's recordedAt, recorded_at keeps the microseconds here, and the reason and the
    // actor travel along. The date is missing from the fields, since it was not changed.
    EXPECT_EQ(
        queued[0].payload,
        test::filled(R"({"correction_event_id":"$C","corrects_event_id":"$E","device_id":"$D",)"
                     R"("fields":{"description":{"old":null,"new":"Замена фильтра"}},"reason":"опечатка",)"
                     R"("recorded_at":"2024-05-17T09:30:15.123456Z","actor_text":"Петров"})",
                     ids));
    const auto audit = audits();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].entityKind, "device_events");
    EXPECT_EQ(audit[0].entityId, correctionId);
    EXPECT_EQ(audit[0].operation, "correction");
    // The audit record and the queued operation share one operation id, which is what ties them
    // together.
    EXPECT_EQ(audit[0].operationId, queued[0].operationId);
    // The audit describes the new row and not the difference: it holds the date carried over from
    // the entry, which the payload above leaves out.
    EXPECT_EQ(audit[0].newValues,
              test::filled(R"({"device_id":"$D","event_type":"correction","description":"Замена фильтра",)"
                           R"("occurred_at":"2024-05-10T08:00:00.000Z","occurred_date_precision":"exact",)"
                           R"("correction_of_event_id":"$E"})",
                           ids));
}

// Changes both values at once. The reason is only whitespace, so after trimming there is none:
// detailsJson then has no "reason" key at all, while the payload spells it out as null.
TEST_F(CorrectionTest, TextAndDateWithABlankReason) {
    const DeviceEvent fault = entry("fault", EventDate::day(2024, 5, 3), "Течь");
    const std::string correctionId = newUuid();
    // The quarter second in the new date shows where precision is dropped: the JSON keeps
    // 14:05:30.250, the row's occurredAt is cut to 14:05:30.
    const DeviceEvent correction = ops.correctEvent(
        correctionId, fault.id, EventDate::exact(makeUtcInstant(2024, 5, 2, 14, 5, 30, 250000), true),
        "Течь по сальнику", " \t ");

    // Both JSON texts embed this same object, so a difference between the row's details and the
    // payload would show. A date known to the day is written as midnight UTC of that day with its
    // precision beside it.
    const std::string fields =
        R"({"description":{"old":"Течь","new":"Течь по сальнику"},)"
        R"("occurred":{"old":{"occurred_at":"2024-05-03T00:00:00.000Z","precision":"day","estimated":false},)"
        R"("new":{"occurred_at":"2024-05-02T14:05:30.250Z","precision":"exact","estimated":true}}})";
    EXPECT_EQ(correction.detailsJson, R"({"corrects_event_type":"fault","fields":)" + fields + "}");
    EXPECT_EQ(correction.description, "Течь по сальнику");
    EXPECT_EQ(correction.occurredAt, makeUtcInstant(2024, 5, 2, 14, 5, 30));
    EXPECT_EQ(correction.occurredDatePrecision, "exact");
    EXPECT_TRUE(correction.occurredDateIsEstimated);
    // No actor was set in this test, so the row has none and the payload says null.
    EXPECT_FALSE(correction.actorText.has_value());
    EXPECT_EQ(
        outbox()[0].payload,
        test::filled(R"({"correction_event_id":"$C","corrects_event_id":"$E","device_id":"$D","fields":)" +
                         fields + R"(,"reason":null,"recorded_at":"$AT","actor_text":null})",
                     {{"C", correctionId}, {"E", fault.id}, {"D", pump.id}, {"AT", kAt}}));
}

// A new correction is compared with the entry as already corrected, not with the entry as first
// written. Comparing with the original would record values again that an earlier correction
// already gave.
TEST_F(CorrectionTest, OnlyWhatDiffersFromTheEffectiveStateIsRecorded) {
    const DeviceEvent repair = entry("repair", EventDate::day(2024, 5, 3), "Замена");
    // From here the effective state is "Замена подшипника" and April 2024, while the entry itself
    // still says "Замена" and 3 May.
    ops.correctEvent(newUuid(), repair.id, EventDate::month(2024, 4), "Замена подшипника", "");
    clock.advance(std::chrono::milliseconds(200));  // the same whole second: the order falls to rowid

    // The same text as before and a new date: only the date is recorded, with the corrected values as old.
    const DeviceEvent second =
        ops.correctEvent(newUuid(), repair.id, EventDate::month(2024, 4, true), "Замена подшипника", "");
    // The old date is April from the first correction, not 3 May from the entry. Old and new share
    // the instant and the precision; the estimated flag alone is enough to make the date a change.
    EXPECT_EQ(
        second.detailsJson,
        R"({"corrects_event_type":"repair","fields":{"occurred":{"old":{"occurred_at":"2024-04-01T00:00:00.000Z",)"
        R"("precision":"month","estimated":false},"new":{"occurred_at":"2024-04-01T00:00:00.000Z",)"
        R"("precision":"month","estimated":true}}}})");
    // The row leaves an unchanged text null and does not copy it, so a null description on a
    // correction means "text not touched".
    EXPECT_FALSE(second.description.has_value());

    // A text that only the corrections hold already is nothing new.
    EXPECT_EQ(refusalOf([&] { ops.correctEvent(newUuid(), repair.id, nullopt, " Замена подшипника ", ""); }),
              "Нечего исправлять: значения совпадают с прежними");
}

// Text and date are followed separately: the second correction changes only the text and must not
// undo the date that the first one gave.
TEST_F(CorrectionTest, TwoCorrectionsApplyTextAndDateIndependently) {
    const DeviceEvent fault = entry("fault", EventDate::day(2024, 5, 3), "Течь");
    const DeviceEvent first =
        ops.correctEvent(newUuid(), fault.id, EventDate::day(2024, 5, 1), "Течь масла", "");
    // 15.123456 plus 0.3 seconds is still second 15, so both corrections are stored with the same
    // recording time and the order checked below cannot come from it.
    clock.advance(std::chrono::milliseconds(300));
    const DeviceEvent second = ops.correctEvent(newUuid(), fault.id, nullopt, "Течь масла из картера", "");

    EXPECT_EQ(
        second.detailsJson,
        R"({"corrects_event_type":"fault","fields":{"description":{"old":"Течь масла","new":"Течь масла из картера"}}})");
    // Without a new date the second carries the date the first gave.
    EXPECT_EQ(second.occurredAt, makeUtcInstant(2024, 5, 1));
    EXPECT_EQ(second.occurredDatePrecision, "day");

    // The list comes oldest first, and effectiveEvent relies on that order, because a later
    // element overrides an earlier one. The rows read back also equal those that correctEvent
    // returned.
    const std::vector<DeviceEvent> corrections = ops.correctionsOf(fault.id);
    ASSERT_EQ(corrections.size(), 2u);
    EXPECT_EQ(corrections[0], first);
    EXPECT_EQ(corrections[1], second);
    // The text comes from the second correction and the date from the first, while event() still
    // gives the entry uncorrected.
    const EffectiveEvent effective = effectiveEvent(fault, corrections);
    EXPECT_EQ(effective.event(), fault);
    EXPECT_EQ(effective.description(), "Течь масла из картера");
    EXPECT_EQ(effective.date(), EventDate::day(2024, 5, 1));
    EXPECT_TRUE(effective.isCorrected());
    EXPECT_TRUE(effective.dateCorrected());
}

// Corrections do not form a chain: one that names another correction is attached to the entry
// underneath, so correctionsOf on the entry finds them all in one step.
TEST_F(CorrectionTest, TheIdOfACorrectionLeadsToTheEntryItCorrects) {
    const DeviceEvent note = entry("note", EventDate::day(2024, 5, 3), "Осмотр");
    const DeviceEvent first = ops.correctEvent(newUuid(), note.id, nullopt, "Осмотр узла", "");
    // Names the first correction, yet the new row must point at the note. The old text is "Осмотр
    // узла", the effective one, and not the note's own "Осмотр".
    const DeviceEvent second = ops.correctEvent(newUuid(), first.id, nullopt, "Осмотр узла А", "");
    EXPECT_EQ(second.correctionOfEventId, note.id);
    EXPECT_EQ(
        second.detailsJson,
        R"({"corrects_event_type":"note","fields":{"description":{"old":"Осмотр узла","new":"Осмотр узла А"}}})");

    // A correction whose entry is gone is corrected itself.
    const DeviceEvent orphan =
        addEvent(pump.id, "correction", EventDate::day(2024, 5, 4), [](DeviceEventsCompanion& row) {
            // No event has this id, so following the reference finds nothing, and the correction
            // itself has to serve as the entry.
            row.correctionOfEventId = std::string("gone");
            row.description = std::string("Старый текст");
        });
    const DeviceEvent third = ops.correctEvent(newUuid(), orphan.id, nullopt, "Новый текст", "");
    EXPECT_EQ(third.correctionOfEventId, orphan.id);
    EXPECT_EQ(
        third.detailsJson,
        R"({"corrects_event_type":"correction","fields":{"description":{"old":"Старый текст","new":"Новый текст"}}})");
}

// correctEvent is idempotent by the id the caller supplies: a repeat returns the stored correction
// and leaves the row counts as they were, whatever the other arguments say.
TEST_F(CorrectionTest, ARepeatWithTheSameIdWritesNothing) {
    const DeviceEvent note = entry("note", EventDate::day(2024, 5, 3), "Осмотр");
    const std::string correctionId = newUuid();
    const DeviceEvent first = ops.correctEvent(correctionId, note.id, nullopt, "Осмотр узла", "");
    const auto after = counts();

    clock.advance(std::chrono::minutes(2));
    // With the device archived a new correction would be refused. The repeat still succeeds, as it
    // does with a date in 2030 and another text, so the known id has to be recognised before those
    // checks.
    db.execute("UPDATE devices SET archived_at = 1700000000 WHERE id = ?", params(pump.id));
    EXPECT_EQ(ops.correctEvent(correctionId, note.id, EventDate::day(2030, 1, 1), "Другое", ""), first);
    // Also when the repeat named the correction, which leads to the same entry.
    const DeviceEvent other = addEvent(pump.id, "correction", EventDate(), [&](DeviceEventsCompanion& row) {
        row.correctionOfEventId = note.id;
    });
    const auto withOther = counts();
    EXPECT_EQ(ops.correctEvent(correctionId, other.id, nullopt, "Другое", ""), first);
    // The one additional event is the row that addEvent just inserted for this test; the repeated
    // calls added none.
    EXPECT_EQ(counts().events, after.events + 1);
    EXPECT_EQ(counts(), withOther);

    // An id that another event already has is not this correction and must not pass for it.
    const DeviceEvent unrelated = entry("note", EventDate::day(2024, 5, 4), "Другая запись");
    // Takes the device out of the archive again, so that the refusals below can only come from the
    // id.
    db.execute("UPDATE devices SET archived_at = NULL WHERE id = ?", params(pump.id));
    const auto before = counts();
    // Neither id belongs to a correction: one is the very entry being corrected, the other an
    // unrelated note.
    for (const std::string& takenId : {note.id, unrelated.id}) {
        EXPECT_EQ(refusalOf([&] { ops.correctEvent(takenId, note.id, nullopt, "Осмотр узла Б", ""); }),
                  "Запись с таким идентификатором не является этим исправлением");
    }
    // The id does belong to a correction here, but to one of another entry. A match therefore
    // needs both the id and the entry to agree; otherwise the caller would get back a correction
    // of the wrong entry.
    EXPECT_EQ(refusalOf([&] { ops.correctEvent(correctionId, unrelated.id, nullopt, "Осмотр узла Б", ""); }),
              "Запись с таким идентификатором не является этим исправлением");
    EXPECT_EQ(counts(), before);
}

// Lists the refusals with their exact messages and checks that a refused call leaves the counts
// unchanged. The order of the checks matters too: the first two cases name a missing entry but
// must be refused for their arguments.
TEST_F(CorrectionTest, Refusals) {
    const Device archived =
        addDevice("Котёл", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2024, 1, 1); });
    const DeviceEvent ofArchived = addEvent(archived.id, "note", EventDate::day(2024, 5, 3));
    // Installations and removals are the two types whose date cannot be corrected here; their text
    // can, as the end of the test shows.
    const DeviceEvent install = entry("install", EventDate::exact(makeUtcInstant(2024, 5, 3, 10)));
    const DeviceEvent remove = entry("remove", EventDate::exact(makeUtcInstant(2024, 5, 4, 10)));
    const DeviceEvent note = entry("note", EventDate::exact(makeUtcInstant(2024, 5, 10, 8)), "Осмотр");
    const auto before = counts();
    const std::string installText =
        "Дату установки и демонтажа здесь исправить нельзя: от неё зависит период работы в сборке. Текст "
        "записи "
        "исправить можно";
    // In date and text nullopt means "not given", which is not the same as an undated EventDate().
    // A forbidden date refuses the whole call even when a valid text comes with it, so nothing is
    // applied in part. Dates are compared after cutting to whole seconds: 08:00:00.999 against a
    // stored 08:00:00 is no change.
    struct Case {
        const char* name;
        std::string eventId;
        std::optional<EventDate> date;
        std::optional<std::string> text;
        std::string refusal;
    } cases[] = {
        {"blank text, tested before the entry is looked up", "nope", EventDate::day(2024, 5, 1), " \n ",
         "Текст исправления не может быть пустым"},
        {"neither text nor date", "nope", nullopt, nullopt,
         "Нечего исправлять: ни текст, ни дата не изменены"},
        {"missing entry", "nope", nullopt, "Текст", "Запись не найдена"},
        {"archived device", ofArchived.id, nullopt, "Текст",
         "«Котёл» в архиве: сначала верните карточку из архива"},
        {"date of an installation", install.id, EventDate::exact(makeUtcInstant(2024, 5, 3, 9)), nullopt,
         installText},
        {"date of a removal, with a text", remove.id, EventDate::day(2024, 5, 4), "Снят", installText},
        {"the same text", note.id, nullopt, "  Осмотр ", "Нечего исправлять: значения совпадают с прежними"},
        {"the same date to the whole second", note.id,
         EventDate::exact(makeUtcInstant(2024, 5, 10, 8, 0, 0, 999000)), nullopt,
         "Нечего исправлять: значения совпадают с прежними"},
        {"the same text and date", note.id, EventDate::exact(makeUtcInstant(2024, 5, 10, 8)), "Осмотр",
         "Нечего исправлять: значения совпадают с прежними"},
    };
    // A new id per call keeps the repeat path out of play. As refused calls write nothing, the
    // cases can share the entries created above.
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf([&] { ops.correctEvent(newUuid(), c.eventId, c.date, c.text, "причина"); }),
                  c.refusal)
            << c.name;
        EXPECT_EQ(counts(), before) << c.name;
    }
    // The text of an installation may be corrected.
    EXPECT_EQ(ops.correctEvent(newUuid(), install.id, nullopt, "Установлен в стойку", "").description,
              "Установлен в стойку");
}

// The limit is now plus 86400 seconds, inclusive, that is 2024-05-18T09:30:15.123456Z. It is
// tested to the microsecond, before the date is cut to whole seconds for storage. Dates of lower
// precision count from their start: 18 May is midnight and passes, 19 May at midnight is past the
// limit, and so is 1 January 2025.
TEST_F(CorrectionTest, ADateAtMostADayAhead) {
    const Instant at = clock.now();  // 2024-05-17T09:30:15.123456Z
    struct Case {
        const char* name;
        EventDate date;
        bool refused;
    } cases[] = {
        {"an hour ahead", EventDate::exact(at + std::chrono::hours(1)), false},
        {"exactly a day ahead", EventDate::exact(at + std::chrono::seconds(86400)), false},
        {"a microsecond more",
         EventDate::exact(at + std::chrono::seconds(86400) + std::chrono::microseconds(1)), true},
        {"two days ahead", EventDate::exact(at + std::chrono::hours(48)), true},
        {"tomorrow by day", EventDate::day(2024, 5, 18), false},
        {"the day after tomorrow", EventDate::day(2024, 5, 19), true},
        {"next year", EventDate::year(2025), true},
        {"undated", EventDate(), false},
    };
    // A new note per case, since accepted corrections are stored and would otherwise change the
    // state the next case is compared with.
    for (const auto& c : cases) {
        const DeviceEvent note = entry("note", EventDate::day(2024, 5, 3), "Осмотр");
        // An empty string is what refusalOf yields when the call goes through, so the accepted
        // cases are checked by the same line.
        EXPECT_EQ(refusalOf([&] { ops.correctEvent(newUuid(), note.id, c.date, nullopt, ""); }),
                  c.refused ? "Дата факта не может быть в будущем" : "")
            << c.name;
    }
}

// An EventDate() passed as the date is a real new value, "unknown", and takes the known date away.
// Passing nullopt would have kept 3 May.
TEST_F(CorrectionTest, AnEntryCanBeMadeUndated) {
    const DeviceEvent note = entry("note", EventDate::day(2024, 5, 3), "Осмотр");
    const DeviceEvent correction = ops.correctEvent(newUuid(), note.id, EventDate(), nullopt, "");
    // An undated value is written with a null instant and the precision "unknown", not by leaving
    // out "new", so a reader can tell it from an unchanged date.
    EXPECT_EQ(
        correction.detailsJson,
        R"({"corrects_event_type":"note","fields":{"occurred":{"old":{"occurred_at":"2024-05-03T00:00:00.000Z",)"
        R"("precision":"day","estimated":false},"new":{"occurred_at":null,"precision":"unknown","estimated":false}}}})");
    EXPECT_FALSE(correction.occurredAt.has_value());
    EXPECT_EQ(correction.occurredDatePrecision, "unknown");
    const EffectiveEvent effective = effectiveEvent(note, ops.correctionsOf(note.id));
    // The correction's missing date has to win over the entry's 3 May. Treating it as "no date
    // given" would bring the old date back.
    EXPECT_EQ(effective.date(), EventDate());
    EXPECT_TRUE(effective.dateCorrected());
}

// Builds a correction in memory without storing it. The date and description columns stay unset,
// so whatever the tests read from it can only come from detailsJson.
DeviceEvent correctionWith(std::optional<std::string> details) {
    DeviceEvent event;
    event.id = newUuid();
    event.eventType = "correction";
    event.detailsJson = std::move(details);
    return event;
}

// Details that cannot be read must give nothing() and not throw, so that one malformed row cannot
// stop an entry from being shown.
TEST(CorrectionFieldsTest, ParseNeverFails) {
    // An instant in the middle of the month: with precision "month" only year and month survive,
    // so the expected value is month(2023, 3).
    const std::string march =
        R"({"occurred_at":"2023-03-17T10:00:00Z","precision":"month","estimated":false})";
    // Parsing is all or nothing: a bad text discards a good date beside it. Days are taken in UTC,
    // so 01:00+03:00 on 17 March is 22:00 on the 16th and gives day 16. An estimated flag written
    // as the string "true" counts as false. With precision "unknown" the result is an undated
    // EventDate(), which is a value and differs from having no date.
    struct Case {
        const char* name;
        std::optional<std::string> details;
        CorrectionFields expected;
    } cases[] = {
        {"no details", nullopt, CorrectionFields::nothing()},
        {"not JSON", "{fields", CorrectionFields::nothing()},
        {"not an object", R"([{"fields":{}}])", CorrectionFields::nothing()},
        {"fields not an object", R"({"fields":"description"})", CorrectionFields::nothing()},
        {"text and month",
         R"({"fields":{"description":{"old":null,"new":"Новый"},"occurred":{"new":)" + march + "}}}",
         CorrectionFields("Новый", EventDate::month(2023, 3))},
        {"a number as new text spoils the date too",
         R"({"fields":{"description":{"new":5},"occurred":{"new":)" + march + "}}}",
         CorrectionFields::nothing()},
        {"null as new text", R"({"fields":{"description":{"old":"a","new":null}}})",
         CorrectionFields::nothing()},
        {"no new text", R"({"fields":{"description":{"old":"a"}}})", CorrectionFields::nothing()},
        {"description not an object", R"({"fields":{"description":"a"}})", CorrectionFields::nothing()},
        {"new date not an object", R"({"fields":{"occurred":{"new":"2023-03-17"}}})",
         CorrectionFields::nothing()},
        {"year",
         R"({"fields":{"occurred":{"new":{"occurred_at":"2023-07-01T00:00:00.000Z","precision":"year","estimated":true}}}})",
         CorrectionFields(nullopt, EventDate::year(2023, true))},
        {"day by its UTC date",
         R"({"fields":{"occurred":{"new":{"occurred_at":"2023-03-17T01:00:00+03:00","precision":"day"}}}})",
         CorrectionFields(nullopt, EventDate::day(2023, 3, 16))},
        {"exact, estimated only as boolean true",
         R"({"fields":{"occurred":{"new":{"occurred_at":"2023-03-17T10:00:00.250Z","precision":"exact","estimated":"true"}}}})",
         CorrectionFields(nullopt, EventDate::exact(makeUtcInstant(2023, 3, 17, 10, 0, 0, 250000)))},
        {"unknown ignores instant and flag",
         R"({"fields":{"occurred":{"new":{"occurred_at":"2023-03-17T10:00:00Z","precision":"unknown","estimated":true}}}})",
         CorrectionFields(nullopt, EventDate())},
        {"another precision",
         R"({"fields":{"occurred":{"new":{"occurred_at":"2023-03-17T10:00:00Z","precision":"week"}}}})",
         CorrectionFields::nothing()},
        {"no instant", R"({"fields":{"occurred":{"new":{"occurred_at":null,"precision":"day"}}}})",
         CorrectionFields::nothing()},
        {"unparsable instant",
         R"({"fields":{"occurred":{"new":{"occurred_at":"17.03.2023","precision":"day"}}}})",
         CorrectionFields::nothing()},
        {"a year the constructors refuse",
         R"({"fields":{"occurred":{"new":{"occurred_at":"1850-03-17T10:00:00Z","precision":"month"}}}})",
         CorrectionFields::nothing()},
    };
    // Both accessors are compared for each case, so a value that should have been dropped shows up
    // as well as one that is missing.
    for (const auto& c : cases) {
        const CorrectionFields parsed = CorrectionFields::parse(correctionWith(c.details));
        EXPECT_EQ(parsed.description(), c.expected.description()) << c.name;
        EXPECT_EQ(parsed.date(), c.expected.date()) << c.name;
    }
}

// Exercises effectiveEvent on events built in memory, so the order of the corrections is exactly
// the one the vector gives.
TEST(EffectiveEventTest, TheLastCorrectionCarryingAValueWins) {
    DeviceEvent entry;
    entry.id = "e";
    entry.eventType = "fault";
    entry.description = "Течь";
    entry.occurredAt = makeUtcInstant(2024, 5, 3);
    entry.occurredDatePrecision = "day";
    // The value is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    const auto text = [](const char* value) {
        return correctionWith(std::string(R"({"fields":{"description":{"new":")") + value + R"("}}})");
    };
    const DeviceEvent toMarch = correctionWith(
        R"({"fields":{"occurred":{"new":{"occurred_at":"2024-03-01T00:00:00.000Z","precision":"month","estimated":false}}}})");
    // Carries no readable values but is still a correction: it makes isCorrected true and changes
    // neither text nor date.
    const DeviceEvent unreadable = correctionWith("not json");
    const DeviceEvent textB = text("Течь масла");
    const DeviceEvent textC = text("Течь масла из картера");

    // "texts only" passes the longer text first and expects "Течь масла", the last in the vector.
    // In the last case the unreadable correction and the texts after toMarch carry no date, so
    // March 2024 stands.
    struct Case {
        const char* name;
        std::vector<DeviceEvent> corrections;
        std::optional<std::string> description;
        EventDate date;
        bool corrected, dateCorrected;
    } cases[] = {
        {"none", {}, "Течь", EventDate::day(2024, 5, 3), false, false},
        {"only unreadable", {unreadable}, "Течь", EventDate::day(2024, 5, 3), true, false},
        {"texts only", {textC, textB}, "Течь масла", EventDate::day(2024, 5, 3), true, false},
        {"date then texts",
         {toMarch, textB, unreadable, textC},
         "Течь масла из картера",
         EventDate::month(2024, 3),
         true,
         true},
    };
    for (const auto& c : cases) {
        const EffectiveEvent effective = effectiveEvent(entry, c.corrections);
        EXPECT_EQ(effective.event(), entry) << c.name;
        EXPECT_EQ(effective.description(), c.description) << c.name;
        EXPECT_EQ(effective.date(), c.date) << c.name;
        // The corrections come back complete and in the order given, including those that could
        // not be read.
        EXPECT_EQ(effective.corrections(), c.corrections) << c.name;
        EXPECT_EQ(effective.isCorrected(), c.corrected) << c.name;
        EXPECT_EQ(effective.dateCorrected(), c.dateCorrected) << c.name;
    }

    // A stored date of precision unknown, or one without an instant, is undated.
    entry.occurredDatePrecision = "unknown";
    // The entry still holds the instant of 3 May here; the precision alone makes it undated.
    EXPECT_EQ(effectiveEvent(entry, {}).date(), EventDate());
}

}  // namespace
}  // namespace norvane
