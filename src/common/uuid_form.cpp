/*
 * Checks length, dash positions and lowercase hexadecimal digits only; the version and variant
 * digits may hold any value.
 */
#include "common/uuid_form.h"

namespace norvane {

bool isUuidForm(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace norvane
