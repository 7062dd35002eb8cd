// Rules the source tree keeps in one place each, checked over the sources themselves: a copy of a rule
// written again elsewhere would drift from it unnoticed by the compiler. Each check lists where the rule may
// stand; the frozen upgrade steps keep their old texts by design.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace norvane {
namespace {

namespace fs = std::filesystem;

const fs::path sourceRoot = fs::path(NORVANE_TEST_SOURCE_DIR).parent_path() / "src";

// "file:line" for every line of src/ that matches, outside the files allowed.
std::vector<std::string> linesMatching(const std::regex& pattern, const std::set<std::string>& allowed,
                                       const std::optional<std::regex>& except = std::nullopt) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
        if (!entry.is_regular_file()) continue;
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".h" && extension != ".inc") continue;
        const std::string relative = fs::relative(entry.path(), sourceRoot).generic_string();
        if (allowed.contains(relative)) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (std::regex_search(line, pattern) && !(except && std::regex_search(line, *except)))
                found.push_back(relative + ":" + std::to_string(number));
        }
    }
    return found;
}

TEST(OnePlaceRules, TheSourcesAreWhereTheTestLooks) {
    ASSERT_TRUE(fs::is_regular_file(sourceRoot / "data" / "outbox.cpp")) << sourceRoot;
}

TEST(OnePlaceRules, EachRuleIsWrittenOnlyWhereItBelongs) {
    struct Rule {
        const char* name;
        const char* pattern;
        std::set<std::string> allowed;
        // Lines that match the pattern and yet keep the rule.
        const char* except = nullptr;
    };
    const Rule rules[] = {
        {"outbox statuses move only through the data floor's state machine",
         R"(UPDATE sync_outbox)",
         {"data/outbox.cpp", "data/migrations.cpp"}},
        {"rows not yet confirmed are named by one fragment",
         R"('confirmed'|status <> \?|status IN \(\?)",
         {"data/sql_rules.h", "data/schema.cpp", "data/migrations.cpp"}},
        {"status codes are not pasted into SQL text", R"(status IN \('" *\+)", {}},
        {"the file record is the generated one", R"(INSERT INTO file_blobs)", {"data/migrations.cpp"}},
        {"the settings keys of synchronisation are named once", R"("sync\.)", {"sync/sync_settings.h"}},
        // The log and an error's detail keep the system's own text.
        {"a failure's own text reaches no user",
         R"(\bwhat\(\))",
         {"common/errors.h", "common/errors.cpp", "data/database.h", "data/migrations.cpp"},
         R"(logFailure\(|detail = |Error\(message, .*what\(\)\))"},
        {"a failure's detail (libcurl's or SQLite's words) is joined to no message",
         R"(\+ *\w+(\.|->)detail\(\))",
         {"common/errors.cpp"}},
        {"the whitespace of user text is common/text's", R"(find_(first|last)_not_of\(" )", {}},
        {"a JSON text member is read by textMemberOf",
         R"(->is_string\(\)\) return std::nullopt)",
         {"common/json.cpp"}},
        {"the days of a month are the date type's", R"(daysInMonth\()", {"domain/partial_dates.cpp"}},
    };
    for (const Rule& rule : rules) {
        const std::optional<std::regex> except =
            rule.except ? std::optional<std::regex>(std::regex(rule.except)) : std::nullopt;
        EXPECT_THAT(linesMatching(std::regex(rule.pattern), rule.allowed, except), ::testing::IsEmpty())
            << rule.name;
    }
}

}  // namespace
}  // namespace norvane
