// The operation frame and the shared steps every operation is built from.
#include <stdexcept>

#include "data/identifiers.h"
#include "domain/operations_internal.h"
#include "operations_fixture.h"

namespace norvane {
namespace {

using test::kAt;
using test::refusalOf;

using Steps = OperationSteps;

// Most tests call single OperationSteps methods inside inOperation and check the rows they leave;
// the last ones check what holds for whole operations: how often the clock is read, and that a
// failure at any point undoes everything. The steps object and the inherited ops work on the same
// database, so the fixture's readers serve both.
class FrameTest : public test::OperationsTest {
  protected:
    Steps steps{db, clock.clock()};

    // Runs the body as one operation's journaled write.
    template <class Body>
    auto inOperation(Body&& body) {
        // The body receives the write context, which carries the operation's time and id to each
        // step, and its return value comes back to the test.
        return steps.run(std::forward<Body>(body));
    }
};

TEST_F(FrameTest, WriteEventStoresTheRowAndItsAuditRecord) {
    setActor("Иванов");
    const Device pump = addDevice("Насос");
    const DeviceEvent event = inOperation([&](const WriteContext& context) {
        Json details = Json::object();
        // Null members are dropped from the details before they are stored, so only the slot
        // remains in the column.
        details["status_change"] = nullptr;
        details["slot"] = "А1";
        return steps.writeEvent(context, details, pump.id, "note", "Запись", {.description = " \t "});
    });
    EXPECT_EQ(event.id.size(), 36u);
    EXPECT_EQ(event.title, "Запись");
    EXPECT_FALSE(event.description.has_value());
    EXPECT_EQ(event.detailsJson, R"({"slot":"А1"})");
    // No date given: the exact operation time, as recorded.
    EXPECT_EQ(event.occurredDatePrecision, "exact");
    EXPECT_FALSE(event.occurredDateIsEstimated);
    // Both columns hold the whole second, 09:30:15, while the audit text below keeps the
    // microseconds of the same reading.
    EXPECT_EQ(event.occurredAt, event.recordedAt);
    EXPECT_EQ(event.recordedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));
    EXPECT_EQ(event.status, "confirmed");
    EXPECT_EQ(event.sourceKind, "manual");
    EXPECT_EQ(event.actorText, "Иванов");

    const auto audit = audits();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].entityKind, "device_events");
    EXPECT_EQ(audit[0].entityId, event.id);
    EXPECT_EQ(audit[0].operation, "insert");
    // The list of fields is the same for every event, null values included, unlike the details,
    // where nulls disappear.
    EXPECT_EQ(
        audit[0].changedFields,
        R"(["device_id","event_type","description","occurred_at","occurred_date_precision","correction_of_event_id"])");
    // An inserted row has no earlier state: old values are an empty object and the base version is
    // absent.
    EXPECT_EQ(audit[0].oldValues, "{}");
    EXPECT_EQ(audit[0].newValues,
              test::filled(R"({"device_id":"$D","event_type":"note","description":null,"occurred_at":"$AT",)"
                           R"("occurred_date_precision":"exact","correction_of_event_id":null})",
                           {{"D", pump.id}, {"AT", kAt}}));
    EXPECT_FALSE(audit[0].baseVersion.has_value());
}

TEST_F(FrameTest, WriteEventWithADateAndACorrection) {
    const Device pump = addDevice("Насос");
    const DeviceEvent event = inOperation([&](const WriteContext& context) {
        // With every member null nothing is left to store, and the column becomes null, not an
        // empty object.
        Json details = Json::object({{"a", nullptr}, {"b", nullptr}});
        // A given id is used as it stands, in place of a generated one.
        return steps.writeEvent(context, details, pump.id, "correction", "Исправление",
                                {.id = "e-1",
                                 .description = "  уточнено ",
                                 .occurred = EventDate::month(2023, 4, true),
                                 .correctionOfEventId = "e-0"});
    });
    EXPECT_EQ(event.id, "e-1");
    EXPECT_FALSE(event.detailsJson.has_value());
    EXPECT_EQ(event.description, "уточнено");
    // A date known to the month is stored as the first instant of that month; the precision column
    // tells it from a real 1 April.
    EXPECT_EQ(event.occurredAt, makeUtcInstant(2023, 4, 1));
    EXPECT_EQ(event.occurredDatePrecision, "month");
    EXPECT_TRUE(event.occurredDateIsEstimated);
    EXPECT_EQ(event.correctionOfEventId, "e-0");
    const auto audit = audits();
    ASSERT_EQ(audit.size(), 1u);
    // A correction is audited under its own operation name, where a plain event has "insert".
    EXPECT_EQ(audit[0].operation, "correction");
    EXPECT_EQ(audit[0].newValues,
              test::filled(R"({"device_id":"$D","event_type":"correction","description":"уточнено",)"
                           R"("occurred_at":"2023-04-01T00:00:00.000Z","occurred_date_precision":"month",)"
                           R"("correction_of_event_id":"e-0"})",
                           {{"D", pump.id}}));
}

