// Further codes and serial numbers, the primary code and the retirement of identifiers.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "data/identifiers.h"
#include "domain/operations.h"
#include "domain/operations_fixture.h"
#include "domain/register_snapshot.h"

namespace norvane {
namespace {

using test::filled;
using test::refusalOf;

using test::kSecond;

// Checks how adding, replacing and retiring a device's codes changes the identifier table, the
// audit records and the outbox. A test puts its starting rows in place with identifier() or
// primary(), which write straight to the table, then calls an operation on ops and reads the
// outcome through stored(), audits() and outbox(). A refused call is judged by its message and by
// an unchanged snapshot(). The clock stands at 09:30:15.123456 UTC on 17 May 2024: queued messages
// carry it in full, while validity dates are set to the whole second, and several cases turn on
// that difference.
class IdentifierOperationsTest : public test::OperationsTest {
  protected:
    // Bypasses ops, so the row leaves no audit record or outbox entry and later counts see only
    // the operation under test. The normalized code is computed before adjust runs: an adjust that
    // changed the code would have to change both columns. An empty adjust is skipped.
    DeviceIdentifier identifier(const std::string& deviceId, const std::string& code,
                                const std::function<void(DeviceIdentifiersCompanion&)>& adjust = {}) {
        auto row = DeviceIdentifiersCompanion::insert(newUuid(), deviceId, code, normalizeCode(code));
        if (adjust) adjust(row);
        return db.deviceIdentifiers().insertReturning(row);
    }
    // Without validFrom the start stays null, which keeps the row clear of the rule against ending
    // an identifier in the second it began. Capturing by reference works because identifier()
    // calls the lambda before it returns.
    DeviceIdentifier primary(const std::string& deviceId, const std::string& code,
                             std::optional<Instant> validFrom = {}) {
        return identifier(deviceId, code, [&](DeviceIdentifiersCompanion& row) {
            row.isPrimary = true;
            row.validFrom = validFrom;
        });
    }
    // Reads the row afresh, since the object a test got at insertion doesn't follow later updates.
    // The id must exist: the result is dereferenced without a check.
    DeviceIdentifier stored(const std::string& id) {
        return *db.deviceIdentifiers().selectOne("id = ?", params(id));
    }
    std::string snapshot() { return test::registerSnapshot(db); }
};

TEST_F(IdentifierOperationsTest, AddIdentifierStoresTheTrimmedCodeAndQueuesIt) {
    setActor("Петров П.");
    const Device pump = addDevice("Насос 3");

    const DeviceIdentifier added = ops.addIdentifier(pump.id, " sn  0042-a ", "serial_number");

    // Only the outer blanks go: the two spaces inside stay in the original. The normalized form
    // also folds them into one and raises the case, so " sn  0042-a " becomes "SN 0042-A".
    EXPECT_EQ(added.codeOriginal, "sn  0042-a");
    EXPECT_EQ(added.codeNormalized, "SN 0042-A");
    EXPECT_EQ(added.kind, "serial_number");
    EXPECT_EQ(added.namespace_, "internal");
    EXPECT_FALSE(added.isPrimary);
    EXPECT_FALSE(added.isSuperseded);
    // The start is cut to the whole second, although the queued message below gives the same
    // moment with its microseconds.
    EXPECT_EQ(added.validFrom, kSecond);
    EXPECT_FALSE(added.validTo);

    const auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].entityKind, "device_identifiers");
    EXPECT_EQ(records[0].operation, "insert");
    // The values are compared as text, so the order of the keys matters as well as their content.
    // The start date and the normalized code are not part of the audit record.
    EXPECT_EQ(
        records[0].newValues,
        filled(R"({"device_id":"$D","code_original":"sn  0042-a","is_primary":false,"kind":"serial_number"})",
               {{"D", pump.id}}));
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "add_identifier");
    EXPECT_EQ(queued[0].payload,
              filled(R"({"device_id":"$D","identifier_id":"$I","code":"sn  0042-a","kind":"serial_number",)"
                     R"("is_primary":false,"at":"2024-05-17T09:30:15.123456Z","actor_text":"Петров П."})",
                     {{"D", pump.id}, {"I", added.id}}));
    // The shared operation id is what ties an audit record to the queued message of the same
    // change.
    EXPECT_EQ(records[0].operationId, queued[0].operationId);
}

