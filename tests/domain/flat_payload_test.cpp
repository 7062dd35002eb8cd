// The plain payload reader: what it takes must be what the full JSON parse gives, member for member and in
// order; everything else it must refuse, leaving its output as it was.
#include "domain/flat_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>

#include "common/json.h"

namespace norvane {
namespace {

// Turns a scanned member into the value the full parse would give. Text can be taken byte for byte
// because the scanner refuses escapes, and the recursion ends after one level because it refuses
// deeper objects.
Json valueOf(const FlatObject& object, const FlatMember& member) {
    const std::string_view value = object.valueOf(member);
    switch (member.kind) {
        case FlatKind::text:
            return Json(std::string(value));
        case FlatKind::integer:
        case FlatKind::literal:
            // The library reads the number, true or false itself, so its type can't differ from
            // the full parse.
            return Json::parse(value);
        case FlatKind::null:
            return Json(nullptr);
        case FlatKind::object: {
            Json inner = Json::object();
            // The inner keys and values are read through this view, not through the outer object.
            const FlatObject members = object.inner(member);
            members.forEach([&](const FlatMember& item) {
                inner[std::string(members.keyOf(item))] = valueOf(members, item);
            });
            return inner;
        }
    }
    return Json();
}

Json jsonOf(std::string_view text, const std::vector<FlatMember>& members) {
    // Keys and values are read through the object, so it must get the very text that was scanned
    // into these members.
    const FlatObject object(text, members);
    Json out = Json::object();
    // Visits the outer members only; those of an inner object arrive through valueOf. Were they
    // visited here too, {"p":{"q":null}} would gain a "q" at the top.
    object.forEach(
        [&](const FlatMember& member) { out[std::string(object.keyOf(member))] = valueOf(object, member); });
    return out;
}

TEST(FlatPayload, TakesPlainObjectsExactlyAsTheFullParseReadsThem) {
    // Covers blanks around each token, empty keys and objects, letters of two to four bytes, and
    // numbers of 18 digits. The longest, 123456789012345678, is taken; one digit more is refused
    // in the next test.
    const std::vector<std::string> cases = {
        "{}",
        " \t\r\n{ } \n",
        R"({"device_id":"0b6c6a8e-2f1e-4c1a-9d7e-5f3a2b1c0d9e"})",
        R"({"parent_device_id":"a","old_child_device_id":"b","new_child_device_id":"c"})",
        R"({"device_id":"a","status_change":{"old":"serviceable","new":"faulty"}})",
        R"({"device_id":"a","changes":{"notes":"x","manufactured_year":2001}})",
        R"({"device_id":"a","old_code":"10.00001","new_code":"10.2"})",
        R"({"name":"Новый проект","label":"Ёлка €","emoji":"😀","edge":"ࠀ𐀀􏿿"})",
        R"({ "a" : 0 , "b" : -7, "c" : 123456789012345678, "d" : -123456789012345678 })",
        R"({"t":true,"f":false,"n":null,"o":{},"p":{"q":null,"r":true,"s":-1}})",
        R"({"":"","key with blanks":" value with blanks "})",
        R"({"b":"2","a":"1"})",
    };
    for (const std::string& text : cases) {
        std::vector<FlatMember> members;
        ASSERT_TRUE(scanFlatPayload(text, members)) << text;
        const auto parsed = parseJson(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(jsonOf(text, members).dump(), parsed->dump()) << text;
    }
}

TEST(FlatPayload, RefusesEverythingElseAndLeavesItsOutputAsItWas) {
    // A refusal doesn't mean broken JSON: escapes, fractions, exponents, arrays and deeper objects
    // are valid but left to the full parser. The 19-digit number would still fit in 64 bits, yet
    // is refused. The text with a zero byte is given its length, 11, or it would end at that byte.
    const std::vector<std::string> cases = {
        "",
        "   ",
        "not json",
        "[]",
        R"(["a"])",
        R"("a")",
        "42",
        "\xEF\xBB\xBF{}",  // a byte-order mark before the object
        R"({"a":"b")",
        R"({"a":"b",})",
        R"({"a":"b"}})",
        R"({"a":"b"} x)",
        R"({"a" "b"})",
        R"({"a":})",
        R"({a:"b"})",
        R"({'a':'b'})",
        R"({"a":"b\"c"})",
        R"({"a":"\u00e9"})",
        R"({"a\n":"b"})",
        "{\"a\":\"b\tc\"}",
        std::string("{\"a\":\"b\0c\"}", 11),
        R"({"a":1.5})",
        R"({"a":1e3})",
        R"({"a":1E3})",
        R"({"a":-0})",
        R"({"a":01})",
        R"({"a":-})",
        R"({"a":1234567890123456789})",
        R"({"a":tru})",
        R"({"a":trueish})",
        R"({"a":nul})",
        R"({"a":[1]})",
        R"({"a":{"b":{}}})",
        R"({"a":{"b":[]}})",
        R"({"a":"x","a":"y"})",
        R"({"a":{"b":1,"b":2}})",
        "{\"a\":\"\xC0\x80\"}",          // overlong
        "{\"a\":\"\xE0\x80\x80\"}",      // overlong of three bytes
        "{\"a\":\"\xED\xA0\x80\"}",      // a surrogate
        "{\"a\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"a\":\"\xF5\x80\x80\x80\"}",
        "{\"a\":\"\x80\"}",
        "{\"a\":\"\xD0\"}",  // cut in the middle of a letter
        "{\"\xD0\":\"a\"}",
    };
    for (const std::string& text : cases) {
        // One marked member stands for what the caller already holds. A text such as {"a":"b"} x
        // goes wrong only after a whole member was read, so the scanner must take back anything it
        // added: the size is 1 again and the key still 7.
        std::vector<FlatMember> members(1);
        members[0].key = 7;
        EXPECT_FALSE(scanFlatPayload(text, members)) << text;
        ASSERT_EQ(members.size(), 1u) << text;
        EXPECT_EQ(members[0].key, 7u) << text;
    }
}

TEST(FlatPayload, AppendsAfterWhatItHoldsAndFindsMembersOfBothLevels) {
    std::vector<FlatMember> members;
    const std::string first = R"({"x":"1"})";
    const std::string second = R"({"device_id":"d","status_change":{"new":"faulty"},"n":5})";
    ASSERT_TRUE(scanFlatPayload(first, members));
    ASSERT_TRUE(scanFlatPayload(second, members));
    // One from the first text, three from the second and one from its inner object: both levels
    // share the same vector.
    ASSERT_EQ(members.size(), 5u);

    // Skips the member of the first text, which means nothing against the second one.
    const FlatObject object(second, std::span(members).subspan(1));
    ASSERT_NE(object.find("device_id"), nullptr);
    EXPECT_EQ(object.valueOf(*object.find("device_id")), "d");
    EXPECT_EQ(object.find("new"), nullptr);  // a member of the inner object only
    EXPECT_EQ(object.find("x"), nullptr);
    const FlatMember* status = object.find("status_change");
    ASSERT_NE(status, nullptr);
    // The value of an object is its raw text with the braces, whereas a text value comes without
    // its quotes.
    EXPECT_EQ(object.valueOf(*status), R"({"new":"faulty"})");
    const FlatObject inner = object.inner(*status);
    ASSERT_NE(inner.find("new"), nullptr);
    EXPECT_EQ(inner.valueOf(*inner.find("new")), "faulty");
    // The lookup stays on its own level in both directions: the inner view doesn't fall back to
    // the outer members.
    EXPECT_EQ(inner.find("device_id"), nullptr);
    ASSERT_NE(object.find("n"), nullptr);
    EXPECT_EQ(object.find("n")->kind, FlatKind::integer);
    EXPECT_EQ(object.valueOf(*object.find("n")), "5");
}

}  // namespace
}  // namespace norvane
