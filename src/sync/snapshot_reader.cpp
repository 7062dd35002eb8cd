/*
 * Reads a server snapshot file in two passes, so that its rows never have to be in memory
 * together. indexSnapshot() runs IndexScanner over the bytes, checks syntax and shape, and notes
 * the cursor and the offset where each table's name ended. readSnapshotRows() reopens the file at
 * one such offset and lets nlohmann's SAX parser drive RowReader, which builds one row at a time
 * and hands it to the callback. The second pass leans on the first: its offset must come from an
 * index of the same, unchanged file.
 */
#include "sync/snapshot_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "data/server_rows.h"
#include "sync/api_exception.h"

namespace norvane {

namespace {

// The same nesting limit as every other reading of outside JSON.
constexpr int maxDepth = 64;

using Number = Json::number_integer_t;
using Unsigned = Json::number_unsigned_t;
using Float = Json::number_float_t;

[[noreturn]] void notASnapshot() {
    throw ApiException(200, "bad_snapshot", "Сервер прислал не снимок", Json::object());
}
[[noreturn]] void notJson() { throw ValueFormatError("Сервер прислал снимок не в формате JSON"); }
[[noreturn]] void tooDeep() { throw ValueFormatError("Снимок сервера вложен глубже 64 уровней"); }

bool synchronised(std::string_view name) {
    const auto& tables = serverTables();
    return std::find(tables.begin(), tables.end(), name) != tables.end();
}

std::ifstream openSnapshot(const std::filesystem::path& file) {
    // Binary mode keeps the bytes untranslated, so the offsets counted by Input match the
    // positions that seekg() uses later.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::runtime_error("Не удалось прочитать временный файл снимка");
    return stream;
}

// The file in large pieces, with the offset of the next byte.
class Input {
  public:
    explicit Input(std::ifstream& stream) : stream_(stream), buffer_(size_t{1} << 16) {}

    // Gives the byte as 0 to 255, so that a 0xFF byte is not mistaken for -1, the end of the file.
    int peek() {
        if (position_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[position_]);
    }
    int next() {
        const int c = peek();
        if (c >= 0) ++position_;
        return c;
    }
    // With one full piece of 65536 bytes left behind and 10 bytes taken from the current one, this
    // is 65546.
    std::uint64_t offset() const { return base_ + position_; }

  private:
    bool fill() {
        // end_ still holds the previous piece's length here, so base_ must advance before the read
        // replaces it. At the end of the file end_ becomes 0, and further calls leave the offset
        // where it is.
        base_ += end_;
        position_ = 0;
        stream_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        // A short last piece sets the eof and fail bits but not bad, so reaching the end does not
        // throw.
        if (stream_.bad()) throw std::runtime_error("Не удалось прочитать временный файл снимка");
        end_ = static_cast<size_t>(stream_.gcount());
        return end_ > 0;
    }

    std::ifstream& stream_;
    std::vector<char> buffer_;
    std::uint64_t base_ = 0;
    size_t position_ = 0;
    size_t end_ = 0;
};

// The first pass: checks that the whole file is JSON and reads the envelope, the tables' shape and where each
// list starts, keeping nothing of the rows. Only the few names and values it looks at are decoded; everything
// else is scanned over, which is what keeps this pass cheap beside reading the rows.
class IndexScanner {
  public:
    explicit IndexScanner(std::ifstream& stream) : in_(stream) {}

    // Good for one call: it uses up the stream and moves the index out.
    SnapshotIndex run() {
        blank();
        if (in_.peek() != '{') {
            // Another kind of top value is still read to its end, to pick the right error: [1, 2]
            // is not a snapshot, but an unfinished [1, is not JSON.
            value(1);
            end();
            notASnapshot();
        }
        in_.next();
        members(1, true, [&](const std::string& name) { envelopeMember(name); });
        end();
        // Tested only after the whole object, since its members may come in any order. A missing
        // "tables" is accepted and leaves the index without tables.
        if (!formatOk_ || !versionOk_ || !cursor_) notASnapshot();
        index_.cursor = *cursor_;
        return std::move(index_);
    }

