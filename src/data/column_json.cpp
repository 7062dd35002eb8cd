/*
 * Converts single column values to and from JSON, choosing the conversion by the C++ type. On the
 * way in, each overload checks the JSON type before reading, while one shared helper deals with
 * null and fills the slot after a successful read. A value of the wrong type is therefore refused,
 * not converted.
 */
#include "data/column_json.h"

namespace norvane {

Json fieldToJson(const std::string& v) { return v; }
Json fieldToJson(std::int64_t v) { return v; }
Json fieldToJson(bool v) { return v; }
Json fieldToJson(Instant v) { return formatInstant(v); }

namespace {

// Null is taken where the column allows it; otherwise read returns the value or nothing.
template <class T, class Read>
bool setSlot(const Json& value, const ColumnSpec& column, Value<T>& slot, Read read) {
    if (value.is_null()) {
        if (!column.nullable) return false;
        slot = std::nullopt;
        return true;
    }
    std::optional<T> parsed = read();
    if (!parsed) return false;
    slot = std::move(*parsed);
    return true;
}

}  // namespace

bool slotFromJson(const Json& value, const ColumnSpec& column, Value<std::string>& slot) {
    return setSlot(value, column, slot, [&]() -> std::optional<std::string> {
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    });
}

bool slotFromJson(const Json& value, const ColumnSpec& column, Value<std::int64_t>& slot) {
    return setSlot(value, column, slot, [&]() -> std::optional<std::int64_t> {
        // The JSON library keeps 3 and 3.0 apart: 3 passes, 3.0 is refused. Unsigned numbers count
        // as integers too, so the range is left to jsonToInt64.
        if (!value.is_number_integer()) return std::nullopt;
        return jsonToInt64(value);
    });
}

bool slotFromJson(const Json& value, const ColumnSpec& column, Value<bool>& slot) {
    return setSlot(value, column, slot, [&]() -> std::optional<bool> {
        // The numbers 0 and 1 are not taken as flags, although SQLite itself stores flags as
        // integers.
        if (!value.is_boolean()) return std::nullopt;
        return value.get<bool>();
    });
}

bool slotFromJson(const Json& value, const ColumnSpec& column, Value<Instant>& slot) {
    return setSlot(value, column, slot, [&]() -> std::optional<Instant> {
        if (!value.is_string()) return std::nullopt;
        // The type check above must come first, since get_ref throws when the value is not a
        // string.
        return parseInstant(value.get_ref<const std::string&>());
    });
}

}  // namespace norvane
