// Creating a card and looking up cards by code.
#include <algorithm>

#include "operations_fixture.h"

namespace norvane {
namespace {

using test::kAt;
using test::refusalOf;

// Adds nothing to the shared fixture; it gives these cases a suite name of their own.
class DeviceCreationTest : public test::OperationsTest {};

// One call has to leave four things that agree with each other: the returned card, one identifier
// row, one queued operation and two audit records. The checks follow that order and reuse the ids
// generated on the way.
TEST_F(DeviceCreationTest, WireFormOfACardWithCodeTypePlaceAndDate) {
    // The blanks around the actor are there to be dropped: the payload and both audit records
    // expect "Иванов И. И." without them.
    setActor("  Иванов И. И. ");
    const std::string type = addType("Насос центробежный");
    const std::string place = addLocation("Цех №1");
    // Name and code are padded with blanks and a tab, and the day is left out, so trimming and a
    // partial date are tested in the same call.
    const Device created =
        ops.createDevice("  Насос \t", " цн-01 ", type, place, ManufacturedDate(2010, 5, std::nullopt, true));

    // The display name is the trimmed name, one space and the trimmed code as typed. Its
    // normalized form is in lower case, whereas the normalized code below is in upper case.
    EXPECT_EQ(created.displayName, "Насос цн-01");
    EXPECT_EQ(created.displayNameNormalized, "насос цн-01");
    EXPECT_EQ(created.version, 1);
    EXPECT_EQ(created.technicalStatus, "unknown");
    EXPECT_EQ(created.manufacturedYear, 2010);
    EXPECT_EQ(created.manufacturedMonth, 5);
    EXPECT_FALSE(created.manufacturedDay.has_value());
    EXPECT_TRUE(created.manufacturedDateIsEstimated);
    // The returned card must equal the one looked up by its id, so a caller need not read it again
    // after creating it.
    EXPECT_EQ(created, device(created.id));

    const auto identifiers = db.deviceIdentifiers().select();
    ASSERT_EQ(identifiers.size(), 1u);
    const auto& code = identifiers[0];
    EXPECT_EQ(code.deviceId, created.id);
    // The code is kept twice: trimmed but in the typed case for display, and in upper case for
    // comparison.
    EXPECT_EQ(code.codeOriginal, "цн-01");
    EXPECT_EQ(code.codeNormalized, "ЦН-01");
    EXPECT_TRUE(code.isPrimary);
    EXPECT_EQ(code.namespace_, "internal");
    EXPECT_EQ(code.kind, "code");
    EXPECT_FALSE(code.isSuperseded);
    EXPECT_FALSE(code.validFrom.has_value());
    EXPECT_FALSE(code.validTo.has_value());

    // The ids are generated at run time, so the expected JSON is a template whose $ names are
    // filled from this map.
    const std::map<std::string, std::string> ids = {
        {"D", created.id}, {"I", code.id}, {"T", type}, {"L", place}, {"AT", kAt}};
    const auto queued = outbox();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "create_device");
    // The payload is compared as text, so the order of keys counts and the missing day has to
    // appear as null instead of being left out.
    EXPECT_EQ(
        queued[0].payload,
        test::filled(R"({"device_id":"$D","display_name":"Насос цн-01","code":"цн-01","identifier_id":"$I",)"
                     R"("device_type_id":"$T","current_location_id":"$L",)"
                     R"("manufactured":{"year":2010,"month":5,"day":null,"estimated":true},)"
                     R"("at":"$AT","actor_text":"Иванов И. И."})",
                     ids));
    // The type and place ids are not entities of the operation.
    const auto [first, second] = std::minmax(created.id, code.id);
    // The two ids stand in text order, not by role: the identifier's id comes first whenever it is
    // the smaller string. The references returned by minmax stay valid because both strings are
    // still alive here.
    EXPECT_EQ(queued[0].entityIds, "[\"" + first + "\",\"" + second + "\"]");