  private:
    enum class Kind { Object, Array, Text, Number, Other, Null };

    void blank() {
        for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) in_.next();
    }
    void end() {
        blank();
        if (in_.peek() != -1) notJson();
    }

    // The members of an object whose "{" was just read; `member` reads each value after its name.
    // The names are decoded only when `named`.
    template <class Member>
    void members(int depth, bool named, Member&& member) {
        // depth counts containers with the top object at 1, so the 64th level is accepted and the
        // 65th refused. This also bounds the recursion through value(), and with it the stack.
        if (depth > maxDepth) tooDeep();
        blank();
        if (in_.peek() == '}') {
            in_.next();
            return;
        }
        for (;;) {
            blank();
            // A comma must be followed by another name, so {"a":1,} is refused here.
            if (in_.next() != '"') notJson();
            text(named ? &name_ : nullptr);
            // A callback that needs this offset must save it before reading its value: nested
            // members overwrite it, whether their names are decoded or not.
            nameEnd_ = in_.offset();
            blank();
            if (in_.next() != ':') notJson();
            blank();
            // name_ is one shared buffer passed by reference, so nested members with decoded names
            // change it under the callback.
            member(name_);
            blank();
            const int c = in_.next();
            if (c == '}') return;
            if (c != ',') notJson();
        }
    }

    template <class Element>
    void elements(int depth, Element&& element) {
        if (depth > maxDepth) tooDeep();
        blank();
        if (in_.peek() == ']') {
            in_.next();
            return;
        }
        for (;;) {
            blank();
            element();
            blank();
            const int c = in_.next();
            if (c == ']') return;
            if (c != ',') notJson();
        }
    }

    // Any value, checked and passed over.
    Kind value(int depth) {
        // The first byte alone decides the kind. depth is the level a container in this place
        // would have; plain values ignore it.
        const int c = in_.peek();
        if (c == '{') {
            in_.next();
            members(depth, false, [&](const std::string&) { value(depth + 1); });
            return Kind::Object;
        }
        if (c == '[') {
            in_.next();
            elements(depth, [&] { value(depth + 1); });
            return Kind::Array;
        }
        if (c == '"') {
            in_.next();
            text(nullptr);
            return Kind::Text;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            number(nullptr);
            return Kind::Number;
        }
        if (c == 't' || c == 'f') {
            literal(c == 't' ? "true" : "false");
            return Kind::Other;
        }
        if (c == 'n') {
            literal("null");
            return Kind::Null;
        }
        notJson();
    }

    void literal(std::string_view word) {
        for (const char expected : word) {
            if (in_.next() != expected) notJson();
        }
    }

