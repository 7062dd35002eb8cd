#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace norvane {

// A random version-4 UUID in lowercase text, 36 characters, from the secure random source.
std::string newUuid();

// The lowercase UUIDs an outbox payload names, each once, sorted; values under device_type_id,
// current_location_id and parent_location_id are skipped whole.
std::vector<std::string> entityIdsOf(const Json& value);

// Trim, collapse inner whitespace to one space, then lower case (names, project codes).
std::string normalizeName(std::string_view text);
// The same, then upper case (device codes and serial numbers).
std::string normalizeCode(std::string_view text);

}  // namespace norvane
