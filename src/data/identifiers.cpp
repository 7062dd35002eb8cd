#include "data/identifiers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/errors.h"
#include "common/text.h"

namespace norvane {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole text is 8-4-4-4-12 hexadecimal digits of either case.
bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

void collect(const Json& value, std::set<std::string>& out) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (isUuidText(text)) {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            out.insert(std::move(lower));
        }
    } else if (value.is_object()) {
        for (const auto& [key, inner] : value.items()) {
            if (key == "device_type_id" || key == "current_location_id" || key == "parent_location_id") continue;
            collect(inner, out);
        }
    } else if (value.is_array()) {
        for (const auto& inner : value) collect(inner, out);
    }
}

}  // namespace

std::string newUuid() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw NorvaneError("Не удалось получить случайные числа для идентификатора");
    }
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::vector<std::string> entityIdsOf(const Json& value) {
    std::set<std::string> ids;
    collect(value, ids);
    return {ids.begin(), ids.end()};
}

std::string normalizeName(std::string_view text) { return toLowerText(collapseSpaces(text)); }

std::string normalizeCode(std::string_view text) { return toUpperText(collapseSpaces(text)); }

}  // namespace norvane
