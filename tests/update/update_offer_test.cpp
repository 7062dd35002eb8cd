/*
 * Checks how a manifest and an address are judged before anything is downloaded, by calling the
 * plain functions of the update service without a server. The manifests come from one valid entry
 * with single fields changed or removed, so each row differs from a good manifest only in what it
 * names. They are read as the running build 37 on linux, which makes the entry's build 38 an
 * update unless a row says otherwise.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/update_fixture.h"
#include "update/update_service.h"

namespace norvane {
namespace {

using nlohmann::ordered_json;

// Already ends in a slash; the expected address of an archive is this text followed directly by
// the manifest's file.
const std::string base = "https://updates.example.org/norvane/stage/";
using test::corrupt;
const std::string badPath = "Манифест указывает на недопустимый путь";

using test::running;

// A manifest whose linux entry is the given one, merged over a valid entry of build 38.
ordered_json manifestWith(const ordered_json& changes) {
    // The digest has 6 + 58 = 64 characters in mixed case, so an accepted entry also shows that
    // capitals are allowed.
    ordered_json entry = {
        {"build", 38}, {"file", "norvane-0.23.0.tar.gz"}, {"sha256", "AB12cd" + std::string(58, 'E')}};
    for (const auto& [key, value] : changes.items()) {
        // Null stands for a missing key: {"build", nullptr} removes the build instead of storing
        // null.
        if (value.is_null()) {
            entry.erase(key);
        } else {
            entry[key] = value;
        }
    }
    return {{"platforms", {{"linux", entry}}}};
}

TEST(UpdateOfferTest, ChannelBaseHasOneSlashBeforeTheChannel) {
    EXPECT_EQ(channelBaseOf("https://u.example.org/n", "stage"), "https://u.example.org/n/stage/");
    EXPECT_EQ(channelBaseOf("https://u.example.org/n/", "stage"), "https://u.example.org/n/stage/");
}

TEST(UpdateOfferTest, OnlyHttpsOrPlainHttpOnLoopbackIsAllowed) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://updates.example.org/stage/", true},
        {"HTTPS://updates.example.org/stage/", true},
        {"http://127.0.0.1:8080/stage/", true},
        {"http://localhost/stage/", true},
        {"http://[::1]:9000/stage/", true},
        {"http://updates.example.org/stage/", false},
        {"http://127.0.0.2/stage/", false},
        {"http://localhost@evil.example.org/stage/", false},  // the host is what follows the user part
        {"ftp://127.0.0.1/stage/", false},
        {"file:///tmp/stage/", false},
        {"stage/manifest.json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isAllowedUpdateAddress(c.url), c.allowed);
    }
}

TEST(UpdateOfferTest, ANewerEntryBecomesAnOffer) {
    const auto offer = offerFromManifest(manifestWith({{"file", "builds/norvane-0.23.0.tar.gz"},
                                                       {"size", 1234.9},
                                                       {"version", "0.23.0"},
                                                       {"notes", "Исправления"}}),
                                         running(), base);
    ASSERT_TRUE(offer);
    // The folder "builds/" stays in the address but not in the file name, the digest is turned to
    // lower case, and the size 1234.9 is cut to 1234.
    EXPECT_EQ(*offer,
              (UpdateOffer{"0.23.0", 38, base + "builds/norvane-0.23.0.tar.gz",
                           "ab12cd" + std::string(58, 'e'), 1234, "Исправления", "norvane-0.23.0.tar.gz"}));
    EXPECT_EQ(offer->title(), "версия 0.23.0 (сборка 38)");
}

// Three results are possible: an offer, no offer without an error, and UpdateCheckFailed. Missing
// or odd platform data and builds up to 37 count as nothing new, while a broken field in a newer
// entry is a failure.
TEST(UpdateOfferTest, ManifestsGiveAnOfferNothingOrAFailure) {
    struct Case {
        const char* name;
        ordered_json manifest;
        // "" for an offer, "none" for nothing, else the failure's text.
        std::string want;
        // What an offer carries when the manifest gives no version or notes. Both are compared
        // only in rows that want an offer.
        std::string version = "?";
        std::string notes = "";
    };
    // Some rows sit on a border. 18446744073709551615 fits an unsigned 64-bit number but not a
    // signed one. A size of -0.5 would be cut to 0, so the sign has to count before the fraction
    // goes. A name of 248 + 3 = 251 bytes is refused and one of 247 + 3 = 250 passes, as ".part"
    // brings that to 255. The last row shows the order of the checks: build 30 is dismissed before
    // its bad path is looked at.
    const Case cases[] = {
        {"no platforms", {{"other", 1}}, "none"},
        {"platforms not an object", {{"platforms", ordered_json::array()}}, "none"},
        {"no linux entry", {{"platforms", {{"windows", manifestWith({})["platforms"]["linux"]}}}}, "none"},
        {"linux entry not an object", {{"platforms", {{"linux", "x"}}}}, "none"},
        {"same build", manifestWith({{"build", 37}}), "none"},
        {"older build", manifestWith({{"build", 5}}), "none"},
        {"build written 38.0", manifestWith({{"build", 38.0}}), corrupt},
        {"build as text", manifestWith({{"build", "38"}}), corrupt},
        {"build beyond 64 bits", manifestWith({{"build", 18446744073709551615ull}}), corrupt},
        {"no build", manifestWith({{"build", nullptr}}), corrupt},
        {"no file", manifestWith({{"file", nullptr}}), corrupt},
        {"file not text", manifestWith({{"file", 3}}), corrupt},
        {"no sha256", manifestWith({{"sha256", nullptr}}), corrupt},
        {"sha256 too short", manifestWith({{"sha256", "ab12cd"}}), corrupt},
        {"sha256 too long", manifestWith({{"sha256", std::string(65, 'a')}}), corrupt},
        {"sha256 not hexadecimal", manifestWith({{"sha256", std::string(63, 'a') + "g"}}), corrupt},
        {"negative fraction of a size", manifestWith({{"size", -0.5}}), corrupt},
        // With ".part" the longest archive name is 250 bytes.
        {"name too long for a file", manifestWith({{"file", "builds/" + std::string(248, 'n') + ".gz"}}),
         corrupt},
        {"longest name", manifestWith({{"file", std::string(247, 'n') + ".ta"}}), ""},
        {"size as text", manifestWith({{"size", "12"}}), corrupt},
        {"negative size", manifestWith({{"size", -1}}), corrupt},
        {"size beyond range", manifestWith({{"size", 1e300}}), corrupt},
        {"version as number", manifestWith({{"version", 23}}), "", "23"},
        {"notes as object", manifestWith({{"notes", {{"ru", "да"}}}}), "", "?", "{\"ru\":\"да\"}"},
        {"absolute address", manifestWith({{"file", "https://evil.example.org/x.tar.gz"}}), badPath},
        {"leading slash", manifestWith({{"file", "/stage/x.tar.gz"}}), badPath},
        {"leading backslash", manifestWith({{"file", "\\x.tar.gz"}}), badPath},
        {"dots between slashes", manifestWith({{"file", "a/../x.tar.gz"}}), badPath},
        {"dots at the end", manifestWith({{"file", "a/.."}}), badPath},
        {"encoded dots", manifestWith({{"file", "%2e%2e/x.tar.gz"}}), badPath},
        {"query", manifestWith({{"file", "x.tar.gz?y=1"}}), badPath},
        {"fragment", manifestWith({{"file", "x.tar.gz#y"}}), badPath},
        {"backslash inside", manifestWith({{"file", "a\\x.tar.gz"}}), badPath},
        {"scheme-relative", manifestWith({{"file", "//evil.example.org/x.tar.gz"}}), badPath},
        {"scheme without slashes", manifestWith({{"file", "javascript:x"}}), badPath},
        {"empty", manifestWith({{"file", ""}}), badPath},
        {"folder only", manifestWith({{"file", "builds/"}}), badPath},
        {"dot segment", manifestWith({{"file", "./x.tar.gz"}}), badPath},
        {"space in name", manifestWith({{"file", "x y.tar.gz"}}), badPath},
        {"bad path of an old build", manifestWith({{"build", 30}, {"file", "/x"}}), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only UpdateCheckFailed is caught. In a row that wants an offer or nothing, its message
        // differs from want and the row fails.
        try {
            const auto offer = offerFromManifest(c.manifest, running(), base);
            if (c.want == "none") {
                EXPECT_FALSE(offer);
            } else if (c.want.empty()) {
                ASSERT_TRUE(offer);
                EXPECT_EQ(offer->version, c.version);
                EXPECT_EQ(offer->notes, c.notes);
                // No row that wants an offer gives a size, and a missing one becomes 0.
                EXPECT_EQ(offer->size, 0);
            } else {
                // Reached when the row wants a failure's text but the call returned normally.
                ADD_FAILURE() << "no failure";
            }
        } catch (const UpdateCheckFailed& failure) {
            EXPECT_EQ(failure.message(), c.want);
        }
    }
}

}  // namespace
}  // namespace norvane
