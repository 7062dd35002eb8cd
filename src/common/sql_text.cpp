/*
 * Builds a quoted SQL literal from text, character by character.
 */
#include "common/sql_text.h"

#include "common/errors.h"

namespace norvane {

std::string sqlLiteral(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (const char c : value) {
        if (c == '\0') throw UnsafeValueError("Текст содержит недопустимый нулевой символ");
        // O'Neil becomes 'O''Neil', and empty text becomes ''.
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace norvane
