/*
 * Decides which names and keys may become paths below a base folder. joinInside splits the key,
 * passes each part through isPlainFileName, and lastly compares the joined path with the base. The
 * comparison works on path text, so symbolic links are not followed.
 */
#include "common/paths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace norvane {

namespace fs = std::filesystem;

namespace {

std::string upperAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace

bool isReservedDeviceName(std::string_view name) {
    // The part before the first dot, without the spaces that end it, is what Windows compares.
    std::string stem = upperAscii(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static const std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
    // "com1.txt" is reduced to COM1 and matches; COM10 has five characters and does not.
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
        stem[3] <= '9') {
        return true;
    }
    return false;
}

namespace {

fs::path normalAbsolute(const fs::path& path) {
    std::error_code error;
    // When no absolute form can be had, the path is compared as given.
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    return absolute.lexically_normal();
}

}  // namespace

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > maxFileNameBytes || name == "." || name == "..") return false;
    for (const char c : name) {
        // Without the cast, UTF-8 bytes above 0x7F could be negative and pass for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' ||
            c == '?' || c == '*') {
            return false;
        }
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    return !isReservedDeviceName(name);
}

bool isInsideFolder(const fs::path& folder, const fs::path& path) {
    const fs::path base = normalAbsolute(folder);
    const fs::path target = normalAbsolute(path);
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of the folder
        // Whole parts are compared, so /data2 is not inside /data.
        if (t == target.end() || *b != *t) return false;
    }
    // Something must remain after the folder's parts: /data and /data/ are not inside /data, but
    // /data/a is.
    return t != target.end() && !t->empty();
}

std::vector<std::string_view> splitStoredKey(std::string_view key) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The loop runs one step past the end to close the last part: "a//b" gives "a", "" and "b",
    // and an empty key gives one empty part.
    for (size_t i = 0; i <= key.size(); ++i) {
        if (i == key.size() || key[i] == '/' || key[i] == '\\') {
            parts.push_back(key.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::optional<fs::path> joinInside(const fs::path& base, std::string_view key) {
    if (key.empty()) return std::nullopt;
    if (key.front() == '/' || key.front() == '\\') return std::nullopt;
    if (key.size() >= 2 && key[1] == ':') return std::nullopt;  // a drive, "C:..."
    const auto parts = splitStoredKey(key);
    fs::path result = base;
    for (const auto part : parts) {
        // A ".." or empty part ends the join before anything is appended for it.
        if (!isPlainFileName(part)) return std::nullopt;
        result /= fs::path(std::string(part));
    }
    if (!isInsideFolder(base, result)) return std::nullopt;
    return result;
}

}  // namespace norvane
