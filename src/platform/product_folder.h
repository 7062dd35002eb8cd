#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvane {

// The names the product's per-user folder is made of.
struct ProductNames {
    std::string company;  // the maker; "" when the executable names none
    std::string product;  // "" when the executable names none
};

// The names of the running executable: on Windows the company and product names of its version resource,
// on Linux the names this build was compiled with.
ProductNames runningProductNames();

// A name made fit for a folder (UTF-8): each of < > : " / \ | ? * becomes "_", trailing spaces and dots go,
// and the result is cut to 255 UTF-16 units (whole characters).
std::string cleanFolderName(std::string_view name);

// The application-support folder below the roaming folder: the company, then the product, both cleaned. The
// executable's base name stands in for a missing product; without a company the product folder lies directly
// in the roaming folder.
std::filesystem::path productFolderIn(const std::filesystem::path& roaming, const ProductNames& names,
                                      const std::filesystem::path& executable);

// productFolderIn for the running executable and the platform's roaming folder. Not created here.
std::filesystem::path applicationSupportFolder();

}  // namespace norvane
