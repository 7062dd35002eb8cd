#pragma once

#include <string>
#include <string_view>

namespace norvane {

// The whitespace of user text: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isSpaceChar(char32_t c);

// Removes leading and trailing whitespace (the set above).
std::string trimText(std::string_view text);

// Trims, then turns every inner run of whitespace into one space. Inner runs are those of the set above
// without U+0085, which stays in place between other characters.
std::string collapseSpaces(std::string_view text);

// True when the text is empty or whitespace only.
bool isBlank(std::string_view text);

// Unicode case mapping, independent of the locale.
std::string toLowerText(std::string_view text);
std::string toUpperText(std::string_view text);

}  // namespace norvane