TEST_F(FrameTest, ApplyDeviceChangeRaisesTheVersionOnceAndReportsOldValues) {
    // The card is archived, and the change is still accepted: applyDeviceChange does not test for
    // the archive, which is the task of requireEditable. The blank at the end of the notes shows
    // that old values are reported untrimmed.
    const Device pump = addDevice("Насос", [](DevicesCompanion& row) {
        row.archivedAt = makeUtcInstant(2024, 3, 1, 8, 0, 0);
        row.version = std::int64_t{4};
        row.serverVersion = std::int64_t{7};
        row.notes = std::string("старые ");
    });
    const Device changed = inOperation([&](const WriteContext& context) {
        Json change = Json::object();
        change["archived_at"] = nullptr;
        // The double blank is kept in the name, while the normalised name is lower-cased and has a
        // single one.
        change["display_name"] = "Насос  ЦН";
        change["notes"] = nullptr;
        return steps.applyDeviceChange(pump, change, context);
    });
    EXPECT_FALSE(changed.archivedAt.has_value());
    EXPECT_EQ(changed.displayName, "Насос  ЦН");
    // The normalised column follows the name although the change does not mention it, and the
    // audit record does not list it.
    EXPECT_EQ(changed.displayNameNormalized, "насос цн");
    EXPECT_FALSE(changed.notes.has_value());
    // Three fields change, but the version goes from 4 to 5 once per call.
    EXPECT_EQ(changed.version, 5);
    EXPECT_EQ(changed.serverVersion, 7);

    const auto audit = audits();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].entityKind, "devices");
    EXPECT_EQ(audit[0].operation, "update");
    EXPECT_EQ(audit[0].baseVersion, 4);
    EXPECT_EQ(audit[0].changedFields, R"(["archived_at","display_name","notes"])");
    // Times appear in the audit as ISO text with milliseconds, not in their stored form.
    EXPECT_EQ(audit[0].oldValues,
              R"({"archived_at":"2024-03-01T08:00:00.000Z","display_name":"Насос","notes":"старые "})");
    EXPECT_EQ(audit[0].newValues, R"({"archived_at":null,"display_name":"Насос  ЦН","notes":null})");
}

TEST_F(FrameTest, UnsupportedFieldFailsBeforeAnythingIsWritten) {
    const Device pump = addDevice("Насос");
    try {
        inOperation([&](const WriteContext& context) {
            // The notes are valid and only the version is not; the whole change must fail, with
            // the notes left unwritten.
            Json change = Json::object({{"notes", "новые"}, {"version", 9}});
            return steps.applyDeviceChange(pump, change, context);
        });
        FAIL() << "no failure";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Поле карточки не поддерживается: version");
    }
    EXPECT_EQ(device(pump.id), pump);
    EXPECT_EQ(db.auditLog().countWhere(), 0);
}

TEST_F(FrameTest, AValueOfTheWrongKindForItsColumnFailsBeforeAnythingIsWritten) {
    const Device pump = addDevice("Насос");
    // Values are never converted to fit: the text "2010" is not parsed, 2010.5 is not rounded, and
    // 1 does not pass for true. The month is the largest unsigned 64-bit number, which a signed
    // 64-bit integer cannot hold. A time must be text in a readable form, so both the word and the
    // bare number fail.
    const std::pair<const char*, Json> cases[] = {
        {"display_name", nullptr},  // the column takes no null
        {"technical_status", nullptr},
        {"display_name", 5},
        {"notes", false},
        {"manufactured_year", "2010"},
        {"manufactured_year", 2010.5},
        {"manufactured_month", Json(18446744073709551615ULL)},
        {"manufactured_date_is_estimated", 1},
        {"manufactured_date_is_estimated", nullptr},
        {"archived_at", "вчера"},
        {"archived_at", 1714550400},
    };
    for (const auto& [key, value] : cases) {
        // The failing key and value are added to each message, as all cases share the same checks.
        SCOPED_TRACE(std::string(key) + " = " + dumpJson(value));
        try {
            inOperation([&](const WriteContext& context) {
                return steps.applyDeviceChange(pump, Json::object({{key, value}}), context);
            });
            // Unlike FAIL, this does not leave the function, so the remaining cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Неподходящее значение поля карточки: ") + key);
        }
    }
    // One check after the loop is enough, since a write by any case would still be visible here.
    EXPECT_EQ(device(pump.id), pump);
    EXPECT_EQ(db.auditLog().countWhere(), 0);
}

