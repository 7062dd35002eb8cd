/*
 * Converts by copying bytes to and from char8_t strings, which std::filesystem treats as UTF-8 on
 * every platform.
 */
#include "platform/utf8_path.h"

namespace norvane {

std::filesystem::path pathOfUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8OfPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace norvane