TEST_F(IdentifierOperationsTest, AddIdentifierRefusals) {
    const Device pump = addDevice("Насос 3");
    const Device other = addDevice("Насос 4");
    const Device archived =
        addDevice("Насос старый", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    identifier(pump.id, "AB-1");
    // Stored as a serial number so that the last case can ask for the same code under another
    // kind: uniqueness ignores the kind.
    identifier(other.id, "SN-9",
               [](DeviceIdentifiersCompanion& row) { row.kind = std::string("serial_number"); });

    struct Case {
        const char* name;
        std::string device;
        std::string code;
        std::string kind;
        std::string refusal;
    };
    // The first case breaks two rules at once and pins which is reported: the kind is checked
    // before the blank code. Messages quote the code trimmed but otherwise as typed, so " ab-1 "
    // collides with the stored AB-1 through its normalized form and is reported as «ab-1».
    const Case cases[] = {
        {"unknown kind, before the empty code", pump.id, "  ", "inventory_number",
         "Неизвестный вид обозначения: inventory_number"},
        {"blank code", pump.id, " \t ", "code", "Код не может быть пустым"},
        {"missing device", "missing", "X-1", "code", "Экземпляр не найден"},
        {"archived device", archived.id, "X-1", "code",
         "«Насос старый» в архиве: сначала верните карточку из архива"},
        {"active on this device in other case", pump.id, " ab-1 ", "serial_number",
         "Код «ab-1» уже есть у этой карточки"},
        {"another device's serial number, added as a code", pump.id, "sn-9", "code",
         "Код «sn-9» уже действует у «Насос 4». Откройте ту карточку или укажите другой код"},
    };
    // One snapshot serves the whole table because no case may change anything. A case that did
    // write would also make the later ones fail.
    const std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { ops.addIdentifier(c.device, c.code, c.kind); }), c.refusal);
        EXPECT_EQ(snapshot(), before);
    }
}

// A code is held only while its identifier is active. Either mark is enough to free it: OLD-5 has
// an end date in the past and is not superseded, OLD-6 is superseded and has no end date.
TEST_F(IdentifierOperationsTest, ACodeRetiredElsewhereCanBeAddedAgain) {
    const Device pump = addDevice("Насос 3");
    const Device other = addDevice("Насос 4");
    identifier(other.id, "OLD-5",
               [](DeviceIdentifiersCompanion& row) { row.validTo = makeUtcInstant(2024, 1, 1); });
    identifier(other.id, "OLD-6", [](DeviceIdentifiersCompanion& row) { row.isSuperseded = true; });

    EXPECT_EQ(ops.addIdentifier(pump.id, "old-5").deviceId, pump.id);
    EXPECT_EQ(ops.addIdentifier(pump.id, "old-6").deviceId, pump.id);
}

TEST_F(IdentifierOperationsTest, ChangePrimaryCodeRetiresTheOldAndAddsTheNew) {
    setActor("Петров П.");
    const Device pump = addDevice("Насос 3");
    const DeviceIdentifier old = primary(pump.id, "PRM-1");

    const DeviceIdentifier now = ops.changePrimaryCode(pump.id, " NEW-2 ");

    EXPECT_EQ(now.codeOriginal, "NEW-2");
    EXPECT_EQ(now.codeNormalized, "NEW-2");
    EXPECT_TRUE(now.isPrimary);
    EXPECT_EQ(now.kind, "code");
    EXPECT_EQ(now.namespace_, "internal");
    EXPECT_EQ(now.validFrom, kSecond);
    const DeviceIdentifier retired = stored(old.id);
    EXPECT_FALSE(retired.isPrimary);
    // The old code ends at the very second the new one starts, so the device has neither a gap nor
    // an overlap between its primary codes.
    EXPECT_EQ(retired.validTo, kSecond);

    const auto records = audits();
    // Two rows change, so there are two audit records, and their order is fixed: the old primary
    // is retired first, then the new row is inserted.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].entityId, old.id);
    EXPECT_EQ(records[0].operation, "update");
    EXPECT_EQ(records[0].changedFields, R"(["valid_to","is_primary"])");
    EXPECT_EQ(records[0].newValues, R"({"valid_to":"2024-05-17T09:30:15.123456Z","is_primary":false})");
    EXPECT_EQ(records[0].oldValues, R"({"valid_to":null,"is_primary":true})");
    EXPECT_EQ(records[1].entityId, now.id);
    EXPECT_EQ(records[1].operation, "insert");
    EXPECT_EQ(records[1].newValues,
              filled(R"({"device_id":"$D","code_original":"NEW-2","is_primary":true})", {{"D", pump.id}}));

    const auto queued = outbox();
    // The change is queued as one message naming both identifiers, not as a retirement followed by
    // an addition.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "change_code");
    EXPECT_EQ(
        queued[0].payload,
        filled(R"({"device_id":"$D","old_identifier_id":"$O","old_code":"PRM-1","new_identifier_id":"$N",)"
               R"("new_code":"NEW-2","at":"2024-05-17T09:30:15.123456Z","actor_text":"Петров П."})",
               {{"D", pump.id}, {"O", old.id}, {"N", now.id}}));
    for (const auto& record : records) EXPECT_EQ(record.operationId, queued[0].operationId);
}

