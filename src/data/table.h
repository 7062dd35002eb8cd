#pragma once

// The table pattern: one column list per table (schema.h) drives the CREATE TABLE text, the row record,
// the change record, binding, reading, validation and the text forms, so none of them can drift apart.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "data/database.h"
#include "records/columns.h"
#include "records/value.h"

namespace norvane {

struct TableSpec {
    const char* name;
    const char* rowName;
    const char* companionName;
    std::span<const ColumnSpec> columns;
    std::span<const char* const> primaryKey;
    std::span<const char* const> customConstraints;

    // The CREATE TABLE statement; a rebuild passes another table name.
    std::string createSql(std::string_view tableName = {}) const;
    // The column of that SQL name, or nullptr.
    const ColumnSpec* column(std::string_view sqlName) const;
    // The column of that C++ member; a name that is no member of the table is a fault of the calling code
    // (std::invalid_argument).
    const ColumnSpec& columnOfField(std::string_view fieldToken) const;
    bool inPrimaryKey(const ColumnSpec& column) const;
};

using ColumnList = std::vector<std::pair<std::string, SqlValue>>;

// The table of a row record; schema.h declares one for each record and schema.cpp defines it.
template <class Row>
const TableSpec& tableOf();

namespace table_detail {

SqlValue fieldToSql(const std::string& v);
SqlValue fieldToSql(std::int64_t v);
SqlValue fieldToSql(bool v);
SqlValue fieldToSql(Instant v);
template <class T>
SqlValue fieldToSql(const std::optional<T>& v) {
    return v ? fieldToSql(*v) : SqlValue{nullptr};
}

// Reading: a NULL in a NOT NULL column fails with InvalidDataError.
void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, std::string& out);
void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, std::int64_t& out);
void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, bool& out);
void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, Instant& out);
template <class T>
void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column,
                  std::optional<T>& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
        out.reset();
        return;
    }
    T inner{};
    fieldFromSql(value, table, column, inner);
    out = std::move(inner);
}

std::string valueText(const SqlValue& value);
std::string fieldText(const std::string& v);
std::string fieldText(std::int64_t v);
std::string fieldText(bool v);
std::string fieldText(Instant v);
template <class T>
std::string fieldText(const std::optional<T>& v) {
    return v ? fieldText(*v) : std::string("null");
}
template <class T>
std::string slotText(const Value<T>& v) {
    if (!v.present()) return "absent";
    return v.isNull() ? std::string("null") : fieldText(v.value());
}

size_t fieldHash(const std::string& v);
size_t fieldHash(std::int64_t v);
size_t fieldHash(bool v);
size_t fieldHash(Instant v);
template <class T>
size_t fieldHash(const std::optional<T>& v) {
    return v ? fieldHash(*v) * 31 + 1 : 0;
}

[[noreturn]] void noSuchColumn(const TableSpec& table, std::string_view name);

template <class T>
void applySlot(const Value<T>& slot, T& field) {
    if (slot.hasValue()) field = slot.value();
}
template <class T>
void applySlot(const Value<T>& slot, std::optional<T>& field) {
    if (slot.present()) field = slot.get();
}

// A change record as slots in column order: nullopt for an absent slot.
using Slots = std::vector<std::optional<SqlValue>>;

template <class T>
std::optional<SqlValue> slotToSql(const Value<T>& v) {
    if (!v.present()) return std::nullopt;
    return v.isNull() ? SqlValue{nullptr} : fieldToSql(v.value());
}

// The insert factory of a change record: Companion::insert takes the columns that have neither NULL nor a
// default (requiredOnInsert), in column order, with their C++ types; every other slot stays absent.
template <class Row>
constexpr size_t requiredColumnCount() {
    size_t count = 0;
    for (const ColumnSpec& column : Row::columnSpecs) count += column.requiredOnInsert() ? 1 : 0;
    return count;
}
template <class Row>
constexpr std::array<size_t, requiredColumnCount<Row>()> requiredColumnIndices() {
    std::array<size_t, requiredColumnCount<Row>()> indices{};
    size_t next = 0;
    for (size_t index = 0; index < std::size(Row::columnSpecs); ++index) {
        if (Row::columnSpecs[index].requiredOnInsert()) indices[next++] = index;
    }
    return indices;
}
template <class Row, size_t Column>
using RequiredValue = ColumnValue<Row::columnSpecs[requiredColumnIndices<Row>()[Column]].kind>;

