// Editing, archiving and restoring a card.
#include "operations_fixture.h"

namespace norvane {
namespace {

using test::kAt;
using test::refusalOf;

// Checks what updateDevice, archiveDevice and restoreDevice do to a stored card and what they
// record beside it. A test seeds rows through the fixture, calls an operation on ops, then reads
// back the card, its events, the outbox and the audit records, which have to agree on ids,
// versions and operation id. Edit tests mostly start from unchanged(), so only the fields a test
// overwrites can differ from the stored card. Payloads and audit values are compared as whole
// strings, so the order of their keys matters as much as the values.
class CardEditTest : public test::OperationsTest {
  protected:
    // The edit a screen hands over when the person saves the card unchanged.
    static DeviceEdit unchanged(const Device& device) {
        // The list is positional, so it must follow the field order of DeviceEdit. A null note or
        // restriction becomes empty text, and updateDevice has to treat the two as equal, or
        // saving an untouched card would report changes in both.
        return DeviceEdit{device.displayName,
                          device.deviceTypeId,
                          device.currentLocationId,
                          ManufacturedDate::of(device),
                          device.technicalStatus,
                          device.notes.value_or(""),
                          device.individualRestrictions.value_or("")};
    }
};

// A status change leaves one event, one outbox entry and two audit records. The local version (2)
// and the server version (7) are seeded apart so that using one in place of the other shows up.
TEST_F(CardEditTest, StatusChangeWritesItsEventThenTheCard) {
    setActor("Иванов");
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.version = std::int64_t{2};
        row.serverVersion = std::int64_t{7};
    });
    DeviceEdit edit = unchanged(pump);
    edit.technicalStatus = "faulty";
    const Device changed = ops.updateDevice(pump.id, edit);
    EXPECT_EQ(changed.technicalStatus, "faulty");
    EXPECT_EQ(changed.version, 3);
    // The returned card must match the row read back, so a caller can use it without loading the
    // card again.
    EXPECT_EQ(changed, device(pump.id));

    const auto written = events();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].eventType, "status_change");
    EXPECT_EQ(written[0].title, "Изменено техническое состояние");
    EXPECT_FALSE(written[0].description.has_value());
    EXPECT_EQ(written[0].detailsJson, R"({"status_change":{"old":"unknown","new":"faulty"}})");
    EXPECT_EQ(written[0].occurredDatePrecision, "exact");

    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "update_device");
    // The base_version here is the server version 7, while the card's audit record below counts
    // from local version 2. The status_event_id names the event just written, which ties the
    // queued change to it.
    EXPECT_EQ(queued[0].payload,
              test::filled(R"({"device_id":"$D","base_version":7,)"
                           R"("changes":{"technical_status":{"old":"unknown","new":"faulty"}},)"
                           R"("status_event_id":"$E","at":"$AT","actor_text":"Иванов"})",
                           {{"D", pump.id}, {"E", written[0].id}, {"AT", kAt}}));
    const auto audit = audits();
    // The order is fixed: the event's record comes first, the card's second. Other tests rely on
    // it when they read the card's record at index 1.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].entityKind, "device_events");
    EXPECT_EQ(audit[0].entityId, written[0].id);
    EXPECT_EQ(audit[1].entityKind, "devices");
    EXPECT_EQ(audit[1].operation, "update");
    EXPECT_EQ(audit[1].changedFields, R"(["technical_status"])");
    EXPECT_EQ(audit[1].oldValues, R"({"technical_status":"unknown"})");
    EXPECT_EQ(audit[1].newValues, R"({"technical_status":"faulty"})");
    EXPECT_EQ(audit[1].baseVersion, 2);
    for (const auto& record : audit) {
        // Both audit records carry the operation id of the queued entry, so one edit can be
        // followed through the audit and the outbox.
        EXPECT_EQ(record.operationId, queued[0].operationId);
        EXPECT_EQ(record.actorText, "Иванов");
    }
}