// Each case gets its own device with an optional primary PRM 1 and a serial number SN-77, then
// asks for one new code. All cases share one database, so totals are compared with their values
// just before the call.
TEST_F(IdentifierOperationsTest, ChangePrimaryCodeCases) {
    struct Register {
        Device device;
        std::optional<DeviceIdentifier> oldPrimary;
        std::optional<DeviceIdentifier> serial;
    };
    struct Case {
        const char* name;
        std::optional<Instant> primaryFrom;  // no primary at all when hasPrimary is false
        bool hasPrimary;
        std::string code;
        // Empty means the change must succeed, since refusalOf gives an empty text when nothing is
        // refused.
        std::string refusal;
        bool promotesSerial = false;
        std::optional<Instant> oldEnds = {};  // valid_to of the old primary, and valid_from of a new row
        std::string at = "2024-05-17T09:30:15.123456Z";
    };
    // An end must fall in a later whole second than the start. A primary begun at 09:30:15.9
    // shares second 15 with the clock and is refused, while one begun at 09:30:14 ends at
    // 09:30:15. One begun at 09:40:00, ahead of the clock, ends at 09:40:01, and the new row and
    // the queued time take that moment too.
    const Case cases[] = {
        {"promotes the device's own serial number", {}, true, " sn-77 ", "", true, kSecond},
        {"a device without a primary retires nothing", {}, false, "NEW-2", "", false, {}},
        {"the primary's own code in other case and spacing",
         {},
         true,
         " prm   1 ",
         "«prm   1» уже основной код этой карточки"},
        {"old primary made in the same whole second", makeUtcInstant(2024, 5, 17, 9, 30, 15, 900000), true,
         "NEW-2", "Обозначение введено секунду назад: повторите смену через мгновение"},
        {"old primary made a second earlier", makeUtcInstant(2024, 5, 17, 9, 30, 14), true, "NEW-2", "",
         false, kSecond},
        {"old primary dated ahead of this clock ends a second after its start",
         makeUtcInstant(2024, 5, 17, 9, 40, 0), true, "NEW-2", "", false,
         makeUtcInstant(2024, 5, 17, 9, 40, 1), "2024-05-17T09:40:01.000Z"},
        {"code held by another device",
         {},
         true,
         "ZZ-9",
         "Код «ZZ-9» уже действует у «Насос чужой». Откройте ту карточку или укажите другой код"},
    };
    const Device other = addDevice("Насос чужой");
    // This row is left out of the update in the loop, because the last case needs ZZ-9 to be still
    // active on another device.
    identifier(other.id, "ZZ-9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Codes are unique among active identifiers: the previous case's ones step aside.
        db.execute(
            "UPDATE device_identifiers SET is_superseded = 1 WHERE valid_to IS NULL AND device_id <> ?",
            params(other.id));
        Register r{addDevice("Насос"), {}, {}};
        if (c.hasPrimary) r.oldPrimary = primary(r.device.id, "PRM 1", c.primaryFrom);
        r.serial = identifier(r.device.id, "SN-77", [](DeviceIdentifiersCompanion& row) {
            row.kind = std::string("serial_number");
        });
        const std::string before = snapshot();
        const std::int64_t identifiers = db.deviceIdentifiers().countWhere();
        const size_t queuedBefore = outbox().size();

        DeviceIdentifier result;
        // On a refusal result keeps its default value, so it is read only after the refusal branch
        // has moved on to the next case.
        const std::string refusal = refusalOf([&] { result = ops.changePrimaryCode(r.device.id, c.code); });
        EXPECT_EQ(refusal, c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_EQ(snapshot(), before);
            continue;
        }
        EXPECT_TRUE(result.isPrimary);
        // Asking for a code the device already holds turns that row into the primary: " sn-77 "
        // finds SN-77, no row is added, and the row remains a serial number.
        if (c.promotesSerial) {
            EXPECT_EQ(result.id, r.serial->id);
            EXPECT_EQ(result.kind, "serial_number");
            EXPECT_EQ(db.deviceIdentifiers().countWhere(), identifiers);
        } else {
            EXPECT_NE(result.id, r.serial->id);
            // The fallback serves the device without a primary: there is no old end to continue
            // from, so the new row starts at the clock's whole second.
            EXPECT_EQ(result.validFrom, c.oldEnds.value_or(kSecond));
            EXPECT_EQ(db.deviceIdentifiers().countWhere(), identifiers + 1);
        }
        const auto queued = outbox();
        ASSERT_EQ(queued.size(), queuedBefore + 1);
        const Json payload = Json::parse(queued.back().payload);
        EXPECT_EQ(payload["new_identifier_id"], result.id);
        EXPECT_EQ(payload["at"], c.at);
        if (r.oldPrimary) {
            const DeviceIdentifier old = stored(r.oldPrimary->id);
            EXPECT_FALSE(old.isPrimary);
            EXPECT_EQ(old.validTo, c.oldEnds);
            EXPECT_EQ(payload["old_identifier_id"], old.id);
            EXPECT_EQ(payload["old_code"], "PRM 1");
        } else {
            // The keys stay in the message with null values when there was no primary to retire.
            EXPECT_TRUE(payload["old_identifier_id"].is_null());
            EXPECT_TRUE(payload["old_code"].is_null());
        }
    }
}

