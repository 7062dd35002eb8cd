// Journal entries: a note, fault, repair or test, with an optional new technical status.
#include "data/identifiers.h"
#include "operations_fixture.h"

namespace norvane {
namespace {

using test::kAt;
using test::refusalOf;

// Each test calls ops.addEntry and then reads back what it left behind: the returned event, the
// device row, the audit trail and the outbox. Cards come from addDevice, which writes the table
// directly, so every event, audit and outbox row counted here comes from the entry under test.
// Several inputs differ only by blanks, by a repeated id or by an equal status, since these decide
// whether anything is written.
class JournalEntryTest : public test::OperationsTest {};

TEST_F(JournalEntryTest, StatusChangeOnASynchronisedDevice) {
    setActor("Петров");
    // The two version numbers differ on purpose: the local 3 must turn up in the audit and become
    // 4 on the card, while the server's 12 must turn up in the payload and stay as it is.
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.technicalStatus = std::string("serviceable");
        row.version = std::int64_t{3};
        row.serverVersion = std::int64_t{12};
    });
    const std::string eventId = newUuid();
    // The leading blanks and the final newline of the text must be gone from the event, the card's
    // journal and the payload alike.
    const DeviceEvent event =
        ops.addEntry(pump.id, eventId, false, QuickEntryKind::fault, "faulty", "  Течь по сальнику\n");

    EXPECT_EQ(event.id, eventId);
    EXPECT_EQ(event.eventType, "fault");
    EXPECT_EQ(event.title, "Неисправность");
    EXPECT_EQ(event.description, "Течь по сальнику");
    EXPECT_EQ(event.detailsJson, R"({"status_change":{"old":"serviceable","new":"faulty"}})");
    EXPECT_EQ(event.occurredDatePrecision, "exact");
    EXPECT_EQ(event.actorText, "Петров");
    EXPECT_EQ(events().size(), 1u);  // no separate status-change event

    const Device changed = device(pump.id);
    EXPECT_EQ(changed.technicalStatus, "faulty");
    EXPECT_EQ(changed.version, 4);
    EXPECT_EQ(changed.serverVersion, 12);

    const std::map<std::string, std::string> ids = {{"E", eventId}, {"D", pump.id}, {"AT", kAt}};
    const auto queued = outbox();
    // ASSERT stops the test here, as reading queued[0] from an empty queue would be undefined
    // behaviour.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "device_event");
    // The payload is compared as exact text, so a moved, added or missing key fails too. Here
    // base_version is the server's 12, not the local 3.
    EXPECT_EQ(queued[0].payload,
              test::filled(
                  R"({"event_id":"$E","device_id":"$D","event_type":"fault","title":"Неисправность",)"
                  R"("description":"Течь по сальнику","occurred_at":"$AT","occurred_date_precision":"exact",)"
                  R"("status_change":{"old":"serviceable","new":"faulty"},"base_version":12,)"
                  R"("actor_text":"Петров"})",
                  ids));
    // Rows come back in rowid order, so the event's audit record precedes the card's.
    const auto audit = audits();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].entityKind, "device_events");
    EXPECT_EQ(audit[1].entityKind, "devices");
    EXPECT_EQ(audit[1].operation, "update");
    EXPECT_EQ(audit[1].changedFields, R"(["technical_status"])");
    EXPECT_EQ(audit[1].oldValues, R"({"technical_status":"serviceable"})");
    EXPECT_EQ(audit[1].newValues, R"({"technical_status":"faulty"})");
    // The base is the local version before the change: 3, while the card now holds 4.
    EXPECT_EQ(audit[1].baseVersion, 3);
    // One operation id ties both audit records to the queued row.
    EXPECT_EQ(audit[0].operationId, queued[0].operationId);
    EXPECT_EQ(audit[1].operationId, queued[0].operationId);
}

TEST_F(JournalEntryTest, StatusChangeOnANeverSynchronisedDeviceHasNoBaseVersion) {
    const Device pump = addDevice("Насос");
    const std::string eventId = newUuid();
    ops.addEntry(pump.id, eventId, false, QuickEntryKind::repair, "under_repair", "Сдан в ремонт");
    // Without a server version the payload leaves base_version out altogether, whereas a missing
    // actor stays as an explicit null. The card was added with no status, and the change reports
    // its old value as "unknown".
    EXPECT_EQ(
        outbox()[0].payload,
        test::filled(R"({"event_id":"$E","device_id":"$D","event_type":"repair","title":"Ремонт",)"
                     R"("description":"Сдан в ремонт","occurred_at":"$AT","occurred_date_precision":"exact",)"
                     R"("status_change":{"old":"unknown","new":"under_repair"},"actor_text":null})",
                     {{"E", eventId}, {"D", pump.id}, {"AT", kAt}}));
}

