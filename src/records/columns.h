#pragma once

// What a column of a local table is, as far as the row records need it: its kind and C++ type, its SQL and
// member names and how it is declared. The SQL it turns into is written by data/table.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/instant.h"

namespace norvane {

enum class ColumnKind { Text, Integer, Boolean, DateTime };

template <ColumnKind K>
struct ColumnCpp;
template <>
struct ColumnCpp<ColumnKind::Text> {
    using type = std::string;
};
template <>
struct ColumnCpp<ColumnKind::Integer> {
    using type = std::int64_t;
};
template <>
struct ColumnCpp<ColumnKind::Boolean> {
    using type = bool;
};
template <>
struct ColumnCpp<ColumnKind::DateTime> {
    using type = Instant;
};

template <ColumnKind K>
using ColumnValue = typename ColumnCpp<K>::type;
template <ColumnKind K, bool Nullable>
using FieldOf = std::conditional_t<Nullable, std::optional<ColumnValue<K>>, ColumnValue<K>>;

struct ColumnSpec {
    const char* sqlName;
    const char* fieldToken;  // the C++ member; a keyword clash carries a trailing '_'
    ColumnKind kind;
    bool nullable;
    const char* defaultSql;  // the SQL literal or expression after DEFAULT, or nullptr
    const char* constraint;  // a REFERENCES clause, or nullptr; booleans get their CHECK from the kind

    std::string fieldName() const;  // camelCase field name as documented
    constexpr bool requiredOnInsert() const { return !nullable && defaultSql == nullptr; }
};

// The position of the column of that C++ member in a column list, or the list's size when there is none.
constexpr std::size_t columnIndexOfField(std::span<const ColumnSpec> columns, std::string_view fieldToken) {
    std::size_t index = 0;
    while (index < columns.size() && std::string_view(columns[index].fieldToken) != fieldToken) ++index;
    return index;
}

}  // namespace norvane