    // A string after its opening quote; decoded into `kept` when given.
    void text(std::string* kept) {
        if (kept != nullptr) kept->clear();
        for (;;) {
            const int c = in_.next();
            // Covers raw control characters, which JSON forbids in strings, and also the -1 of a
            // file that ends inside the string.
            if (c < 0x20) notJson();
            if (c == '"') return;
            if (c != '\\') {
                if (kept != nullptr) kept->push_back(static_cast<char>(c));
                continue;
            }
            const int escaped = in_.next();
            char plain = 0;
            switch (escaped) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    // Characters above 0xFFFF come as two escapes: D83D and DE00 give 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600. Either half without its partner is refused.
                    unsigned code = hex4();
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (in_.next() != '\\' || in_.next() != 'u') notJson();
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) notJson();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code <= 0xDFFF) {
                        notJson();
                    }
                    if (kept != nullptr) appendUtf8(*kept, code);
                    continue;
                }
                default:
                    notJson();
            }
            if (kept != nullptr) kept->push_back(plain);
        }
    }

    // Reads exactly four hex digits, most significant first: 044F builds up as 0, 4, 0x44, 0x44F.
    unsigned hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = in_.next();
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                notJson();
            }
        }
        return code;
    }

    // The first byte carries the length mark and the top bits, each further byte six bits more:
    // 0x44F becomes D1 8F, and 0x1F600 becomes F0 9F 98 80. Surrogates do not arrive here, as
    // text() has joined or refused them.
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // A number in JSON's grammar; its text kept when asked.
    void number(std::string* kept) {
        std::string local;
        std::string& out = kept != nullptr ? *kept : local;
        out.clear();
        auto take = [&] { out.push_back(static_cast<char>(in_.next())); };
        auto digits = [&] {
            // At least one digit is required, so "-", "1." and "1e" are refused.
            if (!std::isdigit(in_.peek())) notJson();
            while (std::isdigit(in_.peek())) take();
        };
        if (in_.peek() == '-') take();
        // No digit is taken after a leading 0: in 01 the 1 is left over, and the caller refuses it
        // where a comma or a closing bracket is due.
        if (in_.peek() == '0') {
            take();
        } else {
            digits();
        }
        if (in_.peek() == '.') {
            take();
            digits();
        }
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            take();
            if (in_.peek() == '+' || in_.peek() == '-') take();
            digits();
        }
    }

    // A number's value as JSON holds it: a whole number when it is written as one and fits, else a double.
    Json numberValue() {
        std::string written;
        number(&written);
        std::int64_t whole = 0;
        const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), whole);
        // Both tests matter: 1e3 stops at the "e" and becomes the double 1000.0, while
        // 99999999999999999999 does not fit and becomes the double 1e20.
        if (error == std::errc() && end == written.data() + written.size()) return Json(whole);
        return Json(std::strtod(written.c_str(), nullptr));
    }

    void envelopeMember(const std::string& name) {
        // The byte is only peeked at, so each branch must still consume the whole value. When a
        // member is repeated, the later one overwrites what the earlier one set.
        const int c = in_.peek();
        const bool isNumber = c == '-' || (c >= '0' && c <= '9');
        if (name == "format") {
            if (c == '"') {
                in_.next();
                std::string format;
                text(&format);
                formatOk_ = format == "norvane-export";
            } else {
                value(2);
                formatOk_ = false;
            }
        } else if (name == "format_version") {
            if (isNumber) {
                // 1.0 passes too, as nlohmann compares integers and floats by value.
                versionOk_ = numberValue() == 1;
            } else {
                value(2);
                versionOk_ = false;
            }
        } else if (name == "cursor") {
            if (isNumber) {
                // A position in the server's history: a whole number, never below 0.
                const Json number = numberValue();
                cursor_ = jsonToInt64(number);
                // Comparing back catches a fraction: if 12.5 comes out as 12, then 12.5 and 12.0
                // differ and the cursor is dropped, which run() refuses at the end.
                if (cursor_ && (*cursor_ < 0 || (number.is_number_float() &&
                                                 number.get<double>() != static_cast<double>(*cursor_)))) {
                    cursor_.reset();
                }
            } else {
                value(2);
                cursor_.reset();
            }
        } else if (name == "tables") {
            index_.tables.clear();
            if (c == 'n') return literal("null");
            if (c != '{') notASnapshot();
            in_.next();
            members(2, true, [&](const std::string& table) { tableMember(table); });
        } else {
            value(2);
        }
    }

    void tableMember(const std::string& name) {
        // A table that is not synchronised is checked for syntax only, may have any shape and
        // stays out of the index.
        if (!synchronised(name)) {
            value(3);
            return;
        }
        // Where the list's name ended: blanks and the colon come before the list itself.
        index_.tables[name] = nameEnd_;
        const std::string table = name;
        const int c = in_.peek();
        if (c == 'n') {
            literal("null");
            index_.tables.erase(table);
            return;
        }
        if (c != '[') notASnapshot();
        in_.next();
        elements(3, [&] {
            if (in_.peek() != '{') notASnapshot();
            in_.next();
            bool hasId = false;
            // Every row is stored and held by its id.
            members(4, true, [&](const std::string& key) {
                const bool isId = key == "id";
                // A repeated id counts by its last value, which is also the one RowReader keeps:
                // "a" followed by 5 leaves the row without a text id.
                if (isId) hasId = false;
                // value() stands first in the condition because it must consume every member's
                // value, not just that of the id.
                if (value(5) == Kind::Text && isId) hasId = true;
            });
            if (!hasId) notASnapshot();
        });
    }

    Input in_;
    std::string name_;
    std::uint64_t nameEnd_ = 0;
    bool formatOk_ = false;
    bool versionOk_ = false;
    std::optional<std::int64_t> cursor_;
    SnapshotIndex index_;
};

