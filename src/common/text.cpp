/*
 * Trims, collapses and changes the case of UTF-8 text. The whitespace functions walk it with
 * decodeAt, one code point at a time, and copy the original bytes, so malformed ones survive. Case
 * mapping goes through QString instead, which does not preserve malformed bytes.
 */
#include "common/text.h"

#include <QString>

namespace norvane {

namespace {

// Decodes one UTF-8 sequence at pos; a malformed byte is returned as itself (never whitespace).
char32_t decodeAt(std::string_view text, size_t pos, size_t& length) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // The bounds test comes first, so a sequence cut off by the end of the text counts as
    // malformed.
    auto continuation = [&](size_t i) {
        return pos + i < text.size() && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
    };
    auto bits = [&](size_t i) { return char32_t(static_cast<unsigned char>(text[pos + i]) & 0x3F); };
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    if ((byte & 0xE0) == 0xC0 && continuation(1)) {
        length = 2;
        return (char32_t(byte & 0x1F) << 6) | bits(1);
    }
    if ((byte & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
        length = 3;
        return (char32_t(byte & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    }
    if ((byte & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3)) {
        length = 4;
        return (char32_t(byte & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    }
    // A length of 1 keeps the callers' loops moving, and the value lies outside Unicode, so
    // isSpaceChar does not match it.
    length = 1;
    return 0xFFFFFFFF;
}

bool isInnerSpaceChar(char32_t c) { return c != 0x85 && isSpaceChar(c); }

}  // namespace

bool isSpaceChar(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

std::string trimText(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;
    bool seen = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = decodeAt(text, pos, length);
        if (!isSpaceChar(c)) {
            if (!seen) begin = pos;
            seen = true;
            // Moves past each visible character, so after the loop it stands just behind the last
            // one.
            end = pos + length;
        }
        pos += length;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string collapseSpaces(std::string_view text) {
    const std::string trimmed = trimText(text);
    std::string out;
    out.reserve(trimmed.size());
    bool inRun = false;
    for (size_t pos = 0; pos < trimmed.size();) {
        size_t length = 0;
        const char32_t c = decodeAt(trimmed, pos, length);
        if (isInnerSpaceChar(c)) {
            inRun = true;
        } else {
            // The space is written only when a character follows the run: " a \t b " gives "a b".
            if (inRun) out += ' ';
            inRun = false;
            out.append(trimmed, pos, length);
        }
        pos += length;
    }
    return out;
}

bool isBlank(std::string_view text) { return trimText(text).empty(); }

std::string toLowerText(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
}

std::string toUpperText(std::string_view text) {
    // The result may be longer than the input: "ß" becomes "SS".
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toUpper().toStdString();
}

}  // namespace norvane