TEST_F(IdentifierOperationsTest, ChangePrimaryCodeLeavesIdentifiersOfOtherNamespacesAlone) {
    const Device pump = addDevice("Насос 3");
    const DeviceIdentifier server = identifier(pump.id, "SRV-1", [](DeviceIdentifiersCompanion& row) {
        row.namespace_ = std::string("server");
        row.isPrimary = true;
    });

    // The server's primary is not this device's primary: nothing is retired and its code is not promoted.
    const DeviceIdentifier now = ops.changePrimaryCode(pump.id, "srv-1");

    EXPECT_NE(now.id, server.id);
    EXPECT_EQ(now.namespace_, "internal");
    // Comparing the whole row shows that no column of the foreign identifier was touched, its
    // primary flag included.
    EXPECT_EQ(stored(server.id), server);
    EXPECT_TRUE(Json::parse(outbox().back().payload)["old_identifier_id"].is_null());
}

TEST_F(IdentifierOperationsTest, RetireIdentifierEndsItAndQueuesIt) {
    const Device pump = addDevice("Насос 3");
    const DeviceIdentifier code = identifier(pump.id, "AB-1");

    ops.retireIdentifier(code.id);

    const DeviceIdentifier retired = stored(code.id);
    EXPECT_EQ(retired.validTo, kSecond);
    EXPECT_FALSE(retired.isPrimary);
    const auto records = audits();
    ASSERT_EQ(records.size(), 1u);
    // Only the end date is listed because the identifier was not primary. Retiring a primary lists
    // is_primary as well, as the next test shows.
    EXPECT_EQ(records[0].changedFields, R"(["valid_to"])");
    EXPECT_EQ(records[0].newValues, R"({"valid_to":"2024-05-17T09:30:15.123456Z"})");
    EXPECT_EQ(records[0].oldValues, R"({"valid_to":null})");
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "retire_identifier");
    EXPECT_EQ(
        queued[0].payload,
        filled(R"({"device_id":"$D","identifier_id":"$I","code":"AB-1","at":"2024-05-17T09:30:15.123456Z",)"
               R"("actor_text":null})",
               {{"D", pump.id}, {"I", code.id}}));

    // Retiring is not repeatable: a second call is refused and doesn't move the end date.
    EXPECT_EQ(refusalOf([&] { ops.retireIdentifier(code.id); }), "Обозначение «AB-1» уже не действует");
}

