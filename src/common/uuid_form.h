#pragma once

#include <string_view>

namespace norvane {

// The form newUuid makes: 8-4-4-4-12 lowercase hexadecimal digits, 36 characters.
bool isUuidForm(std::string_view text);

}  // namespace norvane
