/*
 * Checks how company and product names become folder names and where the application's data folder
 * ends up. cleanFolderName is tested alone, then productFolderIn with a given root, and last
 * applicationSupportFolder, whose root comes from the environment.
 */
#include "platform/product_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace norvane {
namespace {

TEST(ProductFolderTest, CleansEachNameForAFolder) {
    struct Case {
        std::string name;
        std::string cleaned;
    };
    // Forbidden characters become "_", while dots and spaces at the end are dropped: "trailing *"
    // keeps its underscore, and "..." leaves nothing.
    const std::vector<Case> cases = {
        {"Norvane", "Norvane"},
        {"A<b>c:d\"e/f\\g|h?i*j", "A_b_c_d_e_f_g_h_i_j"},
        {"Норвейн ООО. . ", "Норвейн ООО"},
        {"trailing *", "trailing _"},
        {"...", ""},
        {std::string(300, 'x'), std::string(255, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(cleanFolderName(c.name), c.cleaned) << c.name;
    // Cut at 255 UTF-16 units, never inside a character.
    std::string cyrillic;
    // 254 units so far; the emoji needs two, making 256, so it goes whole rather than by half.
    for (int i = 0; i < 254; ++i) cyrillic += "ж";
    EXPECT_EQ(cleanFolderName(cyrillic + "\xF0\x9F\x98\x80"), cyrillic)
        << "an emoji past 254 units is left out";
    std::string exact;
    for (int i = 0; i < 255; ++i) exact += "ж";
    EXPECT_EQ(cleanFolderName(exact + "ж"), exact);
}

TEST(ProductFolderTest, PlacesTheCompanyThenTheProductInTheRoamingFolder) {
    const std::filesystem::path roaming = "/roaming";
    EXPECT_EQ(productFolderIn(roaming, {"Norvane", "Norvane"}, "/opt/norvane_app"),
              "/roaming/Norvane/Norvane");
    EXPECT_EQ(productFolderIn(roaming, {"Maker: Ltd.", "Tool?"}, "/opt/norvane_app"),
              "/roaming/Maker_ Ltd/Tool_");
    // An empty product is replaced by the program's file name without its extension; an empty
    // company just drops its level.
    EXPECT_EQ(productFolderIn(roaming, {"Maker", ""}, "/opt/norvane_app.exe"), "/roaming/Maker/norvane_app");
    EXPECT_EQ(productFolderIn(roaming, {"", "Norvane"}, "/opt/norvane_app"), "/roaming/Norvane");
}

TEST(ProductFolderTest, OnLinuxIsTheDataHomeWithTheBuiltInNames) {
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(applicationSupportFolder(), std::filesystem::path("/data/home/Norvane/Norvane"));
}

}  // namespace
}  // namespace norvane
