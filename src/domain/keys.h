#pragma once

// The keys of the register for the screens: a new record id, and names and codes compared the register's way.

#include <string>
#include <string_view>

namespace norvane {

// A new random id (a lowercase version-4 UUID) for a record a screen is about to store.
std::string newRecordId();
// Trimmed, inner whitespace collapsed, lower case (names, project codes).
std::string nameKey(std::string_view text);
// The same, upper case (device codes and serial numbers).
std::string codeKey(std::string_view text);

}  // namespace norvane