TEST_F(IdentifierOperationsTest, RetiringThePrimaryLeavesTheDeviceWithoutOne) {
    const Device pump = addDevice("Насос 3");
    const DeviceIdentifier code = primary(pump.id, "PRM-1");

    ops.retireIdentifier(code.id);

    EXPECT_FALSE(stored(code.id).isPrimary);
    EXPECT_EQ(audits().at(0).changedFields, R"(["valid_to","is_primary"])");
}

TEST_F(IdentifierOperationsTest, RetireIdentifierRefusals) {
    const Device pump = addDevice("Насос 3");
    const Device archived =
        addDevice("Насос старый", [](DevicesCompanion& row) { row.archivedAt = kSecond; });
    const DeviceIdentifier ofArchived = identifier(archived.id, "AR-1");
    const DeviceIdentifier superseded =
        identifier(pump.id, "SU-1", [](DeviceIdentifiersCompanion& row) { row.isSuperseded = true; });
    const DeviceIdentifier server = identifier(
        pump.id, "SRV-1", [](DeviceIdentifiersCompanion& row) { row.namespace_ = std::string("server"); });
    // Starts later than the clock's 15.123456, yet within the same whole second. It is therefore
    // refused rather than treated as dated ahead, which begins with the next second.
    const DeviceIdentifier fresh = identifier(pump.id, "FR-1", [](DeviceIdentifiersCompanion& row) {
        row.validFrom = makeUtcInstant(2024, 5, 17, 9, 30, 15, 999999);
    });

    struct Case {
        const char* name;
        std::string id;
        std::string refusal;
    };
    // An identifier of another namespace gets the same answer as an id that doesn't exist. A
    // superseded one counts as no longer active even though it has no end date.
    const Case cases[] = {
        {"missing", "missing", "Обозначение не найдено"},
        {"of another namespace", server.id, "Обозначение не найдено"},
        {"its device archived", ofArchived.id, "«Насос старый» в архиве: сначала верните карточку из архива"},
        {"superseded", superseded.id, "Обозначение «SU-1» уже не действует"},
        {"made in the same whole second", fresh.id,
         "Обозначение введено секунду назад: повторите смену через мгновение"},
    };
    const std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf([&] { ops.retireIdentifier(c.id); }), c.refusal);
        EXPECT_EQ(snapshot(), before);
    }

    // One second later the clock reads 09:30:16.123456. The end becomes second 16, which is after
    // the start's second 15, so the call that was just refused goes through.
    clock.advance(std::chrono::seconds(1));
    ops.retireIdentifier(fresh.id);
    EXPECT_EQ(stored(fresh.id).validTo, makeUtcInstant(2024, 5, 17, 9, 30, 16));
}

// Ending at the clock's time would put the end before the start, 00:00:00 on 18 May. The end is
// moved to one second after the start, and the audit record and the queued message report that
// moved moment, not the time of the call.
TEST_F(IdentifierOperationsTest, RetiringAnIdentifierDatedAheadEndsItASecondAfterItsStart) {
    const Device pump = addDevice("Насос 3");
    const DeviceIdentifier ahead = identifier(pump.id, "AH-1", [](DeviceIdentifiersCompanion& row) {
        row.validFrom = makeUtcInstant(2024, 5, 18);
    });

    ops.retireIdentifier(ahead.id);

    EXPECT_EQ(stored(ahead.id).validTo, makeUtcInstant(2024, 5, 18, 0, 0, 1));
    EXPECT_EQ(audits().at(0).newValues, R"({"valid_to":"2024-05-18T00:00:01.000Z"})");
    EXPECT_NE(outbox().at(0).payload.find(R"("at":"2024-05-18T00:00:01.000Z")"), std::string::npos);
}

}  // namespace
}  // namespace norvane