// Going from March 2009 to March 2010 alters the year alone. The payload still carries all four
// date parts, the equal ones with the same old and new value, while the audit lists only the year.
TEST_F(CardEditTest, AManufacturingPartChangeSendsTheWholeDate) {
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.manufacturedYear = std::int64_t{2009};
        row.manufacturedMonth = std::int64_t{3};
    });
    DeviceEdit edit = unchanged(pump);
    edit.manufactured = ManufacturedDate(2010, 3, std::nullopt);
    ops.updateDevice(pump.id, edit);

    // This card was given no server version, so the payload has no base_version key at all. No
    // actor was set either, but actor_text stays in the payload as null.
    EXPECT_EQ(
        outbox()[0].payload,
        test::filled(R"({"device_id":"$D","changes":{"manufactured_year":{"old":2009,"new":2010},)"
                     R"("manufactured_month":{"old":3,"new":3},"manufactured_day":{"old":null,"new":null},)"
                     R"("manufactured_date_is_estimated":{"old":false,"new":false}},)"
                     R"("status_event_id":null,"at":"$AT","actor_text":null})",
                     {{"D", pump.id}, {"AT", kAt}}));
    const auto audit = audits();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].changedFields, R"(["manufactured_year"])");
    EXPECT_EQ(audit[0].oldValues, R"({"manufactured_year":2009})");
    EXPECT_EQ(audit[0].newValues, R"({"manufactured_year":2010})");
    // A card added without an explicit version starts at 1, and the audit keeps the version from
    // before the edit.
    EXPECT_EQ(audit[0].baseVersion, 1);
    // Only a status change writes an event, which is why status_event_id in the payload above is
    // null.
    EXPECT_TRUE(events().empty());
}

// The day and the notes differ, so they come first, in card order. The year, month and estimated
// flag did not change and are appended after the notes to complete the date.
TEST_F(CardEditTest, ChangedKeysKeepTheCardOrderAndTheCompletionFollows) {
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.manufacturedYear = std::int64_t{2010};
        row.manufacturedMonth = std::int64_t{3};
        row.manufacturedDay = std::int64_t{1};
        // The trailing blank is deliberate: the old value is reported exactly as stored, while the
        // new text is trimmed before it is saved and sent.
        row.notes = std::string("старые ");
    });
    DeviceEdit edit = unchanged(pump);
    edit.manufactured = ManufacturedDate(2010, 3, 15);
    edit.notes = " новые ";
    const Device changed = ops.updateDevice(pump.id, edit);
    EXPECT_EQ(changed.notes, "новые");
    EXPECT_EQ(changed.manufacturedDay, 15);

    EXPECT_EQ(
        outbox()[0].payload,
        test::filled(R"({"device_id":"$D","changes":{"manufactured_day":{"old":1,"new":15},)"
                     R"("notes":{"old":"старые ","new":"новые"},"manufactured_year":{"old":2010,"new":2010},)"
                     R"("manufactured_month":{"old":3,"new":3},)"
                     R"("manufactured_date_is_estimated":{"old":false,"new":false}},)"
                     R"("status_event_id":null,"at":"$AT","actor_text":null})",
                     {{"D", pump.id}, {"AT", kAt}}));
    // The audit leaves out the appended date parts: just the two columns that really changed are
    // listed.
    EXPECT_EQ(audits()[0].changedFields, R"(["manufactured_day","notes"])");
    EXPECT_EQ(audits()[0].oldValues, R"({"manufactured_day":1,"notes":"старые "})");
}