    const auto audit = audits();
    // The card's record comes before its identifier's, the order in which one refers to the other.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].entityKind, "devices");
    EXPECT_EQ(audit[0].entityId, created.id);
    EXPECT_EQ(audit[0].operation, "insert");
    // The parts of the date are audited as the single field "manufactured". The normalized name
    // and the default status are not listed as changes.
    EXPECT_EQ(audit[0].changedFields,
              R"(["display_name","device_type_id","current_location_id","manufactured"])");
    EXPECT_EQ(audit[0].oldValues, "{}");
    EXPECT_EQ(
        audit[0].newValues,
        test::filled(R"({"display_name":"Насос цн-01","device_type_id":"$T","current_location_id":"$L",)"
                     R"("manufactured":{"year":2010,"month":5,"day":null,"estimated":true}})",
                     ids));
    // The card's record carries version 1, the version the new card has. The identifier's record
    // below carries none.
    EXPECT_EQ(audit[0].baseVersion, 1);
    EXPECT_EQ(audit[1].entityKind, "device_identifiers");
    EXPECT_EQ(audit[1].entityId, code.id);
    EXPECT_EQ(audit[1].operation, "insert");
    EXPECT_EQ(audit[1].changedFields, R"(["device_id","code_original","is_primary"])");
    EXPECT_EQ(audit[1].newValues,
              test::filled(R"({"device_id":"$D","code_original":"цн-01","is_primary":true})", ids));
    EXPECT_FALSE(audit[1].baseVersion.has_value());
    // Both records share the operation id of the queued entry, which ties the audit trail to what
    // was queued.
    for (const auto& record : audit) {
        EXPECT_EQ(record.actorText, "Иванов И. И.");
        EXPECT_EQ(record.operationId, queued[0].operationId);
        EXPECT_EQ(record.recordedAt, makeUtcInstant(2024, 5, 17, 9, 30, 15));
    }
}

// Either half of the name may be missing. A code of blanks counts as no code: no identifier row is
// written, one audit record remains instead of two, and the payload holds null for both code and
// identifier_id.
TEST_F(DeviceCreationTest, ANameAloneOrACodeAlone) {
    const Device named = ops.createDevice("Задвижка", "  ", std::nullopt, std::nullopt, ManufacturedDate());
    EXPECT_EQ(named.displayName, "Задвижка");
    EXPECT_EQ(db.deviceIdentifiers().countWhere(), 0);
    EXPECT_EQ(audits().size(), 1u);
    // No actor was set in this test, so actor_text is null. An unset date still appears as an
    // object with null parts and estimated false.
    EXPECT_EQ(outbox()[0].payload,
              test::filled(R"({"device_id":"$D","display_name":"Задвижка","code":null,"identifier_id":null,)"
                           R"("device_type_id":null,"current_location_id":null,)"
                           R"("manufactured":{"year":null,"month":null,"day":null,"estimated":false},)"
                           R"("at":"$AT","actor_text":null})",
                           {{"D", named.id}, {"AT", kAt}}));

    // With an empty name the code alone becomes the display name, with no joining space in front.
    const Device coded = ops.createDevice("", "ЗД-7", std::nullopt, std::nullopt, ManufacturedDate());
    EXPECT_EQ(coded.displayName, "ЗД-7");
}

// The early cases break several rules in one call, so the message returned shows which check ran
// first: name or code, then type, then place, then the code's holder.
TEST_F(DeviceCreationTest, RefusalsInTheirOrderWriteNothing) {
    // The holder is archived on purpose: archiving a card does not free its code.
    const Device holder =
        addDevice("Старый насос", [](DevicesCompanion& row) { row.archivedAt = makeUtcInstant(2023, 1, 1); });
    addIdentifier(holder.id, "Н-1");
    const Device serialHolder = addDevice("Двигатель");
    addIdentifier(serialHolder.id, "SN 100",
                  [](DeviceIdentifiersCompanion& row) { row.kind = std::string("serial_number"); });
    const std::string type = addType("Насос");
    // Counted after the setup rows are in, so any difference later comes from a refused call.
    const auto before = counts();
    // The messages quote the code trimmed but otherwise as typed: " н-1 " becomes «н-1», while «sn
    // 100» keeps its two inner blanks although it matched the stored "SN 100".
    struct Case {
        const char* name;
        std::function<void()> create;
        std::string refusal;
    } cases[] = {
        {"nothing to name the card", [&] { ops.createDevice(" ", "\t", "t-x", "l-x", ManufacturedDate()); },
         "Нужно хотя бы наименование или код"},
        {"type before place and code",
         [&] { ops.createDevice("Насос", "н-1", "t-x", "l-x", ManufacturedDate()); },
         "Такого типа устройства нет"},
        {"place before code", [&] { ops.createDevice("Насос", "н-1", type, "l-x", ManufacturedDate()); },
         "Такого места нет"},
        {"code held by an archived card",
         [&] { ops.createDevice("Насос", " н-1 ", std::nullopt, std::nullopt, ManufacturedDate()); },
         "Код «н-1» уже действует у «Старый насос». Откройте ту карточку или укажите другой код"},
        {"a serial number counts as well",
         [&] { ops.createDevice("", "sn  100", std::nullopt, std::nullopt, ManufacturedDate()); },
         "Код «sn  100» уже действует у «Двигатель». Откройте ту карточку или укажите другой код"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf(c.create), c.refusal) << c.name;
        // Compared after each case, so a partial write is reported under the name of the case that
        // caused it.
        EXPECT_EQ(counts(), before) << c.name;
    }
}

// Three cards carry the code, and each fails one condition for holding it: its validity has ended,
// it is superseded, or it belongs to another namespace. The fourth card has no code at all.
TEST_F(DeviceCreationTest, RetiredCodesDoNotBlockButStillMatch) {
    const Device retired = addDevice("Насос старый");
    addIdentifier(retired.id, "Н-2",
                  [](DeviceIdentifiersCompanion& row) { row.validTo = makeUtcInstant(2023, 1, 1); });
    const Device superseded = addDevice("Насос замененный");
    addIdentifier(superseded.id, "н-2", [](DeviceIdentifiersCompanion& row) { row.isSuperseded = true; });
    const Device foreign = addDevice("Насос чужой");
    addIdentifier(foreign.id, "Н-2",
                  [](DeviceIdentifiersCompanion& row) { row.namespace_ = std::string("vendor"); });
    addDevice("Насос без кода");

    // None of the three counts as a holder, so the creation that follows is accepted with the same
    // code.
    EXPECT_FALSE(ops.activeHolderOfCode("н-2").has_value());
    const Device created =
        ops.createDevice("Насос новый", "н-2", std::nullopt, std::nullopt, ManufacturedDate());
    // The lookup ignores case and outer blanks, so " Н-2 " finds the card created with "н-2".
    EXPECT_EQ(ops.activeHolderOfCode(" Н-2 ")->id, created.id);

    std::vector<std::string> names;
    // This lookup is wider than the holder check: it also returns the ended, superseded and vendor
    // codes, four cards in all.
    for (const auto& match : ops.matchesForCode("н-2")) names.push_back(match.displayName);
    // Sorted here so that the test does not depend on the order of the matches.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Насос замененный", "Насос новый н-2", "Насос старый",
                                               "Насос чужой"}));
    // A blank code matches nothing, not even the card that has no code.
    EXPECT_TRUE(ops.matchesForCode(" \t ").empty());
    EXPECT_TRUE(ops.matchesForCode("Н-3").empty());
    EXPECT_FALSE(ops.activeHolderOfCode("  ").has_value());
}

}  // namespace
}  // namespace norvane
