/*
 * Hands each call straight to the data layer's identifier functions, which hold the rules.
 */
#include "domain/keys.h"

#include "data/identifiers.h"

namespace norvane {

std::string newRecordId() { return newUuid(); }

std::string nameKey(std::string_view text) { return normalizeName(text); }

std::string codeKey(std::string_view text) { return normalizeCode(text); }

}  // namespace norvane