// The second pass over one table's list: each element built as a value of its own, then handed on.
class RowReader {
  public:
    explicit RowReader(const std::function<void(Json&&)>& deliver) : deliver_(deliver) {}

    // The names and signatures of these methods are fixed by nlohmann's SAX interface; returning
    // true tells the parser to go on.
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Number value) { return put(Json(value)); }
    bool number_unsigned(Unsigned value) { return put(Json(value)); }
    bool number_float(Float value, const std::string&) { return put(Json(value)); }
    bool string(std::string& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) {
        // The first array is the table's list itself. It only raises the depth and is never built,
        // so finished rows do not pile up in it.
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return open(Json::array());
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        key_ = std::move(name);
        return true;
    }
    // Throws instead of returning false, so a syntax error leaves sax_parse() as a
    // ValueFormatError.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { notJson(); }

  private:
    bool put(Json value) {
        // The list itself may be null; anything else outside a row was refused by the first pass.
        if (depth_ == 0 && value.is_null()) return true;
        if (open_.empty()) notASnapshot();
        Json& parent = *open_.back();
        if (parent.is_object()) {
            parent[key_] = std::move(value);
        } else {
            parent.push_back(std::move(value));
        }
        return true;
    }

    // depth_ is 0 outside the list, 1 between rows and 2 or more inside a row. Only an object may
    // start a row; deeper containers are attached to the innermost open one.
    bool open(Json container) {
        if (depth_ == 0) notASnapshot();
        if (depth_ == 1) {
            if (!container.is_object()) notASnapshot();
            row_ = std::move(container);
            // A row has a member per column: room for them at once, not growing by steps.
            row_.get_ref<Json::object_t&>().reserve(24);
            open_.push_back(&row_);
        } else {
            Json& parent = *open_.back();
            Json* child = nullptr;
            if (parent.is_object()) {
                parent[key_] = std::move(container);
                child = &parent[key_];
            } else {
                parent.push_back(std::move(container));
                child = &parent.back();
            }
            // The pointer stays valid while the child is open: writes go to the innermost
            // container, so the parent cannot grow and move its elements meanwhile.
            open_.push_back(child);
        }
        // Counted from the list, which the first pass already puts at level 3, so a file that
        // passed there stays two levels below its own count here.
        if (++depth_ > maxDepth) tooDeep();
        return true;
    }

    bool close() {
        --depth_;
        // The list itself was not pushed on open_, so closing it, from 1 to 0, pops nothing.
        if (depth_ >= 1) open_.pop_back();
        // Back at 1, a whole row is complete. Containers inside the row close at 2 or above and
        // simply remain part of row_.
        if (depth_ == 1) {
            deliver_(std::move(row_));
            row_ = Json();
        }
        return true;
    }

    const std::function<void(Json&&)>& deliver_;
    int depth_ = 0;
    std::string key_;
    Json row_;
    std::vector<Json*> open_;
};

}  // namespace

SnapshotIndex indexSnapshot(const std::filesystem::path& file) {
    std::ifstream stream = openSnapshot(file);
    return IndexScanner(stream).run();
}

void readSnapshotRows(const std::filesystem::path& file, std::uint64_t offset,
                      const std::function<void(Json&& row)>& row) {
    std::ifstream stream = openSnapshot(file);
    stream.seekg(static_cast<std::streamoff>(offset));
    // The offset stands just after the table's name: blanks and the colon come before its list.
    char c = 0;
    while (stream.get(c) && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
    }
    if (!stream || c != ':') notJson();
    RowReader reader(row);
    // The last argument turns strict mode off: the parser stops after this list instead of
    // demanding the end of the file, since the rest of the envelope follows.
    if (!Json::sax_parse(stream, &reader, nlohmann::json::input_format_t::json, false)) notJson();
}

}  // namespace norvane
