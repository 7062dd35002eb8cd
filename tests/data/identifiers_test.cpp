/*
 * Checks the text and id helpers against fixed inputs, with no state shared between tests. Names
 * and codes go through the same whitespace clean-up and differ in letter case. UUID collection
 * walks a JSON value of arbitrary shape and returns a sorted list, and generated UUIDs are checked
 * character by character.
 */
#include "data/identifiers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace norvane {
namespace {

TEST(Normalisation, NamesAndCodes) {
    struct Case {
        std::string input;
        std::string name;
        std::string code;
    };
    // Runs of separators become one plain space and the ends are trimmed, so two spaces in "Насос
    // ЦНС 300" become one. Upper-casing may lengthen the text: "Straße" has six letters, its code
    // form "STRASSE" seven.
    const std::vector<Case> cases = {
        {"Насос  ЦНС 300", "насос цнс 300", "НАСОС ЦНС 300"},
        {"ab-12 x", "ab-12 x", "AB-12 X"},
        {"\t Ёлка\tЖЖ \n", "ёлка жж", "ЁЛКА ЖЖ"},
        {"\u00A0Насос\u00A0Н-1\u00A0", "насос н-1", "НАСОС Н-1"},
        {"a\u2003\u3000b\u202Fc\u205Fd\u1680e", "a b c d e", "A B C D E"},
        {"\uFEFFкод\uFEFF", "код", "КОД"},
        {"\u0085x\u0085", "x", "X"},                 // U+0085 at the ends is trimmed
        {"a\u0085b", "a\u0085b", "A\u0085B"},        // but stays in place inside
        {"a \u0085 b", "a \u0085 b", "A \u0085 B"},  // and is no separator of its own
        {"a\r\n\v\fb", "a b", "A B"},
        {"", "", ""},
        {"   \t\u00A0 ", "", ""},
        {"Straße", "straße", "STRASSE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeName(c.input), c.name) << c.input;
        EXPECT_EQ(normalizeCode(c.input), c.code) << c.input;
    }
}

TEST(EntityIds, CollectsUuidsOnceSortedAndSkipsReferenceKeys) {
    const std::string a = "3f2b8c1e-9d4a-4b7e-8f21-0c9d8e7f6a5b";
    const std::string b = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string upperA = "3F2B8C1E-9D4A-4B7E-8F21-0C9D8E7F6A5B";
    struct Case {
        const char* name;
        Json value;
        std::vector<std::string> ids;
    };
    // Matching ignores letter case and results are lowercase, so a and upperA count as one id. In
    // the sorting case a is met first under "x", yet b comes first in the result because '0' sorts
    // before '3'. A string counts only if all of it is a hyphenated UUID.
    const std::vector<Case> cases = {
        {"same id in two cases", Json{{"device_id", a}, {"child", upperA}}, {a}},
        {"sorted: digit first", Json{{"x", a}, {"y", b}}, {b, a}},
        {"reference keys skipped whole",
         Json{{"device_type_id", a},
              {"current_location_id", Json{{"old", a}, {"new", b}}},
              {"parent_location_id", b}},
         {}},
        {"same ids elsewhere taken", Json{{"device_id", a}, {"ids", Json::array({b})}}, {b, a}},
        {"nested lists and maps", Json::array({Json::array({Json{{"k", Json{{"z", a}}}}})}), {a}},
        {"uuid as key", Json{{a, 1}}, {}},
        {"text around", Json::array({"x" + a, a + " ", "{" + a + "}"}), {}},
        {"no hyphens", Json::array({"3f2b8c1e9d4a4b7e8f210c9d8e7f6a5b"}), {}},
        {"numbers, booleans, null", Json::array({1, true, nullptr}), {}},
        {"null", Json(nullptr), {}},
        {"number", Json(5), {}},
        {"empty map", Json::object(), {}},
        {"any version",
         Json::array({"3f2b8c1e-9d4a-1b7e-0f21-0c9d8e7f6a5b"}),
         {"3f2b8c1e-9d4a-1b7e-0f21-0c9d8e7f6a5b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(entityIdsOf(c.value), c.ids) << c.name;
}

TEST(EntityIds, AValueNestedDeeperThanTheCallStackAllows) {
    const std::string a = "3f2b8c1e-9d4a-4b7e-8f21-0c9d8e7f6a5b";
    const std::string b = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    // Built from the inside out by moves; the library tears a deep value down without recursion.
    Json value = Json::array({a});
    for (int level = 0; level < 20000; ++level) {
        // Objects and arrays alternate, so the walk must get through both kinds. Level 10000 is
        // even, which makes it an object that can hold the extra key.
        Json outer = level % 2 == 0 ? Json::object() : Json::array();
        if (outer.is_object()) {
            // First, so that growing the object copies only this short value (its pairs have a const key).
            if (level == 10000) outer["device_type_id"] = b;
            outer["k"] = std::move(value);
        } else {
            outer.push_back(std::move(value));
        }
        value = std::move(outer);
    }
    // Only a, in the innermost array, is expected: b sits under a reference key, and skipping that
    // key must not stop the descent through its neighbour "k".
    EXPECT_EQ(entityIdsOf(value), std::vector<std::string>{a});
}

TEST(NewUuid, VersionFourLowercaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = newUuid();
        // Asserted rather than expected, because the fixed positions read below need all 36
        // characters.
        ASSERT_EQ(id.size(), 36u);
        for (size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(id[p], '-');
            } else {
                EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4');
        // The first digit of the fourth group carries the variant, whose top bits 10 leave only 8,
        // 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
}

}  // namespace
}  // namespace norvane