TEST_F(CardEditTest, NameTypeAndPlaceChanges) {
    const std::string oldType = addType("Насос");
    const std::string place = addLocation("Цех 2");
    const Device pump = addDevice("Насос", [&](DevicesCompanion& row) { row.deviceTypeId = oldType; });
    DeviceEdit edit = unchanged(pump);
    // Trimming removes the outer blanks but keeps the double space inside the name. The normalized
    // form goes further: it lowers the case and folds that double space into one.
    edit.displayName = "  Насос  ЦН-2 ";
    // An empty optional clears the type, and the payload shows this as a new value of null.
    edit.deviceTypeId = std::nullopt;
    edit.currentLocationId = place;
    edit.individualRestrictions = "Не выше 80 °C";
    const Device changed = ops.updateDevice(pump.id, edit);
    EXPECT_EQ(changed.displayName, "Насос  ЦН-2");
    EXPECT_EQ(changed.displayNameNormalized, "насос цн-2");
    EXPECT_FALSE(changed.deviceTypeId.has_value());
    EXPECT_EQ(changed.currentLocationId, place);

    EXPECT_EQ(outbox()[0].payload,
              test::filled(
                  R"({"device_id":"$D","changes":{"display_name":{"old":"Насос","new":"Насос  ЦН-2"},)"
                  R"("device_type_id":{"old":"$T","new":null},"current_location_id":{"old":null,"new":"$L"},)"
                  R"("individual_restrictions":{"old":null,"new":"Не выше 80 °C"}},)"
                  R"("status_event_id":null,"at":"$AT","actor_text":null})",
                  {{"D", pump.id}, {"T", oldType}, {"L", place}, {"AT", kAt}}));
}

// All ten card columns differ here, which pins the complete column order in the audit. A column
// added or moved in that order has to be reflected in the three strings below.
TEST_F(CardEditTest, EveryCardFieldChangedAtOnceListsItsColumnInTheCardOrder) {
    const std::string oldType = addType("Насос");
    const std::string newType = addType("Котёл");
    const std::string oldPlace = addLocation("Цех 1");
    const std::string newPlace = addLocation("Цех 2");
    const Device pump = addDevice("Насос", [&](DevicesCompanion& row) {
        row.deviceTypeId = oldType;
        row.currentLocationId = oldPlace;
        row.manufacturedYear = std::int64_t{2009};
        row.manufacturedMonth = std::int64_t{3};
        row.manufacturedDay = std::int64_t{1};
        row.notes = std::string("старые");
        row.individualRestrictions = std::string("до 60 °C");
    });
    // The last argument of ManufacturedDate sets the estimated flag, so
    // manufactured_date_is_estimated goes from false to true along with the other three parts.
    const DeviceEdit edit{"Котёл",  newType, newPlace,  ManufacturedDate(2010, 4, 2, true),
                          "faulty", "новые", "до 80 °C"};
    const Device changed = ops.updateDevice(pump.id, edit);
    EXPECT_EQ(changed.displayNameNormalized, "котёл");

    const auto audit = audits();
    // The status changes too, so the event's audit record takes index 0 and the card's record is
    // at index 1.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(
        audit[1].changedFields,
        R"(["display_name","device_type_id","current_location_id","technical_status","manufactured_year",)"
        R"("manufactured_month","manufactured_day","manufactured_date_is_estimated","notes",)"
        R"("individual_restrictions"])");
    EXPECT_EQ(audit[1].oldValues,
              test::filled(R"({"display_name":"Насос","device_type_id":"$T","current_location_id":"$L",)"
                           R"("technical_status":"unknown","manufactured_year":2009,"manufactured_month":3,)"
                           R"("manufactured_day":1,"manufactured_date_is_estimated":false,"notes":"старые",)"
                           R"("individual_restrictions":"до 60 °C"})",
                           {{"T", oldType}, {"L", oldPlace}}));
    EXPECT_EQ(audit[1].newValues,
              test::filled(R"({"display_name":"Котёл","device_type_id":"$T","current_location_id":"$L",)"
                           R"("technical_status":"faulty","manufactured_year":2010,"manufactured_month":4,)"
                           R"("manufactured_day":2,"manufactured_date_is_estimated":true,"notes":"новые",)"
                           R"("individual_restrictions":"до 80 °C"})",
                           {{"T", newType}, {"L", newPlace}}));
}

