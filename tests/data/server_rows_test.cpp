/*
 * Checks how JSON rows become table companions and how location rows are put in
 * parent-before-child order. A converter test parses a literal row, converts it and compares the
 * result with a companion filled in by hand, through toString() for a whole row or get() for
 * single columns. Expected failures are told apart by exception class and by the key or table
 * named in the message. Event rows also take a clock, because a row without a recording time gets
 * its time from there. The ordering tests build small parent graphs and compare the ids that come
 * back, so both the order and the omissions count.
 */
#include "data/server_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/fixed_clock.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// The text must be valid JSON, since parse throws on anything else. The literals below may run
// over several lines because line breaks between JSON members are plain whitespace.
Json row(const char* text) { return Json::parse(text); }

// Compares the TZ variable as text, so a machine that is in Moscow time by its system settings but
// has TZ unset counts as not matching. The null check comes first because a std::string must not
// be built from a null pointer.
bool underMoscowTime() {
    const char* zone = std::getenv("TZ");
    return zone != nullptr && std::string(zone) == "Europe/Moscow";
}

// Each converter gets two rows, one with the optional keys left out and one with them set to null,
// and both must equal the same companion. A new column with a default needs an entry in the
// expected companion and a null in the second row.
TEST(ServerRowConverters, MissingAndNullKeysBothGiveTheStatedDefaultsInEveryColumn) {
    test::FixedClock clock;

    DeviceTypesCompanion type;
    type.id = "t1";
    // A missing name becomes an empty text, while the design number and revision below become
    // null. The same split holds for the other tables: some columns have a stated fallback and the
    // rest are null.
    type.name = "";
    type.designNumber = std::nullopt;
    type.revision = std::nullopt;
    EXPECT_EQ(deviceTypeOf(row(R"({"id":"t1"})")).toString(), type.toString());
    EXPECT_EQ(deviceTypeOf(row(R"({"id":"t1","name":null,"design_number":null,"revision":null})")).toString(),
              type.toString());

    LocationsCompanion location;
    location.id = "l1";
    location.name = "";
    location.parentLocationId = std::nullopt;
    EXPECT_EQ(locationOf(row(R"({"id":"l1"})")).toString(), location.toString());
    EXPECT_EQ(locationOf(row(R"({"id":"l1","name":null,"parent_location_id":null})")).toString(),
              location.toString());

    DevicesCompanion device;
    device.id = "d1";
    device.deviceTypeId = std::nullopt;
    device.displayName = "";
    // Normalising the default empty name gives an empty text, not null, so the two name columns
    // agree even when the row has no name.
    device.displayNameNormalized = "";
    device.technicalStatus = "unknown";
    device.manufacturedYear = std::nullopt;
    device.manufacturedMonth = std::nullopt;
    device.manufacturedDay = std::nullopt;
    device.manufacturedDateIsEstimated = false;
    device.currentLocationId = std::nullopt;
    device.notes = std::nullopt;
    device.individualRestrictions = std::nullopt;
    device.legacySetupText = std::nullopt;
    device.legacyStateText = std::nullopt;
    device.legacySoftwareText = std::nullopt;
    device.legacyHistoryText = std::nullopt;
    device.legacyManufacturedText = std::nullopt;
    device.manufacturerText = std::nullopt;
    device.archivedAt = std::nullopt;
    // The local version falls back to 1, but the server version stays null. The fallback is
    // therefore not copied across: a row with version 7 fills both columns with 7, a row without a
    // version fills just this one.
    device.version = std::int64_t{1};
    device.serverVersion = std::nullopt;
    EXPECT_EQ(deviceOf(row(R"({"id":"d1"})")).toString(), device.toString());
    EXPECT_EQ(deviceOf(row(R"({"id":"d1","display_name":null,"version":null,"device_type_id":null,
        "technical_status":null,"manufactured_year":null,"manufactured_month":null,"manufactured_day":null,
        "manufactured_date_is_estimated":null,"current_location_id":null,"notes":null,
        "individual_restrictions":null,"legacy_setup_text":null,"legacy_state_text":null,
        "legacy_software_text":null,"legacy_history_text":null,"legacy_manufactured_text":null,
        "manufacturer_text":null,"archived_at":null})"))
                  .toString(),
              device.toString());

    DeviceIdentifiersCompanion identifier;
    identifier.id = "i1";
    identifier.deviceId = "d1";
    // The trailing underscore is needed because namespace is a C++ keyword; the key in the row is
    // plain "namespace".
    identifier.namespace_ = "internal";
    identifier.kind = "code";
    identifier.codeOriginal = "";
    identifier.codeNormalized = "";
    identifier.isPrimary = false;
    identifier.isSuperseded = false;
    identifier.validFrom = std::nullopt;
    identifier.validTo = std::nullopt;
    EXPECT_EQ(identifierOf(row(R"({"id":"i1","device_id":"d1"})")).toString(), identifier.toString());
    EXPECT_EQ(identifierOf(row(R"({"id":"i1","device_id":"d1","code_original":null,"namespace":null,
        "kind":null,"is_primary":null,"is_superseded":null,"valid_from":null,"valid_to":null})"))
                  .toString(),
              identifier.toString());

    DeviceEventsCompanion event;
    event.id = "e1";
    event.deviceId = "d1";
    event.eventType = "";
    event.title = std::nullopt;
    event.description = std::nullopt;
    event.occurredAt = std::nullopt;
    event.occurredDatePrecision = "unknown";
    event.occurredDateIsEstimated = false;
    // Without a recording time the event takes the time of the clock passed in. The expected value
    // is read here and the conversions run later, so the comparison relies on the clock standing
    // still in between.
    event.recordedAt = clock.now();
    event.status = "draft";
    event.sourceKind = "manual";
    event.detailsJson = std::nullopt;
    event.actorText = std::nullopt;
    event.correctionOfEventId = std::nullopt;
    EXPECT_EQ(eventOf(row(R"({"id":"e1","device_id":"d1"})"), clock.clock()).toString(), event.toString());
    EXPECT_EQ(eventOf(row(R"({"id":"e1","device_id":"d1","event_type":null,"recorded_at":null,"title":null,
        "description":null,"occurred_at":null,"occurred_date_precision":null,"occurred_date_is_estimated":null,
        "status":null,"source_kind":null,"details_json":null,"actor_text":null,
        "correction_of_event_id":null})"),
                      clock.clock())
                  .toString(),
              event.toString());

    AssemblyMembershipsCompanion membership;
    membership.id = "m1";
    membership.parentDeviceId = "d1";
    membership.childDeviceId = "d2";
    membership.slotLabel = std::nullopt;
    membership.installedAt = std::nullopt;
    membership.removedAt = std::nullopt;
    membership.installedDatePrecision = "unknown";
    membership.removedDatePrecision = "unknown";
    // This boolean defaults to true, unlike the other booleans in these tables, which default to
    // false. A shared "missing means false" rule would break it.
    membership.isVerified = true;
    membership.isRemoved = false;
    membership.sourceKind = "manual";
    membership.installEventId = std::nullopt;
    membership.removeEventId = std::nullopt;
    EXPECT_EQ(membershipOf(row(R"({"id":"m1","parent_device_id":"d1","child_device_id":"d2"})")).toString(),
              membership.toString());
    EXPECT_EQ(membershipOf(row(R"({"id":"m1","parent_device_id":"d1","child_device_id":"d2","slot_label":null,
        "installed_at":null,"removed_at":null,"installed_date_precision":null,"removed_date_precision":null,
        "is_verified":null,"is_removed":null,"source_kind":null,"install_event_id":null,
        "remove_event_id":null})"))
                  .toString(),
              membership.toString());
}

