/*
 * Checks that loading the system's fontconfig configuration ahead of time gives the same fonts as
 * fontconfig's own start, that it returns null in two cases left to that start, and that work
 * handed to the loading runs on its thread. The first two tests own the FcConfig objects they get
 * and destroy them; the third goes through the start, continue and await calls, in that order.
 * What fontconfig keeps for the whole process is released once, after the last test.
 */
#include "platform/font_configuration.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// fontconfig keeps some pointers of its configuration in a form the leak check cannot follow: a configuration
// still current when the program ends would be reported as leaked. Released after the last test.
class FontconfigRelease : public ::testing::Environment {
  public:
    void TearDown() override { FcFini(); }
};

// The variable exists to run the registration before main. googletest takes ownership of the
// environment and deletes it, so nothing here does.
[[maybe_unused]] const ::testing::Environment* const fontconfigRelease =
    ::testing::AddGlobalTestEnvironment(new FontconfigRelease);

// What a configuration makes of a request: the font it matches, with every property the toolkit reads for
// drawing (hinting, antialiasing, the file), and the first fonts of its fallback list.
std::string answer(FcConfig* config, const char* request) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(request));
    // The order matters: the configuration's rules edit the request first, then the defaults fill
    // in what is still open. Matching and sorting both expect a pattern prepared this way.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    std::string text;
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
        FcChar8* name = FcNameUnparse(match);
        // Copied into `text` before the string from fontconfig is freed.
        text = reinterpret_cast<const char*>(name);
        FcStrFree(name);
        FcPatternDestroy(match);
    }
    // FcTrue trims the list: fonts that add no characters to those before them are left out.
    if (FcFontSet* sorted = FcFontSort(config, pattern, FcTrue, nullptr, &result)) {
        for (int i = 0; i < sorted->nfont && i < 8; ++i) {
            FcChar8* file = nullptr;
            // The file name belongs to the pattern, so it is not freed here and is copied before
            // the set is destroyed.
            if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
                text += std::string("\n") + reinterpret_cast<const char*>(file);
        }
        FcFontSetDestroy(sorted);
    }
    FcPatternDestroy(pattern);
    return text;
}

TEST(FontConfiguration, LoadedAheadMatchesAsFontconfigsOwnStart) {
    FcConfig* own = FcInitLoadConfigAndFonts();
    FcConfig* ahead = norvane::loadSystemFontConfiguration();
    ASSERT_NE(own, nullptr);
    ASSERT_NE(ahead, nullptr);
    // Belongs to `own` and goes with it. Without fonts, both sides would have nothing to match and
    // equal answers would prove nothing.
    FcFontSet* fonts = FcConfigGetFonts(own, FcSetSystem);
    if (fonts == nullptr || fonts->nfont == 0) {
        // GTEST_SKIP leaves the function, so both configurations are destroyed before it.
        FcConfigDestroy(own);
        FcConfigDestroy(ahead);
        GTEST_SKIP() << "no fonts on this machine";
    }
    EXPECT_EQ(FcConfigGetFonts(ahead, FcSetSystem)->nfont, fonts->nfont);
    // Generic families, languages, weights and sizes, and the names that the configuration's aliases map.
    for (const char* request : {"Sans Serif", "sans-serif:lang=ru", "serif:weight=200",
                                "monospace:pixelsize=13", "DejaVu Sans:bold", "Arial", "Helvetica:italic",
                                "Times New Roman", "Courier New", ":lang=zh-cn", ":lang=ar", "Symbol"}) {
        EXPECT_EQ(answer(ahead, request), answer(own, request)) << request;
    }
    FcConfigDestroy(own);
    FcConfigDestroy(ahead);
}

// Restores an environment variable as it was.
class EnvironmentVariable {
  public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
        // Copied at once, because the setenv below may invalidate the pointer from getenv.
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable was not set, which is not the same as set to an empty string: the
    // destructor then removes it.
    std::optional<std::string> old_;
};

TEST(FontConfiguration, CasesFontconfigsOwnStartHandlesAreLeftToIt) {
    // The process number keeps test programs running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("norvane-fonts-" + std::to_string(getpid()));
    fs::create_directories(folder);
    {
        // The inner block closes the stream, so the file is complete before fontconfig reads it.
        std::ofstream file(folder / "no-cache.conf");
        file << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                "<fontconfig><dir>/usr/share/fonts</dir></fontconfig>\n";
    }
    struct Case {
        const char* what;
        fs::path file;
    };
    for (const Case& check : {Case{"no configuration file", folder / "missing.conf"},
                              Case{"no cache folder named", folder / "no-cache.conf"}}) {
        EnvironmentVariable file("FONTCONFIG_FILE", check.file.string());
        FcConfig* config = norvane::loadSystemFontConfiguration();
        EXPECT_EQ(config, nullptr) << check.what;
        // A configuration that should not have come is still the test's to destroy.
        if (config != nullptr) FcConfigDestroy(config);
    }
    fs::remove_all(folder);
}

TEST(FontConfiguration, WhatContinuesTheLoadingRunsOnItsThreadBeforeTheWaitEnds) {
    struct Case {
        const char* what;
        bool given;
        bool givenAfterTheWait;
    };
    for (const Case& check : {Case{"given", true, false}, Case{"none given", false, false},
                              Case{"given after the wait", false, true}}) {
        // Still empty after the wait means that `next` did not run. It is read without a lock,
        // since the wait may end only after the continuation has.
        std::optional<std::thread::id> ranOn;
        auto next = [&ranOn] { ranOn = std::this_thread::get_id(); };
        norvane::startFontConfiguration();
        if (check.given) norvane::continueFontConfiguration(next);
        norvane::awaitFontConfiguration();
        // By now the loading is over, and `next` is expected to be dropped, not run late on the
        // calling thread.
        if (check.givenAfterTheWait) norvane::continueFontConfiguration(next);
        if (check.given) {
            ASSERT_TRUE(ranOn.has_value()) << check.what;
            EXPECT_NE(*ranOn, std::this_thread::get_id()) << check.what;
        } else {
            EXPECT_FALSE(ranOn.has_value()) << check.what;
        }
    }
}

}  // namespace