TEST_F(CardEditTest, AnEditThatDiffersInNothingWritesNothing) {
    const Device noted = addDevice("Насос", [](DevicesCompanion& row) { row.notes = std::string("осмотр"); });
    // The stored restriction is a single blank. Comparing it with other blank text must find no
    // difference, and the stored blank must not be rewritten as a side effect.
    const Device blank =
        addDevice("Котёл", [](DevicesCompanion& row) { row.individualRestrictions = std::string(" "); });
    const auto before = counts();
    struct Case {
        const char* name;
        // A reference is enough because both cards are locals that outlive the table.
        const Device& stored;
        std::function<void(DeviceEdit&)> edit;
    } cases[] = {
        {"saved unchanged", noted, [](DeviceEdit&) {}},
        {"name and notes differ by blanks at their ends", noted,
         [](DeviceEdit& e) {
             e.displayName = " Насос\t";
             // The no-break space counts as a blank at the end of the text, just like the tab in
             // the name above.
             e.notes = "  осмотр \u00a0";
         }},
        {"stored blank against empty", blank, [](DeviceEdit& e) { e.individualRestrictions = ""; }},
        {"stored blank against other blanks", blank,
         [](DeviceEdit& e) { e.individualRestrictions = "\t\t"; }},
    };
    for (const auto& c : cases) {
        DeviceEdit edit = unchanged(c.stored);
        c.edit(edit);
        EXPECT_EQ(ops.updateDevice(c.stored.id, edit), c.stored) << c.name;
        EXPECT_EQ(counts(), before) << c.name;
    }
}

// The checks run in a fixed order: name, status, device exists, not archived, type, place. Several
// cases break more than one rule, and the message that comes back shows which check ran first.
TEST_F(CardEditTest, UpdateRefusalsInTheirOrder) {
    const Device pump = addDevice("Насос");
    const Device archived =
        addDevice("Котёл", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2024, 1, 1); });
    const std::string type = addType("Насос");
    const auto before = counts();
    struct Case {
        const char* name;
        std::string deviceId;
        std::function<void(DeviceEdit&)> edit;
        std::string refusal;
    } cases[] = {
        {"empty name before everything", "nope",
         [](DeviceEdit& e) {
             // This name is empty only after trimming. The status and the device id are wrong as
             // well, yet the name is what gets reported.
             e.displayName = " \t ";
             e.technicalStatus = "broken";
         },
         "Название не может быть пустым"},
        {"status before the device", "nope", [](DeviceEdit& e) { e.technicalStatus = "broken"; },
         "Неизвестное техническое состояние: broken"},
        {"missing device", "nope", [](DeviceEdit&) {}, "Экземпляр не найден"},
        {"archived device", archived.id, [](DeviceEdit& e) { e.deviceTypeId = "t-x"; },
         "«Котёл» в архиве: сначала верните карточку из архива"},
        {"type checked even when unchanged", pump.id,
         [](DeviceEdit& e) {
             // Both ids are unknown, so the answer about the type shows that it is checked before
             // the place.
             e.deviceTypeId = "t-x";
             e.currentLocationId = "l-x";
         },
         "Такого типа устройства нет"},
        {"place", pump.id,
         [&](DeviceEdit& e) {
             // A valid type lets the call get past that check and fail on the place.
             e.deviceTypeId = type;
             e.currentLocationId = "l-x";
         },
         "Такого места нет"},
    };
    for (const auto& c : cases) {
        // The edit is built from the pump even when the call targets another id; those cases are
        // refused before the card's fields are compared.
        DeviceEdit edit = unchanged(pump);
        c.edit(edit);
        EXPECT_EQ(refusalOf([&] { ops.updateDevice(c.deviceId, edit); }), c.refusal) << c.name;
        EXPECT_EQ(counts(), before) << c.name;
    }
}