// The values differ from the defaults of the previous test, so a key that the converter ignored
// would show up as a default in the comparison. The rows also carry keys that must have no effect:
// ready-made normalised texts, a server version and an unknown column.
TEST(ServerRowConverters, GivenKeysFillTheirColumnsAndNormalisedTextsAreRecomputed) {
    const auto device = deviceOf(row(R"({"id":"d1","display_name":"  Блок   Питания ","version":7,
        "display_name_normalized":"ignored","device_type_id":"t1","technical_status":"faulty",
        "manufactured_year":2019,"manufactured_month":3,"manufactured_day":9,
        "manufactured_date_is_estimated":true,"current_location_id":"l1","notes":"n","individual_restrictions":"r",
        "legacy_setup_text":"s","legacy_state_text":"st","legacy_software_text":"sw","legacy_history_text":"h",
        "legacy_manufactured_text":"m","manufacturer_text":"mk","archived_at":"2024-05-01T10:20:30Z",
        "server_version":99,"some_future_column":[1,2]})"));
    DevicesCompanion expected;
    expected.id = "d1";
    expected.deviceTypeId = "t1";
    // The display name is stored exactly as sent, with its outer and repeated spaces; tidying
    // applies to the normalised column alone.
    expected.displayName = "  Блок   Питания ";
    // Recomputed from the display name: outer spaces go, the run of three inner spaces becomes one
    // and the letters become lower case, Cyrillic included. The "ignored" text sent by the row is
    // not used.
    expected.displayNameNormalized = "блок питания";
    expected.technicalStatus = "faulty";
    expected.manufacturedYear = std::int64_t{2019};
    expected.manufacturedMonth = std::int64_t{3};
    expected.manufacturedDay = std::int64_t{9};
    expected.manufacturedDateIsEstimated = true;
    expected.currentLocationId = "l1";
    expected.notes = "n";
    expected.individualRestrictions = "r";
    expected.legacySetupText = "s";
    expected.legacyStateText = "st";
    expected.legacySoftwareText = "sw";
    expected.legacyHistoryText = "h";
    expected.legacyManufacturedText = "m";
    expected.manufacturerText = "mk";
    expected.archivedAt = makeUtcInstant(2024, 5, 1, 10, 20, 30);
    expected.version = std::int64_t{7};
    // Taken from "version", not from "server_version": the row sends 7 and 99, and both columns
    // must hold 7.
    expected.serverVersion = std::int64_t{7};
    EXPECT_EQ(device.toString(), expected.toString());

    const auto identifier = identifierOf(row(R"({"id":"i1","device_id":"d1","code_original":" ab-12  c ",
        "code_normalized":"ignored","namespace":"serial","kind":"serial","is_primary":true,"is_superseded":true,
        "valid_from":"2024-05-01T10:20:30.250+03:00","valid_to":"2024-06-01T00:00:00-0130"})"));
    DeviceIdentifiersCompanion expectedIdentifier;
    expectedIdentifier.id = "i1";
    expectedIdentifier.deviceId = "d1";
    expectedIdentifier.namespace_ = "serial";
    expectedIdentifier.kind = "serial";
    expectedIdentifier.codeOriginal = " ab-12  c ";
    // Codes are folded to upper case, the opposite of display names. " ab-12  c " loses its outer
    // spaces, its double space becomes single and the hyphen stays, which gives "AB-12 C".
    expectedIdentifier.codeNormalized = "AB-12 C";
    expectedIdentifier.isPrimary = true;
    expectedIdentifier.isSuperseded = true;
    // 10:20:30.250 at +03:00 is 07:20:30.250 in UTC. The last argument counts microseconds, so a
    // quarter of a second is 250000.
    expectedIdentifier.validFrom = makeUtcInstant(2024, 5, 1, 7, 20, 30, 250000);
    // The offset is written without a colon and is negative, so it is added: midnight at -0130 is
    // 01:30 in UTC on the same day.
    expectedIdentifier.validTo = makeUtcInstant(2024, 6, 1, 1, 30, 0);
    EXPECT_EQ(identifier.toString(), expectedIdentifier.toString());

    test::FixedClock clock;
    // The row has its own recording time, which must win over the clock that is passed in.
    const auto event = eventOf(row(R"({"id":"e1","device_id":"d1","event_type":"repair",
        "recorded_at":"2024-05-02T08:00:00Z","title":"T","description":"D","occurred_at":"2024-05-01T12:00:00Z",
        "occurred_date_precision":"day","occurred_date_is_estimated":true,"status":"confirmed",
        "source_kind":"import","details_json":"{\"a\":1}","actor_text":"Иванов","correction_of_event_id":"e0"})"),
                               clock.clock());
    DeviceEventsCompanion expectedEvent;
    expectedEvent.id = "e1";
    expectedEvent.deviceId = "d1";
    expectedEvent.eventType = "repair";
    expectedEvent.title = "T";
    expectedEvent.description = "D";
    expectedEvent.occurredAt = makeUtcInstant(2024, 5, 1, 12);
    expectedEvent.occurredDatePrecision = "day";
    expectedEvent.occurredDateIsEstimated = true;
    expectedEvent.recordedAt = makeUtcInstant(2024, 5, 2, 8);
    expectedEvent.status = "confirmed";
    expectedEvent.sourceKind = "import";
    // The row sends the details as a JSON string with escaped quotes. What is stored is the text
    // inside that string, not the string encoded a second time.
    expectedEvent.detailsJson = R"({"a":1})";
    expectedEvent.actorText = "Иванов";
    expectedEvent.correctionOfEventId = "e0";
    EXPECT_EQ(event.toString(), expectedEvent.toString());

    const auto membership = membershipOf(row(R"({"id":"m1","parent_device_id":"p","child_device_id":"c",
        "slot_label":"A1","installed_at":"2024-01-01T00:00:00Z","removed_at":"2024-02-01T00:00:00Z",
        "installed_date_precision":"day","removed_date_precision":"month","is_verified":false,"is_removed":true,
        "source_kind":"import","install_event_id":"e1","remove_event_id":"e2"})"));
    AssemblyMembershipsCompanion expectedMembership;
    expectedMembership.id = "m1";
    expectedMembership.parentDeviceId = "p";
    expectedMembership.childDeviceId = "c";
    expectedMembership.slotLabel = "A1";
    expectedMembership.installedAt = makeUtcInstant(2024, 1, 1);
    expectedMembership.removedAt = makeUtcInstant(2024, 2, 1);
    expectedMembership.installedDatePrecision = "day";
    expectedMembership.removedDatePrecision = "month";
    // False here and true on the next line are the reverse of the defaults, which shows that a
    // given false is kept and not treated as a missing value.
    expectedMembership.isVerified = false;
    expectedMembership.isRemoved = true;
    expectedMembership.sourceKind = "import";
    expectedMembership.installEventId = "e1";
    expectedMembership.removeEventId = "e2";
    EXPECT_EQ(membership.toString(), expectedMembership.toString());

    const auto type =
        deviceTypeOf(row(R"({"id":"t1","name":"Насос","design_number":"АБВГ.1","revision":"2"})"));
    EXPECT_EQ(type.name.get(), std::optional<std::string>("Насос"));
    EXPECT_EQ(type.designNumber.get(), std::optional<std::string>("АБВГ.1"));
    EXPECT_EQ(type.revision.get(), std::optional<std::string>("2"));
    const auto location = locationOf(row(R"({"id":"l2","name":"Цех","parent_location_id":"l1"})"));
    EXPECT_EQ(location.name.get(), std::optional<std::string>("Цех"));
    EXPECT_EQ(location.parentLocationId.get(), std::optional<std::string>("l1"));
}