TEST_F(FrameTest, DeviceChecksAndTheirTexts) {
    const Device archived =
        addDevice("Котёл", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2024, 1, 1); });
    const std::string type = addType("Насос центробежный");
    const std::string place = addLocation("Цех 1");
    // An empty refusal means the check must pass. The pairs show where the checks differ:
    // requireDevice accepts an archived card and requireEditable does not, and with both ids wrong
    // the type is reported before the place.
    struct Case {
        const char* name;
        std::function<void()> check;
        std::string refusal;
    } cases[] = {
        {"missing device", [&] { steps.requireDevice("nope"); }, "Экземпляр не найден"},
        {"archived device is found", [&] { steps.requireDevice(archived.id); }, ""},
        {"archived device is not editable", [&] { steps.requireEditable(archived.id); },
         "«Котёл» в архиве: сначала верните карточку из архива"},
        {"neither type nor place exists", [&] { steps.requireTypeAndLocation("t-x", "l-x"); },
         "Такого типа устройства нет"},
        {"place missing", [&] { steps.requireTypeAndLocation(type, "l-x"); }, "Такого места нет"},
        {"both exist", [&] { steps.requireTypeAndLocation(type, place); }, ""},
        {"no ids need no rows", [&] { steps.requireTypeAndLocation(std::nullopt, std::nullopt); }, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusalOf(c.check), c.refusal) << c.name;
}

TEST_F(FrameTest, SmallFunctions) {
    // The fraction is cut, not rounded: 12:00:00.999 becomes 12:00:00.
    EXPECT_EQ(Steps::wholeSecondsOf(makeUtcInstant(2024, 5, 17, 12, 0, 0, 999000)),
              makeUtcInstant(2024, 5, 17, 12));
    EXPECT_EQ(Steps::blankToNull(std::nullopt), std::nullopt);
    // A no-break space counts as blank too.
    EXPECT_EQ(Steps::blankToNull(std::string(" \u00a0 ")), std::nullopt);
    EXPECT_EQ(Steps::blankToNull(std::string("  заметка ")), "заметка");
}

TEST_F(FrameTest, TheClockIsReadOnceForTheOperationAndAgainForTheQueuedRow) {
    // Every reading is one second later than the one before.
    int readings = 0;
    // The half second makes it visible which values keep the fraction and which are cut to the
    // second.
    Steps counted{db, [&] { return makeUtcInstant(2024, 5, 17, 9, 30, 15 + readings++, 500000); }};
    const Device pump = addDevice("Насос");
    counted.run([&](WriteContext& context) {
        counted.writeEvent(context, Json::object(), pump.id, "note", "Запись");
        counted.enqueue(context, OutboxKind::deviceEvent,
                        Json::object({{"at", formatInstant(context.at())}}));
        return 0;
    });
    // The first reading, 15.5 s, serves the event, its audit record and context.at(); the second,
    // 16.5 s, is taken for the queued row, whose creation time is therefore 16.
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(events()[0].recordedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));
    EXPECT_EQ(audits()[0].recordedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));
    EXPECT_EQ(outbox()[0].payload, R"({"at":"2024-05-17T09:30:15.500Z"})");
    EXPECT_EQ(outbox()[0].createdAt, makeUtcInstant(2024, 5, 17, 9, 30, 16));
    // The rows share the operation id even though their times come from different readings.
    EXPECT_EQ(outbox()[0].operationId, audits()[0].operationId);
}