template <class Companion, class Row, class = std::make_index_sequence<requiredColumnCount<Row>()>>
struct InsertFactory;
template <class Companion, class Row, size_t... K>
struct InsertFactory<Companion, Row, std::index_sequence<K...>> {
    Companion operator()(RequiredValue<Row, K>... values) const {
        Companion change;
        ((change.*std::get<requiredColumnIndices<Row>()[K]>(Companion::slotMembers()) = std::move(values)),
         ...);
        return change;
    }
};

}  // namespace table_detail

// The table class: columns, names, validation and the typed statements of one table.
class TableBase {
  public:
    TableBase(Database& database, const TableSpec& spec, std::string alias = {});

    const TableSpec& spec() const { return *spec_; }
    std::span<const ColumnSpec> columns() const { return spec_->columns; }
    std::string aliasedName() const { return alias_.empty() ? std::string(spec_->name) : alias_; }
    std::string actualTableName() const { return spec_->name; }
    std::span<const char* const> primaryKey() const { return spec_->primaryKey; }
    Database& database() const { return *database_; }

    bool operator==(const TableBase& other) const {
        return spec_ == other.spec_ && aliasedName() == other.aliasedName() && database_ == other.database_;
    }
    size_t hash() const;

    // Fails with InvalidDataError naming every column that is missing on insert or null where not allowed.
    void validateSlots(const table_detail::Slots& slots, bool isInserting) const;

    std::int64_t deleteWhere(std::string_view where = {}, const SqlParams& values = {}) const;
    std::int64_t countWhere(std::string_view where = {}, const SqlParams& values = {}) const;

  protected:
    enum class InsertMode { Plain, InsertOrUpdate };
    void insertSlots(table_detail::Slots slots, InsertMode mode) const;
    std::string insertText(const table_detail::Slots& slots, InsertMode mode) const;
    ResultRow insertReturningSlots(const table_detail::Slots& slots) const;
    std::int64_t updateSlots(const table_detail::Slots& slots, std::string_view where,
                             const SqlParams& values) const;
    std::vector<ResultRow> selectRows(std::string_view where, const SqlParams& values,
                                      std::string_view orderBy, std::optional<std::int64_t> limit) const;
    std::string selectSql(std::string_view where, std::string_view orderBy,
                          std::optional<std::int64_t> limit) const;

  private:
    struct InsertTexts;

    Database* database_;
    const TableSpec* spec_;
    std::string alias_;
    // The insert statements already written, by mode and the set of present columns; shared by copies.
    std::shared_ptr<InsertTexts> insertTexts_;
};

template <class Row, class Companion>
class Table : public TableBase {
  public:
    using RowType = Row;
    using CompanionType = Companion;

    explicit Table(Database& database, std::string alias = {})
        : TableBase(database, tableOf<Row>(), std::move(alias)) {}

    Table createAlias(std::string alias) const { return Table(database(), std::move(alias)); }

