/*
 * Makes random record ids, gathers the ids a JSON payload names, and folds names and codes into
 * one spelling so that they can be compared. The functions share no state and none needs another
 * to have run first. Only the id maker can fail for want of the crypto library, and it then throws
 * instead of returning a weaker id.
 */
#include "data/identifiers.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/crypto_library.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/uuid_form.h"

namespace norvane {

std::string newUuid() {
    unsigned char bytes[16];
    const CryptoLibrary* crypto = cryptoLibrary();
    if (crypto == nullptr || crypto->rand_bytes(bytes, sizeof bytes) != 1) {
        throw NorvaneError("Не удалось получить случайные числа для идентификатора");
    }
    // Fixes the version and variant bits and leaves the other 122 random: byte 6 of 0xAB becomes
    // 0x4B, byte 8 of 0xFF becomes 0xBF.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::vector<std::string> entityIdsOf(const Json& value) {
    std::set<std::string> ids;
    // A stack on the heap: a payload is outside input and may be nested deeper than the call stack allows.
    std::vector<const Json*> pending = {&value};
    // Entries point into value, so nothing is copied. The last one pushed is visited first; the
    // set makes the result independent of that order.
    while (!pending.empty()) {
        const Json& current = *pending.back();
        pending.pop_back();
        if (current.is_string()) {
            const auto& text = current.get_ref<const std::string&>();
            if (text.size() != 36) continue;
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
            if (isUuidForm(lower)) ids.insert(std::move(lower));
        } else if (current.is_object()) {
            for (const auto& [key, inner] : current.items()) {
                // Skipping before the push leaves out everything nested under the key too.
                if (key == "device_type_id" || key == "current_location_id" || key == "parent_location_id")
                    continue;
                pending.push_back(&inner);
            }
        } else if (current.is_array()) {
            for (const auto& inner : current) pending.push_back(&inner);
        }
    }
    return {ids.begin(), ids.end()};
}

std::string normalizeName(std::string_view text) { return toLowerText(collapseSpaces(text)); }

// "  ab   12 " becomes "AB 12".
std::string normalizeCode(std::string_view text) { return toUpperText(collapseSpaces(text)); }

}  // namespace norvane