TEST_F(JournalEntryTest, AnEqualStatusIsNoChangeAndPhotosAloneNeedNoText) {
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.technicalStatus = std::string("faulty");
        row.serverVersion = std::int64_t{5};
    });
    const std::string eventId = newUuid();
    // The text is only blanks, and the third argument, true, is what lets the entry through; with
    // false the same kind of text is refused in the Refusals test.
    const DeviceEvent event = ops.addEntry(pump.id, eventId, true, QuickEntryKind::test, "faulty", " \t");
    EXPECT_FALSE(event.description.has_value());
    EXPECT_FALSE(event.detailsJson.has_value());
    EXPECT_EQ(event.eventType, "test");
    // The whole row is compared, so an equal status must not raise the version either. The single
    // audit record that follows is the event's.
    EXPECT_EQ(device(pump.id), pump);
    EXPECT_EQ(audits().size(), 1u);
    // Although the card has server version 5, base_version is absent along with status_change; the
    // two keys appear only when the status really changes.
    EXPECT_EQ(outbox()[0].payload,
              test::filled(R"({"event_id":"$E","device_id":"$D","event_type":"test","title":"Проверка",)"
                           R"("description":null,"occurred_at":"$AT","occurred_date_precision":"exact",)"
                           R"("actor_text":null})",
                           {{"E", eventId}, {"D", pump.id}, {"AT", kAt}}));
}

TEST_F(JournalEntryTest, TheSameEventIdWritesOnce) {
    const Device pump = addDevice("Насос");
    const std::string eventId = newUuid();
    const DeviceEvent first =
        ops.addEntry(pump.id, eventId, false, QuickEntryKind::note, "limited", "Первый текст");
    // Taken after the first entry, which also moved the status to "limited"; a repeat must leave
    // both the row counts and this state alone.
    const auto after = counts();
    const Device afterFirst = device(pump.id);

    // Moving the clock makes any rewritten time show up in the comparison with the first event.
    clock.advance(std::chrono::minutes(5));
    // Only the card and the event id match the first call. The stored event is returned, and the
    // new kind, status and text are ignored.
    const DeviceEvent repeat =
        ops.addEntry(pump.id, eventId, true, QuickEntryKind::fault, "faulty", "Другой текст");
    EXPECT_EQ(repeat, first);
    EXPECT_EQ(counts(), after);
    EXPECT_EQ(device(pump.id), afterFirst);

    // A repeat still completes once the card is archived, since the entry exists.
    db.execute("UPDATE devices SET archived_at = 1700000000 WHERE id = ?", params(pump.id));
    EXPECT_EQ(ops.addEntry(pump.id, eventId, false, QuickEntryKind::note, std::nullopt, "x"), first);

    const Device other = addDevice("Котёл");
    // The id belongs to the card it was first used on, so reusing it for another card is refused
    // and not treated as a repeat.
    EXPECT_EQ(
        refusalOf([&] { ops.addEntry(other.id, eventId, false, QuickEntryKind::note, std::nullopt, "x"); }),
        "Запись с таким идентификатором относится к другому экземпляру");
    // Only events are compared, because adding the second card has already raised the device
    // count.
    EXPECT_EQ(counts().events, 1);
}

TEST_F(JournalEntryTest, Refusals) {
    const Device pump = addDevice("Насос");
    const Device archived =
        addDevice("Котёл", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2024, 1, 1); });
    const auto before = counts();
    // Several cases break more than one rule, which fixes the order of the checks. The first has
    // no text, a bad status and a missing card, and is refused for the text; the second has a bad
    // status and a missing card, and is refused for the status.
    struct Case {
        const char* name;
        std::function<void()> add;
        std::string refusal;
    } cases[] = {
        {"no text and no photo",
         [&] { ops.addEntry("nope", newUuid(), false, QuickEntryKind::note, "bad", " \n "); },
         "Запись без текста и без фотографии не сохраняется"},
        {"status checked before the device is looked up",
         [&] { ops.addEntry("nope", newUuid(), false, QuickEntryKind::note, "Faulty", "Текст"); },
         "Неизвестное техническое состояние: Faulty"},
        {"status with blanks",
         [&] { ops.addEntry(pump.id, newUuid(), false, QuickEntryKind::note, " faulty", "Текст"); },
         "Неизвестное техническое состояние:  faulty"},
        {"missing device",
         [&] { ops.addEntry("nope", newUuid(), false, QuickEntryKind::note, std::nullopt, "Текст"); },
         "Экземпляр не найден"},
        {"archived device",
         [&] { ops.addEntry(archived.id, newUuid(), false, QuickEntryKind::note, std::nullopt, "Текст"); },
         "«Котёл» в архиве: сначала верните карточку из архива"},
    };
    // Counts are compared after each case, so a stray write is reported under the name of the case
    // that made it.
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf(c.add), c.refusal) << c.name;
        EXPECT_EQ(counts(), before) << c.name;
    }
}

}  // namespace
}  // namespace norvane