// The local version climbs from 5 to 6 to 7, while the server version stays 9. Both queued entries
// therefore carry base_version 9, and the audit records carry 5 and 6.
TEST_F(CardEditTest, ArchiveThenRestore) {
    setActor("Иванов");
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.version = std::int64_t{5};
        row.serverVersion = std::int64_t{9};
    });
    const Device archived = ops.archiveDevice(pump.id);
    EXPECT_EQ(archived.archivedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));
    EXPECT_EQ(archived.version, 6);
    // Even an edit without differences is refused on an archived card, so the archive check comes
    // before the comparison that would otherwise end the call quietly.
    EXPECT_EQ(refusalOf([&] { ops.updateDevice(pump.id, unchanged(archived)); }),
              "«Насос» в архиве: сначала верните карточку из архива");

    // Moving the clock gives the restore its own time. The last argument is in microseconds, so
    // 250000 appears in the payload as .250.
    clock.set(makeUtcInstant(2024, 6, 1, 7, 0, 0, 250000));
    const Device restored = ops.restoreDevice(pump.id);
    EXPECT_FALSE(restored.archivedAt.has_value());
    EXPECT_EQ(restored.version, 7);
    EXPECT_EQ(restored.serverVersion, 9);

    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].kind, "archive_device");
    EXPECT_EQ(queued[0].payload,
              test::filled(R"({"device_id":"$D","base_version":9,"at":"$AT","actor_text":"Иванов"})",
                           {{"D", pump.id}, {"AT", kAt}}));
    EXPECT_EQ(queued[1].kind, "restore_device");
    EXPECT_EQ(
        queued[1].payload,
        test::filled(
            R"({"device_id":"$D","base_version":9,"at":"2024-06-01T07:00:00.250Z","actor_text":"Иванов"})",
            {{"D", pump.id}}));

    const auto audit = audits();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].operation, "archive");
    EXPECT_EQ(audit[0].changedFields, R"(["archived_at"])");
    EXPECT_EQ(audit[0].oldValues, R"({"archived_at":null})");
    EXPECT_EQ(audit[0].newValues, test::filled(R"({"archived_at":"$AT"})", {{"AT", kAt}}));
    EXPECT_EQ(audit[0].baseVersion, 5);
    EXPECT_EQ(audit[0].operationId, queued[0].operationId);
    // The audit names a restore a plain update that clears archived_at, although the outbox has a
    // kind of its own for it.
    EXPECT_EQ(audit[1].operation, "update");
    // The stored archive time has whole seconds.
    EXPECT_EQ(audit[1].oldValues, R"({"archived_at":"2024-05-17T09:30:15.000Z"})");
    EXPECT_EQ(audit[1].newValues, R"({"archived_at":null})");
    EXPECT_EQ(audit[1].baseVersion, 6);
    EXPECT_EQ(audit[1].operationId, queued[1].operationId);
}

// Without a server version the base_version key is left out rather than sent as null. The local
// version still grows from 1 to 3 over the two calls.
TEST_F(CardEditTest, ArchiveAndRestoreWithoutServerVersion) {
    const Device pump = addDevice("Насос");
    ops.archiveDevice(pump.id);
    ops.restoreDevice(pump.id);
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].payload, test::filled(R"({"device_id":"$D","at":"$AT","actor_text":null})",
                                              {{"D", pump.id}, {"AT", kAt}}));
    EXPECT_EQ(queued[1].payload, test::filled(R"({"device_id":"$D","at":"$AT","actor_text":null})",
                                              {{"D", pump.id}, {"AT", kAt}}));
    EXPECT_EQ(device(pump.id).version, 3);
}