// Fractions are dropped, not rounded and not floored: 7.9 gives 7, where rounding would give 8,
// and -2.7 gives -2, where flooring would give -3.
TEST(ServerRowConverters, NumbersAreCutTowardsZero) {
    struct Case {
        const char* number;
        std::int64_t expected;
    };
    // The long number is 2^53 + 1, which a double cannot hold. A converter that passed integers
    // through a double would return 9007199254740992, so integers need a path of their own.
    const Case cases[] = {
        {"7.0", 7}, {"7.9", 7}, {"-2.7", -2}, {"-0.5", 0}, {"9007199254740993", 9007199254740993},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // The number is spliced in as bare JSON, so "7.0" is parsed as a floating-point value and
        // the long one as an integer. The temporary string lives until the end of the full
        // expression, which keeps the c_str() pointer valid while row() parses it.
        const auto device = deviceOf(row((std::string(R"({"id":"d","version":)") + c.number + "}").c_str()));
        EXPECT_EQ(device.version.get(), std::optional<std::int64_t>(c.expected));
        EXPECT_EQ(device.serverVersion.get(), std::optional<std::int64_t>(c.expected));
    }
}

// A JSON text is stored by its content, and other non-null values are stored as their compact
// encoding. An empty text and null both end as a null column.
TEST(ServerRowConverters, DetailsAreKeptAsTextOrEncodedAsCompactJson) {
    struct Case {
        const char* details;  // the JSON value of "details_json"
        std::optional<std::string> stored;
    };
    // The encoding keeps the order of the keys, "b" before "a", and leaves Cyrillic unescaped, but
    // drops spaces between tokens: [1, {"x": null}] becomes [1,{"x":null}]. A text that happens to
    // hold JSON is not re-encoded, so {"x": 1} keeps its space.
    const Case cases[] = {
        {R"({"b":1,"a":"ё ж"})", R"({"b":1,"a":"ё ж"})"},
        {R"([1, {"x": null}])", R"([1,{"x":null}])"},
        {"5", "5"},
        {"false", "false"},
        {R"("")", std::nullopt},
        {R"("not json {")", "not json {"},
        {R"("{\"x\": 1}")", R"({"x": 1})"},
        {"null", std::nullopt},
    };
    test::FixedClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details);
        const auto event = eventOf(
            row((std::string(R"({"id":"e","device_id":"d","details_json":)") + c.details + "}").c_str()),
            clock.clock());
        // Presence is checked apart from the value, because a column can be given and still hold
        // null. That is what the empty text and null cases expect.
        ASSERT_TRUE(event.detailsJson.present());
        EXPECT_EQ(event.detailsJson.get(), c.stored);
    }
}