TEST_F(FrameTest, ChecksThatNeedNoDatabaseRefuseBeforeTheClockIsRead) {
    int readings = 0;
    // The counter goes up with each reading, so 0 at the end proves that every refusal came before
    // the operation took its time.
    Operations counted{db, [&] { return makeUtcInstant(2024, 5, 17, 9, 30, 15 + readings++); }};
    const Device pump = addDevice("Насос");
    // Each edit breaks one rule only: this one has a blank name with a valid status, the next a
    // valid name with an unknown status.
    DeviceEdit unnamed{" ", std::nullopt, std::nullopt, ManufacturedDate(), "unknown", "", ""};
    DeviceEdit badStatus{"Насос", std::nullopt, std::nullopt, ManufacturedDate(), "ok", "", ""};
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { counted.createDevice(" ", " ", std::nullopt, std::nullopt, ManufacturedDate()); },
         "Нужно хотя бы наименование или код"},
        {[&] { counted.addEntry(pump.id, newUuid(), false, QuickEntryKind::note, std::nullopt, ""); },
         "Запись без текста и без фотографии не сохраняется"},
        {[&] { counted.addEntry(pump.id, newUuid(), false, QuickEntryKind::note, "ok", "Текст"); },
         "Неизвестное техническое состояние: ok"},
        {[&] { counted.updateDevice(pump.id, unnamed); }, "Название не может быть пустым"},
        {[&] { counted.updateDevice(pump.id, badStatus); }, "Неизвестное техническое состояние: ok"},
    };
    for (const auto& [operation, refusal] : cases) EXPECT_EQ(refusalOf(operation), refusal);
    EXPECT_EQ(readings, 0);
}

TEST_F(FrameTest, ARefusalAfterWritesLeavesNothing) {
    const Device pump = addDevice("Насос");
    const auto before = counts();
    const std::string refusal = refusalOf([&] {
        // An event, a card change and a queued row are all written before the refusal, so the
        // rollback has something to undo in each table.
        inOperation([&](const WriteContext& context) {
            steps.writeEvent(context, Json::object(), pump.id, "note", "Запись");
            steps.applyDeviceChange(pump, Json::object({{"technical_status", "faulty"}}), context);
            steps.enqueue(context, OutboxKind::deviceEvent, Json::object({{"actor_text", nullptr}}));
            throw OperationRefused("Отказ после записи");
            // Never reached; it gives the body a return type other than void.
            return 0;
        });
    });
    EXPECT_EQ(refusal, "Отказ после записи");
    EXPECT_EQ(counts(), before);
    // The status change would not show in the counts, hence the comparison of the whole row.
    EXPECT_EQ(device(pump.id), pump);
}

TEST_F(FrameTest, AForcedDatabaseErrorRollsBackEveryOperation) {
    // The outbox row is written last, so every other row of the operation is in place when this fails.
    db.execute(
        "CREATE TRIGGER refuse_outbox BEFORE INSERT ON sync_outbox BEGIN SELECT RAISE(ABORT, 'forced'); END");
    const Device pump = addDevice("Насос");
    const Device archived =
        addDevice("Котёл", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2024, 1, 1); });
    // Taken after both cards are in place; the trigger guards only the outbox, so adding them
    // succeeds.
    const auto before = counts();
    // A valid edit that really changes the card, so the update gets as far as the outbox and is
    // not refused earlier.
    DeviceEdit edit{"Насос 2",
                    std::nullopt,
                    std::nullopt,
                    ManufacturedDate(2010, std::nullopt, std::nullopt),
                    "faulty",
                    "заметка",
                    ""};
    // Each operation has valid input and a card in the state it needs, such as the archived one
    // for restoring, so the trigger is the only thing that stops it.
    const std::function<void()> operations[] = {
        [&] { ops.createDevice("Насос", "Н-1", std::nullopt, std::nullopt, ManufacturedDate()); },
        [&] { ops.addEntry(pump.id, newUuid(), false, QuickEntryKind::fault, "faulty", "Течь"); },
        [&] { ops.updateDevice(pump.id, edit); },
        [&] { ops.archiveDevice(pump.id); },
        [&] { ops.restoreDevice(archived.id); },
    };
    for (const auto& operation : operations) {
        // The database error reaches the caller as it is, not turned into a refusal.
        EXPECT_THROW(operation(), DatabaseError);
        EXPECT_EQ(counts(), before);
    }
    // Updating, archiving and restoring change a card in place, which the counts cannot show, so
    // both cards are compared in full.
    EXPECT_EQ(device(pump.id), pump);
    EXPECT_EQ(device(archived.id), archived);
}

}  // namespace
}  // namespace norvane