TEST_F(CardEditTest, ArchiveRefusesWhileInstalledOrHoldingDevices) {
    const Device rack = addDevice("Стойка");
    const Device block = addDevice("Блок");
    addMembership(rack.id, block.id);
    const Device fourHolder = addDevice("Шкаф");
    // Four installed devices are one more than the message names: it lists three and ends with a
    // count of the rest, 4 - 3 = 1.
    for (const char* name : {"П1", "П2", "П3", "П4"}) {
        addMembership(fourHolder.id, addDevice(name).id);
    }
    const Device threeHolder = addDevice("Щит");
    int day = 1;
    for (const char* name : {"К1", "К2", "К3"}) {
        // Installed in reverse order of their names: the text lists them by installation time.
        addMembership(threeHolder.id, addDevice(name).id, [&](AssemblyMembershipsCompanion& row) {
            // The days come out as 9, 8 and 7 February, so К3 was installed first and leads the
            // list. The counter moves inside the callback, which must therefore run once per
            // membership.
            row.installedAt = makeUtcInstant(2024, 2, 10 - day++);
        });
    }
    // The next three memberships must not count: one has ended, one is unverified and one is
    // marked removed. If any did, the message for this holder would gain a count after its three
    // names.
    const Device ended = addDevice("Ушедший");
    addMembership(threeHolder.id, ended.id, [](AssemblyMembershipsCompanion& row) {
        row.removedAt = makeUtcInstant(2024, 3, 1);
        row.removedDatePrecision = std::string("day");
    });
    addMembership(threeHolder.id, addDevice("Неподтверждённый").id,
                  [](AssemblyMembershipsCompanion& row) { row.isVerified = false; });
    addMembership(threeHolder.id, addDevice("Снятый").id,
                  [](AssemblyMembershipsCompanion& row) { row.isRemoved = true; });
    const Device orphanHolder = addDevice("Пульт");
    const Device orphan = addDevice("Пропавший");
    addMembership(orphanHolder.id, orphan.id);
    const Device orphanChild = addDevice("Сирота");
    const Device lostParent = addDevice("Исчезнувший");
    addMembership(lostParent.id, orphanChild.id);
    // Rows the synchronisation may leave behind: the other end of the membership is gone.
    db.execute("PRAGMA foreign_keys = OFF");
    db.execute("DELETE FROM devices WHERE id IN (?, ?)", params(orphan.id, lostParent.id));
    db.execute("PRAGMA foreign_keys = ON");
    const Device archived =
        addDevice("Старый", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2024, 1, 1); });

    const auto before = counts();
    // A device whose row is gone appears as «?», both as the holder and as the installed device,
    // so a dangling membership still blocks archiving.
    const std::pair<std::string, std::string> cases[] = {
        {"nope", "Экземпляр не найден"},
        {archived.id, "«Старый» уже в архиве"},
        {block.id, "«Блок» установлен в «Стойка»: сначала снимите его"},
        {orphanChild.id, "«Сирота» установлен в «?»: сначала снимите его"},
        {rack.id, "В «Стойка» установлено: «Блок». Сначала снимите вложенные экземпляры"},
        {fourHolder.id,
         "В «Шкаф» установлено: «П1», «П2», «П3» и ещё 1. Сначала снимите вложенные экземпляры"},
        {threeHolder.id, "В «Щит» установлено: «К3», «К2», «К1». Сначала снимите вложенные экземпляры"},
        {orphanHolder.id, "В «Пульт» установлено: «?». Сначала снимите вложенные экземпляры"},
    };
    for (const auto& [deviceId, refusal] : cases) {
        EXPECT_EQ(refusalOf([&] { ops.archiveDevice(deviceId); }), refusal);
        EXPECT_EQ(counts(), before) << refusal;
    }
    // Ended, unconfirmed and removed memberships do not hold a card back.
    EXPECT_TRUE(ops.archiveDevice(ended.id).archivedAt.has_value());
}

TEST_F(CardEditTest, RestoreRefusals) {
    const Device pump = addDevice("Насос");
    EXPECT_EQ(refusalOf([&] { ops.restoreDevice("nope"); }), "Экземпляр не найден");
    EXPECT_EQ(refusalOf([&] { ops.restoreDevice(pump.id); }), "«Насос» не в архиве");
    // Cards seeded by the fixture write no audit or outbox rows, so a sum of zero shows that
    // neither refused call recorded anything.
    EXPECT_EQ(counts().audit + counts().outbox, 0);
}

}  // namespace
}  // namespace norvane
