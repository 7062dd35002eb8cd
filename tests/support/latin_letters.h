#pragma once

#include <string>
#include <string_view>

namespace norvane::test {

// The Latin letters of a text, in order: a message a user reads has none, so a system's English words show.
inline std::string latinLettersOf(std::string_view text) {
    std::string letters;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(c);
    }
    return letters;
}

}  // namespace norvane::test
