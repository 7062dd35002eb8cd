/*
 * Checks how the build information is parsed from a build text and a version text, how it is put
 * into words, and that loading it also makes it the current one. The parsing cases form a table in
 * which unusable build texts give build 0 instead of an error.
 */
#include "update/app_info.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

#ifdef _WIN32
const std::string thisPlatform = "windows";
#else
const std::string thisPlatform = "linux";
#endif

TEST(AppInfoTest, FromPackageReadsVersionAndBuildFromTheirSources) {
    struct Case {
        const char* build;
        const char* version;
        const char* wantVersion;
        std::int64_t wantBuild;
    };
    const Case cases[] = {
        {"37", "0.22.0", "0.22.0", 37},
        {"", "1.4.2+12", "1.4.2", 12},
        {"7", "1.4.2+12", "1.4.2", 7},  // the build text wins over the part after "+"
        {"", "2.0.1.15", "2.0.1", 15},
        {"", "2.0.1.x", "2.0.1", 0},
        {"", "3.1", "3.1", 0},
        {" 9 ", "  1.0.0\t", "1.0.0", 9},
        {"", "1.2.3.4.5", "1.2.3.4.5", 0},
        {"5", "2.0.1.15", "2.0.1", 5},  // and over a fourth dotted part
        {"", "1.4.2+x.7", "1.4.2", 0},  // what follows "+" is no whole number
        {"12a", "1.0.0", "1.0.0", 0},
        {"-3", "1.0.0", "1.0.0", 0},
        {"99999999999999999999", "1.0.0", "1.0.0", 0},  // beyond 64 bits
    };
    for (const Case& c : cases) {
        // Names the row in a failure, as all rows share the same expectations.
        SCOPED_TRACE(std::string(c.build) + " | " + c.version);
        const AppInfo info = AppInfo::fromPackage(c.build, c.version);
        EXPECT_EQ(info.version, c.wantVersion);
        EXPECT_EQ(info.build, c.wantBuild);
        EXPECT_EQ(info.platform, thisPlatform);
        EXPECT_EQ(info.channel, "stage");
    }
}

TEST(AppInfoTest, TextsNameVersionBuildAndChannel) {
    const AppInfo info = AppInfo::fromPackage("37", "0.22.0");
    EXPECT_EQ(info.header(), thisPlatform + "/0.22.0+37/stage");
    EXPECT_EQ(info.label(), "v0.22.0");
    EXPECT_EQ(info.full(), "Версия 0.22.0 (сборка 37, тестовый канал)");
}

TEST(AppInfoTest, LoadGivesTheCompiledVersionAndKeepsItAsCurrent) {
    const AppInfo loaded = AppInfo::load();
    EXPECT_EQ(loaded.version, NORVANE_TEST_PROJECT_VERSION);
    EXPECT_EQ(loaded.build, NORVANE_TEST_BUILD_NUMBER);
    // Compared after load(), which is what sets the current value.
    EXPECT_EQ(AppInfo::current(), loaded);
}

}  // namespace
}  // namespace norvane
