/*
 * Builds the path of the per-user folder from the executable's names without touching the disk.
 * Each name is cleaned before it is joined, so a separator inside a name cannot add a folder
 * level.
 */
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/product_folder.h"

namespace norvane {

namespace {

// The length of the UTF-8 sequence that starts with this byte; a stray byte counts as one.
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::filesystem::path pathOfUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::string cleanFolderName(std::string_view name) {
    std::string cleaned(name);
    for (char& character : cleaned) {
        // The replaced characters are all ASCII, so no byte of a longer UTF-8 sequence matches.
        if (std::string_view("<>:\"/\\|?*").find(character) != std::string_view::npos) character = '_';
    }
    while (!cleaned.empty() && (cleaned.back() == ' ' || cleaned.back() == '.')) cleaned.pop_back();
    size_t units = 0;
    size_t end = 0;
    while (end < cleaned.size()) {
        const size_t length = sequenceLength(static_cast<unsigned char>(cleaned[end]));
        // Four bytes encode a character above U+FFFF, a surrogate pair in UTF-16: after 254 units
        // it would make 256, so it is left out whole.
        const size_t needed = length == 4 ? 2 : 1;
        if (units + needed > 255) break;
        units += needed;
        end += length;
    }
    // A sequence cut short at the end of the text carries end past the size; the minimum keeps
    // resize from appending null bytes.
    cleaned.resize(std::min(end, cleaned.size()));
    return cleaned;
}

std::filesystem::path productFolderIn(const std::filesystem::path& roaming, const ProductNames& names,
                                      const std::filesystem::path& executable) {
    std::string product = cleanFolderName(names.product);
    // Tested after cleaning, so a product named "..." falls back too.
    if (product.empty()) {
        const auto stem = executable.stem().u8string();
        product = cleanFolderName(std::string(stem.begin(), stem.end()));
    }
    const std::string company = cleanFolderName(names.company);
    if (company.empty()) return roaming / pathOfUtf8(product);
    return roaming / pathOfUtf8(company) / pathOfUtf8(product);
}

std::filesystem::path applicationSupportFolder() {
    return productFolderIn(roamingAppDataFolder(), runningProductNames(), runningExecutable());
}

}  // namespace norvane
