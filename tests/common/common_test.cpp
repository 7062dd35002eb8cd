/*
 * Exercises the common helpers for instants, UUID text, paths and file names, JSON and failure
 * messages. The tests are mostly tables of inputs with expected results, run in a loop that adds
 * the input to the failure output so a broken row can be found. They share no state: the folder
 * and the warning log that some need are created locally. The refused inputs matter as much as the
 * accepted ones, since other code, such as the update download, relies on these helpers to turn
 * away bad names and numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "common/errors.h"
#include "common/instant.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/uuid_form.h"
#include "support/temp_dir.h"
#include "support/warning_log.h"

namespace norvane {
namespace {

// Three fraction digits are printed even for a whole second, and six once the microseconds are no
// multiple of 1000: 123000 gives ".123", while 7 gives ".000007".
TEST(InstantText, FormatsMillisecondsAndMicrosecondsOnlyWhenPresent) {
    struct Case {
        Instant instant;
        const char* text;
    };
    const Case cases[] = {
        {makeUtcInstant(2024, 5, 17, 9, 30, 15), "2024-05-17T09:30:15.000Z"},
        {makeUtcInstant(2024, 5, 17, 9, 30, 15, 123000), "2024-05-17T09:30:15.123Z"},
        {makeUtcInstant(2024, 5, 17, 9, 30, 15, 123456), "2024-05-17T09:30:15.123456Z"},
        {makeUtcInstant(2024, 5, 17, 9, 30, 15, 7), "2024-05-17T09:30:15.000007Z"},
        {makeUtcInstant(1900, 1, 1), "1900-01-01T00:00:00.000Z"},
        {makeUtcInstant(2200, 12, 31, 23, 59, 59, 999999), "2200-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatInstant(c.instant), c.text);
        // The way back must restore the very same instant, so formatting may lose no microsecond.
        EXPECT_EQ(parseInstant(c.text), c.instant) << c.text;
    }
}

TEST(InstantText, ParsesZonesAndRefusesMalformedText) {
    // The offset is subtracted: 12:30:15 at +03:00 is 09:30:15 UTC, and 05:30:15 at -0400 is the
    // same moment. The colon in the offset is optional.
    EXPECT_EQ(parseInstant("2024-05-17T12:30:15+03:00"), makeUtcInstant(2024, 5, 17, 9, 30, 15));
    EXPECT_EQ(parseInstant("2024-05-17T05:30:15-0400"), makeUtcInstant(2024, 5, 17, 9, 30, 15));
    // The tests run in Europe/Moscow (UTC+3 all year).
    EXPECT_EQ(parseInstant("2024-05-17T12:30:15"), makeUtcInstant(2024, 5, 17, 9, 30, 15));
    // A bare date is local midnight, which at UTC+3 is 21:00 UTC of the day before.
    EXPECT_EQ(parseInstant("2024-05-17"), makeUtcInstant(2024, 5, 16, 21, 0, 0));
    // Field ranges are checked against the calendar (February 2024 has 29 days), and the text must
    // be used up: a dot without digits or anything after the zone makes it invalid.
    for (const char* bad : {"", "2024-02-30", "2024-13-01", "2024-05-17T25:00:00Z", "2024-05-17T10:00:00Q",
                            "17.05.2024", "2024-05-17T10:00:00.Z", "2024-05-17T10:00:00Z trailing"}) {
        EXPECT_FALSE(parseInstant(bad).has_value()) << bad;
    }
}

TEST(InstantSeconds, DropsTheFractionTowardsThePast) {
    EXPECT_EQ(toUnixSeconds(makeUtcInstant(1970, 1, 1, 0, 0, 1, 999999)), 1);
    // This instant is half a second before the epoch. Rounding down gives -1, where plain integer
    // division would give 0 and move it into the future.
    EXPECT_EQ(toUnixSeconds(makeUtcInstant(1969, 12, 31, 23, 59, 59, 500000)), -1);
    EXPECT_EQ(fromUnixSeconds(1715938215), makeUtcInstant(2024, 5, 17, 9, 30, 15));
    // Garbage far outside years 1 to 9999 stays ordered and printable.
    EXPECT_EQ(formatInstant(fromUnixSeconds(INT64_MIN)), "0001-01-01T00:00:00.000Z");
    // The upper bound is the last whole second of year 9999, so the fraction is zero and not
    // ".999999".
    EXPECT_EQ(formatInstant(fromUnixSeconds(INT64_MAX)), "9999-12-31T23:59:59.000Z");
    EXPECT_EQ(wholeSeconds(makeUtcInstant(2024, 5, 17, 9, 30, 15, 123456)),
              makeUtcInstant(2024, 5, 17, 9, 30, 15));
}

// Only the shape is tested, not version bits, so the all-zero value passes. The refused rows
// differ by upper case, one character too few or too many, a hyphen moved to the end with the
// length unchanged, and a letter beyond f.
TEST(UuidForm, OnlyTheLowercaseFormNewUuidMakes) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"3f2b8c1e-9d4a-4b7e-8f21-0c9d8e7f6a5b", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"3F2B8C1E-9D4A-4B7E-8F21-0C9D8E7F6A5B", false},
        {"3f2b8c1e-9d4a-4b7e-8f21-0c9d8e7f6a5", false},
        {"3f2b8c1e-9d4a-4b7e-8f21-0c9d8e7f6a5bb", false},
        {"3f2b8c1e9d4a-4b7e-8f21-0c9d8e7f6a5b-", false},
        {"3f2b8c1e-9d4a-4b7e-8f21-0c9d8e7f6a5g", false},
        {"../../../../../../../../../../../etc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isUuidForm(c.text), c.expected) << c.text;
}

TEST(JoinInside, AcceptsPlainRelativeKeysOnly) {
    test::TempDir dir;
    // This folder is never created, so joinInside has to work from the text of the paths alone.
    const auto base = dir.path() / "data";
    EXPECT_EQ(joinInside(base, "blobs/abc"), base / "blobs" / "abc");
    // A backslash separates segments just like a slash, so a key gives the same path whichever of
    // the two it was written with.
    EXPECT_EQ(joinInside(base, "blobs\\abc"), base / "blobs" / "abc");
    EXPECT_EQ(joinInside(base, "staging/1b4e28ba-2fa1-11d2-883f-0016d3cca427/фото.jpg"),
              base / "staging" / "1b4e28ba-2fa1-11d2-883f-0016d3cca427" / "фото.jpg");
    // Besides climbing out and absolute paths, this covers names Windows treats specially: "c:x"
    // is relative to a drive, CON and nul.txt are devices even with an extension, and a trailing
    // dot or space is dropped by the system, so two keys could meet in one file.
    for (const char* bad :
         {"", ".", "..", "../x", "a/../../x", "a/./b", "/etc/passwd", "\\\\server\\share", "C:\\Windows",
          "c:x", "blobs//abc", "blobs/", "CON", "blobs/nul.txt", "a/b.", "a/b "}) {
        EXPECT_FALSE(joinInside(base, bad).has_value()) << bad;
    }
}

TEST(PlainFileName, RefusesSeparatorsDotsAndDeviceNames) {
    // A 64-digit hexadecimal name and a Cyrillic one both pass: the rule forbids certain
    // characters and names and does not demand ASCII.
    EXPECT_TRUE(isPlainFileName("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
    EXPECT_TRUE(isPlainFileName("отчёт.pdf"));
    // Device names are matched in either case and with an extension. The colon and the line break
    // are refused as characters, the final dot and space by their position.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "CON", "con.txt", "COM1", "LPT9.log",
                            "name.", "name ", "a\nb"}) {
        EXPECT_FALSE(isPlainFileName(bad)) << bad;
    }
}

TEST(JsonHelpers, TellsWhyATextIsNoJson) {
    const std::string whole = R"({"format":"norvane-export","tables":{"devices":[{"id":"d1"}]}})";
    struct Case {
        std::string text;
        std::optional<JsonFault> fault;
    };
    // The rows separate a text that merely ends too early from one that is wrong. "[1,2" followed
    // by blanks could still be continued, while "{]" could not. Depth outranks both: a hundred
    // open brackets are tooDeep even though they are never closed.
    const Case cases[] = {
        {whole, std::nullopt},
        {" \n\t", JsonFault::empty},
        {whole.substr(0, whole.size() - 1), JsonFault::cutOff},
        {whole.substr(0, 30), JsonFault::cutOff},  // inside a text
        {R"({"a":tru)", JsonFault::cutOff},
        {"[1,2  \n", JsonFault::cutOff},
        {R"({"a":1]})", JsonFault::malformed},
        {"{]", JsonFault::malformed},  // a wrong last byte is no cut
        {whole + "x", JsonFault::malformed},
        {std::string(100, '[') + std::string(100, ']'), JsonFault::tooDeep},
        {std::string(100, '['), JsonFault::tooDeep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsonFaultOf(c.text), c.fault);
        // Ties the two functions together: parseJson must succeed exactly where jsonFaultOf finds
        // no fault.
        EXPECT_EQ(parseJson(c.text).has_value(), !c.fault.has_value());
    }
}

TEST(JsonHelpers, ParsesWithoutThrowingAndChecksRanges) {
    EXPECT_FALSE(parseJson("{").has_value());
    EXPECT_FALSE(parseJson("").has_value());
    // Sixty levels are accepted and a hundred refused, so the depth limit lies somewhere between;
    // real data must stay below it.
    EXPECT_TRUE(parseJson(std::string(60, '[') + std::string(60, ']')).has_value());
    EXPECT_FALSE(parseJson(std::string(100, '[') + std::string(100, ']')).has_value());
    EXPECT_EQ(jsonToInt64(Json(42)), 42);
    // A fraction is cut towards zero, so -3.9 becomes -3, unlike the seconds above, which round
    // down.
    EXPECT_EQ(jsonToInt64(Json(-3.9)), -3);
    EXPECT_FALSE(jsonToInt64(Json(1e300)).has_value());
    // This is 2^64 - 1, which fits only an unsigned integer; a plain cast would turn it into -1.
    EXPECT_FALSE(jsonToInt64(Json(18446744073709551615ULL)).has_value());
    EXPECT_EQ(jsonToInt64(Json(INT64_MIN)), INT64_MIN);
    // Written one below the smallest 64-bit value, a number is read as the double -2^63.
    EXPECT_FALSE(jsonToInt64(Json::parse("-9223372036854775809")).has_value());
    // Digits inside a string are not converted.
    EXPECT_FALSE(jsonToInt64(Json("5")).has_value());
    Json value = Json::object();
    value["b"] = "Насос";
    value["a"] = nullptr;
    EXPECT_EQ(dumpJson(value), "{\"b\":\"Насос\",\"a\":null}");
}

TEST(JsonHelpers, MembersAreReadOnlyInTheirOwnType) {
    const Json value =
        *parseJson(R"({"text":"Насос","empty":"","number":7,"negative":-2,"fraction":7.5,"whole_float":7.0,)"
                   R"("huge":18446744073709551615,"numeric_text":"7","null":null,"list":["a"]})");
    struct Case {
        const char* key;
        std::optional<std::string> text;
        std::optional<std::int64_t> integer;
    };
    // No row has both a text and an integer: neither reader converts. So "7" is only text, and 7.0
    // is no integer here, although jsonToInt64 accepts fractions. A huge number, a null and a
    // missing key all read as nothing.
    const Case cases[] = {
        {"text", "Насос", std::nullopt},
        {"empty", "", std::nullopt},
        {"number", std::nullopt, 7},
        {"negative", std::nullopt, -2},
        {"fraction", std::nullopt, std::nullopt},
        {"whole_float", std::nullopt, std::nullopt},
        {"huge", std::nullopt, std::nullopt},
        {"numeric_text", "7", std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"list", std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textMemberOf(value, c.key), c.text) << c.key;
        EXPECT_EQ(textViewMemberOf(value, c.key), c.text) << c.key;
        EXPECT_EQ(integerMemberOf(value, c.key), c.integer) << c.key;
    }
    // A value that is no object has no members.
    for (const Json& other : {Json("text"), Json::array({"text"}), Json(nullptr)}) {
        EXPECT_EQ(textMemberOf(other, "text"), std::nullopt);
        EXPECT_EQ(integerMemberOf(other, "number"), std::nullopt);
    }
}

// Checks what userTextOf shows against what it logs. Our own errors show their message; other
// exceptions, and our own with an empty message, show the general text instead. The log then
// receives one warning that starts from the given context and keeps the technical words.
TEST(FailureText, AUserSeesOnlyOurOwnMessagesAndTheLogKeepsTheRest) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string shown;
        std::vector<std::string> logged;  // parts of the one warning; none when nothing is logged
    };
    const Case cases[] = {
        {"our own error",
         std::make_exception_ptr(OperationRefused("Название не может быть пустым")),
         "Название не может быть пустым",
         {}},
        {"a database error with SQLite's text",
         std::make_exception_ptr(DatabaseError("Запись отклонена правилом базы данных",
                                               DatabaseFault::constraint, 19, "CHECK constraint failed")),
         "Запись отклонена правилом базы данных",
         {"Проверка: ", "Запись отклонена правилом базы данных", "CHECK constraint failed"}},
        {"a standard exception",
         std::make_exception_ptr(std::out_of_range("map::at")),
         std::string(unexpectedFailureText),
         {"Проверка: ", "out_of_range", "map::at"}},
        {"a file-system exception",
         std::make_exception_ptr(
             std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::permission_denied))),
         std::string(unexpectedFailureText),
         {"Проверка: ", "rename"}},
        {"our error without a text",
         std::make_exception_ptr(NetworkFailure("")),
         std::string(unexpectedFailureText),
         {"Проверка: "}},
        {"no exception at all",
         std::make_exception_ptr(42),
         std::string(unexpectedFailureText),
         {"Проверка: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case and before the call, so the lines counted below belong to
        // this case alone.
        test::WarningLog log;
        EXPECT_EQ(userTextOf(c.failure, "Проверка"), c.shown);
        const std::vector<std::string> lines = log.lines();
        // An error with nothing more to tell than its message must leave the log empty.
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << log.text();
            continue;
        }
        // ASSERT rather than EXPECT, because lines[0] is read next and must exist.
        ASSERT_EQ(lines.size(), 1u) << log.text();
        for (const std::string& part : c.logged) EXPECT_THAT(lines[0], ::testing::HasSubstr(part));
    }
}

}  // namespace
}  // namespace norvane
