#pragma once

// Column values as JSON, for the change lists of operations and their audit records: a field of a row record
// as JSON, and a change record's slot set from JSON, each by the column's kind.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "data/table.h"

namespace norvane {

// A field as JSON: texts and numbers as they are, a flag as true or false, an instant as its ISO text.
Json fieldToJson(const std::string& v);
Json fieldToJson(std::int64_t v);
Json fieldToJson(bool v);
Json fieldToJson(Instant v);
template <class T>
Json fieldToJson(const std::optional<T>& v) {
    return jsonOrNull(v);
}

// Sets the slot from a JSON value of the column's kind (an instant as ISO text; null only where the column
// allows it) and returns true; any other value leaves the slot unchanged and returns false.
bool slotFromJson(const Json& value, const ColumnSpec& column, Value<std::string>& slot);
bool slotFromJson(const Json& value, const ColumnSpec& column, Value<std::int64_t>& slot);
bool slotFromJson(const Json& value, const ColumnSpec& column, Value<bool>& slot);
bool slotFromJson(const Json& value, const ColumnSpec& column, Value<Instant>& slot);

// The field of that SQL name as JSON (fieldToJson); std::invalid_argument for a name that is no column.
template <class Row>
Json fieldJsonOf(const Row& row, std::string_view sqlName) {
    const auto columns = tableOf<Row>().columns;
    Json out;
    bool found = false;
    size_t index = 0;
    row.visitFields([&](const auto& field) {
        if (!found && columns[index].sqlName == sqlName) {
            out = fieldToJson(field);
            found = true;
        }
        ++index;
    });
    if (!found) table_detail::noSuchColumn(tableOf<Row>(), sqlName);
    return out;
}

// Sets the slot of that SQL name from JSON (slotFromJson); false for a value the column cannot take.
template <class Companion>
bool setSlotFromJson(Companion& change, std::string_view sqlName, const Json& value) {
    const ColumnSpec* column = Companion::spec().column(sqlName);
    if (column == nullptr) table_detail::noSuchColumn(Companion::spec(), sqlName);
    bool set = false;
    forEachSlot(change, [&](const ColumnSpec& each, auto& slot) {
        if (&each == column) set = slotFromJson(value, each, slot);
    });
    return set;
}

}  // namespace norvane
