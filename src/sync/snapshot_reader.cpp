#include "sync/snapshot_reader.h"

#include <algorithm>
#include <fstream>
#include <limits>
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
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::runtime_error("Не удалось прочитать временный файл снимка");
    return stream;
}

// The first pass: the envelope's members and the shape of the tables, nothing kept but offsets.
class IndexReader {
  public:
    explicit IndexReader(std::ifstream& stream) : stream_(stream) {}

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool) { return scalar(Kind::Other); }
    bool number_integer(Number value) {
        number_ = static_cast<Float>(value);
        whole_ = value;
        return scalar(Kind::Number);
    }
    bool number_unsigned(Unsigned value) {
        number_ = static_cast<Float>(value);
        whole_ = value <= static_cast<Unsigned>(std::numeric_limits<std::int64_t>::max())
                     ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                     : std::nullopt;
        return scalar(Kind::Number);
    }
    bool number_float(Float value, const std::string&) {
        number_ = value;
        whole_ = wholeNumberOf(value);
        return scalar(Kind::Number);
    }
    bool string(std::string& value) {
        text_ = std::move(value);
        return scalar(Kind::Text);
    }
    bool binary(Json::binary_t&) { return scalar(Kind::Other); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (depth_ == 1) {
            member_ = std::move(name);
        } else if (depth_ == 4 && inList_) {
            idKey_ = name == "id";
        } else if (depth_ == 2 && inTables_) {
            table_ = synchronised(name) ? std::optional<std::string>(std::move(name)) : std::nullopt;
            // Just after the name's closing quote: the reader has taken nothing beyond it yet.
            if (table_) {
                const auto at = stream_.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
                if (at < 0) throw std::runtime_error("Не удалось прочитать временный файл снимка");
                index_.tables[*table_] = static_cast<std::uint64_t>(at);
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { notJson(); }

    SnapshotIndex finish() {
        if (!rootSeen_ || !formatOk_ || !versionOk_ || !cursor_) notASnapshot();
        index_.cursor = *cursor_;
        return std::move(index_);
    }

  private:
    enum class Kind { Null, Number, Text, Other };

    bool scalar(Kind kind) {
        if (depth_ == 0) notASnapshot();
        if (depth_ == 1) {
            if (member_ == "format") formatOk_ = kind == Kind::Text && text_ == "norvane-export";
            if (member_ == "format_version") versionOk_ = kind == Kind::Number && number_ == 1;
            if (member_ == "cursor") cursor_ = kind == Kind::Number ? whole_ : std::nullopt;
            if (member_ == "tables") {
                if (kind != Kind::Null) notASnapshot();
                index_.tables.clear();
            }
        } else if (depth_ == 2 && inTables_ && table_) {
            if (kind != Kind::Null) notASnapshot();
            index_.tables.erase(*table_);
        } else if (depth_ == 3 && inList_) {
            notASnapshot();
        } else if (depth_ == 4 && inList_ && idKey_) {
            rowHasId_ = kind == Kind::Text;
        }
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0) {
            if (!object) notASnapshot();
            rootSeen_ = true;
        } else if (depth_ == 1) {
            if (member_ == "format") formatOk_ = false;
            if (member_ == "format_version") versionOk_ = false;
            if (member_ == "cursor") cursor_.reset();
            if (member_ == "tables") {
                if (!object) notASnapshot();
                index_.tables.clear();
                inTables_ = true;
            }
        } else if (depth_ == 2 && inTables_ && table_) {
            if (object) notASnapshot();
            inList_ = true;
        } else if (depth_ == 3 && inList_) {
            if (!object) notASnapshot();
            rowHasId_ = false;
            idKey_ = false;
        } else if (depth_ == 4 && inList_ && idKey_) {
            rowHasId_ = false;
        }
        if (++depth_ > maxDepth) tooDeep();
        return true;
    }

    bool close() {
        --depth_;
        // Every row is stored and held by its id.
        if (depth_ == 3 && inList_ && !rowHasId_) notASnapshot();
        if (depth_ == 1) inTables_ = false;
        if (depth_ == 2) inList_ = false;
        return true;
    }

    std::ifstream& stream_;
    int depth_ = 0;
    bool rootSeen_ = false;
    std::string member_;
    std::optional<std::string> table_;
    bool inTables_ = false;
    bool inList_ = false;
    bool idKey_ = false;
    bool rowHasId_ = false;
    bool formatOk_ = false;
    bool versionOk_ = false;
    std::optional<std::int64_t> cursor_;
    Float number_ = 0;
    std::optional<std::int64_t> whole_;
    std::string text_;
    SnapshotIndex index_;
};

// The second pass over one table's list: each element built as a value of its own, then handed on.
class RowReader {
  public:
    explicit RowReader(const std::function<void(Json&&)>& deliver) : deliver_(deliver) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Number value) { return put(Json(value)); }
    bool number_unsigned(Unsigned value) { return put(Json(value)); }
    bool number_float(Float value, const std::string&) { return put(Json(value)); }
    bool string(std::string& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) {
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

    bool open(Json container) {
        if (depth_ == 0) notASnapshot();
        if (depth_ == 1) {
            if (!container.is_object()) notASnapshot();
            row_ = std::move(container);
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
            open_.push_back(child);
        }
        if (++depth_ > maxDepth) tooDeep();
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ >= 1) open_.pop_back();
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
    IndexReader reader(stream);
    if (!Json::sax_parse(stream, &reader)) notJson();
    return reader.finish();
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
    if (!Json::sax_parse(stream, &reader, nlohmann::json::input_format_t::json, false)) notJson();
}

}  // namespace norvane