    void validateIntegrity(const Companion& change, bool isInserting) const {
        validateSlots(change.slots(), isInserting);
    }
    void insert(const Companion& change) const { insertSlots(change.slots(), InsertMode::Plain); }
    // Inserts, or when a row with the same primary key exists sets its columns present in the change.
    void insertOrUpdate(const Companion& change) const {
        insertSlots(change.slots(), InsertMode::InsertOrUpdate);
    }
    Row insertReturning(const Companion& change) const { return map(insertReturningSlots(change.slots())); }
    // Sets the present columns on the rows matching where; no present slot runs nothing and returns 0.
    std::int64_t update(const Companion& change, std::string_view where, const SqlParams& values = {}) const {
        return updateSlots(change.slots(), where, values);
    }
    std::vector<Row> select(std::string_view where = {}, const SqlParams& values = {},
                            std::string_view orderBy = {}, std::optional<std::int64_t> limit = {}) const {
        std::vector<Row> rows;
        for (const auto& result : selectRows(where, values, orderBy, limit)) rows.push_back(map(result));
        return rows;
    }
    std::optional<Row> selectOne(std::string_view where, const SqlParams& values = {},
                                 std::string_view orderBy = {}) const {
        auto rows = selectRows(where, values, orderBy, 1);
        if (rows.empty()) return std::nullopt;
        return map(rows.front());
    }
    // Builds the row record from a result row; with a prefix each column is read as "prefix.column".
    Row map(const ResultRow& result, std::string_view tablePrefix = {}) const {
        Row row;
        const auto& tableSpec = spec();
        size_t index = 0;
        const bool positional = tablePrefix.empty() && result.size() == tableSpec.columns.size();
        row.visitFields([&](auto& field) {
            const ColumnSpec& column = tableSpec.columns[index];
            if (positional && result.names()[index] == column.sqlName) {
                table_detail::fieldFromSql(result.at(index), tableSpec, column, field);
            } else {
                std::string key = tablePrefix.empty() ? std::string(column.sqlName)
                                                      : std::string(tablePrefix) + "." + column.sqlName;
                table_detail::fieldFromSql(result[key], tableSpec, column, field);
            }
            ++index;
        });
        return row;
    }
};

// Shared members of row records and change records, generated from the column list.
template <class Row>
ColumnList rowToColumns(const Row& row) {
    ColumnList out;
    size_t index = 0;
    row.visitFields([&](const auto& field) {
        SqlValue value = table_detail::fieldToSql(field);
        if (!std::holds_alternative<std::nullptr_t>(value)) {
            out.emplace_back(tableOf<Row>().columns[index].sqlName, std::move(value));
        }
        ++index;
    });
    return out;
}

template <class Row>
std::string rowToString(const Row& row) {
    std::string out = std::string(tableOf<Row>().rowName) + "(";
    size_t index = 0;
    row.visitFields([&](const auto& field) {
        if (index > 0) out += ", ";
        out += tableOf<Row>().columns[index].fieldName() + ": " + table_detail::fieldText(field);
        ++index;
    });
    return out + ")";
}

template <class Row>
size_t rowHash(const Row& row) {
    size_t seed = 0;
    row.visitFields([&](const auto& field) {
        seed ^= table_detail::fieldHash(field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    });
    return seed;
}

// Calls visit(column, slot) for each slot of a change record, in column order.
template <class Companion, class V>
void forEachSlot(Companion& change, V&& visit) {
    const auto columns = Companion::spec().columns;
    size_t index = 0;
    change.visitSlots([&](auto& slot) { visit(columns[index++], slot); });
}

template <class Companion>
table_detail::Slots companionSlots(const Companion& change) {
    table_detail::Slots slots;
    change.visitSlots([&](const auto& slot) { slots.push_back(table_detail::slotToSql(slot)); });
    return slots;
}

template <class Companion>
ColumnList companionToColumns(const Companion& change) {
    ColumnList out;
    size_t index = 0;
    change.visitSlots([&](const auto& slot) {
        if (auto value = table_detail::slotToSql(slot)) {
            out.emplace_back(Companion::spec().columns[index].sqlName, std::move(*value));
        }
        ++index;
    });
    return out;
}

template <class Companion>
std::string companionToString(const Companion& change) {
    std::string out = std::string(Companion::spec().companionName) + "(";
    size_t index = 0;
    change.visitSlots([&](const auto& slot) {
        out += Companion::spec().columns[index].fieldName() + ": " + table_detail::slotText(slot) + ", ";
        ++index;
    });
    return out + "rowid: " + table_detail::slotText(change.rowid) + ")";
}

}  // namespace norvane