TEST(ServerRowConverters, TimesWithoutZoneAreLocalAndEveryTimeEndsInUtc) {
    // The cases without an offset depend on the local zone. The Z and +05:00 cases do not, but
    // they share the loop and are skipped with the others.
    if (!underMoscowTime()) GTEST_SKIP() << "answers are for Europe/Moscow";
    struct Case {
        const char* text;
        Instant expected;
    };
    // Moscow was three hours ahead of UTC on this date, so a bare date means local midnight and
    // becomes 21:00 UTC on the day before. A stated offset replaces the local zone: 10:20:30+05:00
    // is 05:20:30 in UTC.
    const Case cases[] = {
        {"2024-05-01", makeUtcInstant(2024, 4, 30, 21)},
        {"2024-05-01T10:20:30", makeUtcInstant(2024, 5, 1, 7, 20, 30)},
        {"2024-05-01T10:20:30.5", makeUtcInstant(2024, 5, 1, 7, 20, 30, 500000)},
        {"2024-05-01T10:20:30Z", makeUtcInstant(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T10:20:30+05:00", makeUtcInstant(2024, 5, 1, 5, 20, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The library reads a braced list of pairs that each start with a string as an object, so
        // this builds a row without going through text.
        const auto membership = membershipOf(
            Json{{"id", "m"}, {"parent_device_id", "p"}, {"child_device_id", "c"}, {"installed_at", c.text}});
        EXPECT_EQ(membership.installedAt.get(), std::optional<Instant>(c.expected));
    }
}

// Type stands for a JSON value of the wrong kind, such as a number where a text belongs. Format
// stands for a value of the right kind whose content cannot be used, such as month 13 or an
// integer beyond 64 bits.
enum class Failure { Type, Format };

TEST(ServerRowConverters, WrongTypesAndBadTextsFailTheConversion) {
    struct Case {
        const char* name;
        // The converters return different companion types, so the lambdas below discard the result
        // and give all cases one signature.
        std::function<void(const Json&)> convert;
        const char* row;
        Failure failure;
        // Looked up as a substring of the message. For a row that is not an object there is no key
        // to name, so the table name is expected instead.
        const char* key;  // the key the message names
    };
    test::FixedClock clock;
    auto type = [](const Json& r) { deviceTypeOf(r); };
    auto location = [](const Json& r) { locationOf(r); };
    auto device = [](const Json& r) { deviceOf(r); };
    auto identifier = [](const Json& r) { identifierOf(r); };
    auto event = [&](const Json& r) { eventOf(r, clock.clock()); };
    auto membership = [](const Json& r) { membershipOf(r); };
    // Ids have no fallback: a missing or null id fails, where other texts would get a default. The
    // parser keeps integers beyond 64 bits as doubles, so -9223372036854775809 arrives as exactly
    // -2^63 and has to be refused although that double equals the smallest int64.
    // 18446744073709551615 fits an unsigned 64-bit integer but not a signed one.
    const Case cases[] = {
        {"id missing", type, R"({"name":"x"})", Failure::Type, "id"},
        {"id null", location, R"({"id":null})", Failure::Type, "id"},
        {"id a number", device, R"({"id":5})", Failure::Type, "id"},
        {"device_id missing", identifier, R"({"id":"i"})", Failure::Type, "device_id"},
        {"child missing", membership, R"({"id":"m","parent_device_id":"p"})", Failure::Type,
         "child_device_id"},
        {"text a number", type, R"({"id":"t","name":5})", Failure::Type, "name"},
        {"text an object", event, R"({"id":"e","device_id":"d","title":{}})", Failure::Type, "title"},
        {"version a text", device, R"({"id":"d","version":"7"})", Failure::Type, "version"},
        {"integer a boolean", device, R"({"id":"d","manufactured_year":true})", Failure::Type,
         "manufactured_year"},
        {"integer out of range", device, R"({"id":"d","manufactured_year":1e300})", Failure::Format,
         "manufactured_year"},
        {"integer above int64", device, R"({"id":"d","version":18446744073709551615})", Failure::Format,
         "version"},
        {"integer just below int64", device, R"({"id":"d","version":-9223372036854775809})", Failure::Format,
         "version"},
        {"boolean a number", identifier, R"({"id":"i","device_id":"d","is_primary":1})", Failure::Type,
         "is_primary"},
        {"boolean a text", membership, R"({"id":"m","parent_device_id":"p","child_device_id":"c",
            "is_verified":"true"})",
         Failure::Type, "is_verified"},
        {"time a number", device, R"({"id":"d","archived_at":1714550400})", Failure::Type, "archived_at"},
        {"time a word", event, R"({"id":"e","device_id":"d","occurred_at":"yesterday"})", Failure::Format,
         "occurred_at"},
        {"time empty", event, R"({"id":"e","device_id":"d","recorded_at":""})", Failure::Format,
         "recorded_at"},
        {"month 13", identifier, R"({"id":"i","device_id":"d","valid_from":"2024-13-01"})", Failure::Format,
         "valid_from"},
        {"hour 25", identifier, R"({"id":"i","device_id":"d","valid_to":"2024-05-01T25:00:00Z"})",
         Failure::Format, "valid_to"},
        {"day first", membership, R"({"id":"m","parent_device_id":"p","child_device_id":"c",
            "removed_at":"01.05.2024"})",
         Failure::Format, "removed_at"},
        {"row a list", device, R"(["id","d"])", Failure::Type, "devices"},
        {"row a text", event, R"("e1")", Failure::Type, "device_events"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed outside the try block, so a mistake in the case's own JSON is not taken for a
        // conversion failure.
        const Json input = Json::parse(c.row);
        try {
            c.convert(input);
            // Reached when the converter returns without throwing, which is a failure for each of
            // these rows.
            ADD_FAILURE() << "converted";
        } catch (const ValueTypeError& e) {
            // The handler that runs shows which class was thrown, and this compares it with the
            // class the case expects.
            EXPECT_EQ(c.failure, Failure::Type) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        } catch (const ValueFormatError& e) {
            EXPECT_EQ(c.failure, Failure::Format) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

TEST(ServerRowConverters, MessagesNameTableKeyAndTypeButNeverTheValue) {
    // A row may carry what a user typed; the message goes to logs and screens.
    test::FixedClock clock;
    struct Case {
        // Takes no argument because each case builds its own row; the event case captures the
        // clock by reference, which is fine while both live in this test.
        std::function<void()> convert;
        const char* message;
    };
    const Case cases[] = {
        {[] { deviceOf(row(R"({"id":"d","manufactured_year":1e300})")); },
         "Строка таблицы devices: число в \"manufactured_year\" не помещается в 64-битное целое"},
        {[&] {
             eventOf(row(R"({"id":"e","device_id":"d","occurred_at":"пароль Секрет-42"})"), clock.clock());
         },
         "Строка таблицы device_events: значение \"occurred_at\" не является датой ISO-8601"},
        {[] { deviceTypeOf(row(R"({"id":"t","name":{"secret":"Секрет-42"}})")); },
         "Строка таблицы device_types: значение \"name\" должно быть текстом"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.convert();
            ADD_FAILURE() << "converted";
        } catch (const NorvaneError& e) {
            // The whole message is compared, not a part of it, so any piece of the value added to
            // the text would fail the case. The distinctive words in the rows must not turn up
            // here.
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(ServerRowConverters, ValuesTheTableRefusesStillConvert) {
    // The table's constraints decide; the converter passes the values on.
    const auto device = deviceOf(row(R"({"id":"d","display_name":"","technical_status":"broken",
        "manufactured_month":13,"version":-4})"));
    EXPECT_EQ(device.displayName.get(), std::optional<std::string>(""));
    EXPECT_EQ(device.technicalStatus.get(), std::optional<std::string>("broken"));
    EXPECT_EQ(device.manufacturedMonth.get(), std::optional<std::int64_t>(13));
    EXPECT_EQ(device.version.get(), std::optional<std::int64_t>(-4));
    // An id has to be a text but may be empty, and a code made of spaces alone normalises to an
    // empty text without an error.
    const auto identifier = identifierOf(row(R"({"id":"","device_id":"d","code_original":"   "})"));
    EXPECT_EQ(identifier.id.get(), std::optional<std::string>(""));
    EXPECT_EQ(identifier.codeNormalized.get(), std::optional<std::string>(""));
}

// Builds rows from pairs of id and parent id. A null parent leaves the key out altogether, which
// makes the row a root.
std::vector<Json> locations(std::initializer_list<std::pair<const char*, const char*>> idAndParent) {
    std::vector<Json> rows;
    for (const auto& [id, parent] : idAndParent) {
        Json r = {{"id", id}, {"name", std::string("место ") + id}};
        if (parent != nullptr) r["parent_location_id"] = parent;
        rows.push_back(r);
    }
    return rows;
}

// Expects each row to have a text id: at() throws when the key is missing and get() throws when
// the value is not a string.
std::vector<std::string> idsOf(const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.at("id").get<std::string>());
    return ids;
}

// Builds one unbranched line of places with l1 as the root. chain(3) lists l3 under l2, l2 under
// l1, then l1, so the result has to come back in reverse.
std::vector<Json> chain(int levels) {
    std::vector<Json> rows;
    for (int level = levels; level >= 1; --level) {  // deepest first
        Json r = {{"id", "l" + std::to_string(level)}};
        // The root gets an explicit null here, while locations() omits the key, so both ways of
        // marking a root are exercised. Both branches are wrapped in Json because the conditional
        // operator needs a common type.
        r["parent_location_id"] = level == 1 ? Json(nullptr) : Json("l" + std::to_string(level - 1));
        rows.push_back(r);
    }
    return rows;
}

// A pass places the rows whose parent was placed in an earlier pass, roots first, and keeps list
// order inside the pass. Rows in a cycle, rows under an absent parent and rows deeper than 64
// levels do not reach the result.
TEST(LocationsParentsFirst, PlacesOneLevelPerPassAndLeavesOutWhatCannotBePlaced) {
    struct Case {
        const char* name;
        std::vector<Json> rows;
        std::vector<std::string> expected;
    };
    // Shared by the 64-level and 65-level cases: with one level more, the result is the same list
    // and l65 is missing from it.
    std::vector<std::string> sixtyFour;
    for (int level = 1; level <= 64; ++level) sixtyFour.push_back("l" + std::to_string(level));
    // In the level-by-level case the first pass places a and d, the second b and c, the third e.
    // In the case after it, b directly follows its parent a in the list, yet z comes out before it
    // because b has to wait for the second pass.
    const Case cases[] = {
        {"empty", {}, {}},
        {"chain listed children first", locations({{"c", "b"}, {"b", "a"}, {"a", nullptr}}), {"a", "b", "c"}},
        {"level by level, list order within a level",
         locations({{"b", "a"}, {"a", nullptr}, {"c", "a"}, {"d", nullptr}, {"e", "b"}}),
         {"a", "d", "b", "c", "e"}},
        {"a child listed after its parent waits for the next pass",
         locations({{"a", nullptr}, {"b", "a"}, {"z", nullptr}}),
         {"a", "z", "b"}},
        {"parent absent, and its child", locations({{"x", "gone"}, {"y", "x"}, {"r", nullptr}}), {"r"}},
        {"cycle and self-parent", locations({{"p", "q"}, {"q", "p"}, {"s", "s"}, {"r", nullptr}}), {"r"}},
        {"64 levels fit", chain(64), sixtyFour},
        {"the 65th level is left out", chain(65), sixtyFour},
        {"a second row with a placed id is dropped",
         locations({{"a", nullptr}, {"a", "gone"}, {"b", "a"}}),
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied before the call so that the last check can show the input rows keep their content
        // and order.
        const std::vector<Json> before = c.rows;
        const auto result = locationsParentsFirst(c.rows);
        EXPECT_EQ(idsOf(result), c.expected);
        EXPECT_EQ(c.rows, before);
    }
}

// The ordering must hand back complete rows, including keys it has no use for, such as "extra",
// since the names and other columns are still needed afterwards.
TEST(LocationsParentsFirst, ReturnsTheRowsWhole) {
    const std::vector<Json> rows = {
        row(R"({"id":"b","parent_location_id":"a","name":"Цех 2","extra":[1]})"),
        row(R"({"id":"a","parent_location_id":null,"name":"Завод"})"),
    };
    const auto result = locationsParentsFirst(rows);
    // A fatal check, because the lines below index into the result and would read past its end if
    // a row were missing.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], rows[1]);
    EXPECT_EQ(result[1], rows[0]);
}

TEST(LocationsParentsFirst, WronglyTypedRowsFail) {
    // An id is checked when its row is placed. That is why the second list starts with a valid
    // root: once "a" is placed, the row under it is due and its list-valued id is read.
    const std::vector<std::vector<Json>> failing = {
        {row(R"({"id":5})")},  // placed, id not a text
        {row(R"({"id":"a"})"), row(R"({"id":["b"],"parent_location_id":"a"})")},
        {row(R"({"id":"a","parent_location_id":5})")},  // parent neither null nor a text
        {row(R"({"id":"a"})"), row(R"("b")")},          // element not an object
    };
    for (size_t i = 0; i < std::size(failing); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(locationsParentsFirst(failing[i]), ValueTypeError);
    }
    // A row that is never placed is left out whatever its id.
    const auto result =
        locationsParentsFirst({row(R"({"id":5,"parent_location_id":"gone"})"), row(R"({"id":"a"})")});
    // The same id 5 fails in the first list above, where the row is a root and gets placed. Here
    // its parent is absent, so the bad id causes no error and "a" is returned alone.
    EXPECT_EQ(idsOf(result), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace norvane
