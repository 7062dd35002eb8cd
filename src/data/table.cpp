/*
 * Writes and runs the SQL of the tables from their column descriptions. TableSpec produces the
 * CREATE TABLE text and finds columns, table_detail converts between C++ fields and SQL values,
 * and TableBase turns slots, one optional value per column in spec order, into statements for the
 * database. An unset slot leaves its column out of the statement, while a slot holding null writes
 * NULL. Values travel as parameters, but names, conditions and orderings are pasted into the text
 * as given, so they must come from the program itself. Insert texts are cached per set of filled
 * columns behind a mutex.
 */
#include "data/table.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/errors.h"

namespace norvane {

namespace {

// "\"name\" TYPE NOT NULL DEFAULT ... constraint"
std::string definitionOf(const ColumnSpec& column) {
    std::string out = "\"" + std::string(column.sqlName) + "\" ";
    // Flags and times are kept as integers too, so only text columns differ in type.
    out += column.kind == ColumnKind::Text ? "TEXT" : "INTEGER";
    out += column.nullable ? " NULL" : " NOT NULL";
    if (column.defaultSql) out += std::string(" DEFAULT ") + column.defaultSql;
    // A flag gets its range check from its kind, and a constraint text on it is not used. A NOT
    // NULL flag is_removed with default 0 gives: "is_removed" INTEGER NOT NULL DEFAULT 0 CHECK
    // ("is_removed" IN (0, 1)).
    if (column.kind == ColumnKind::Boolean) {
        out += " CHECK (\"" + std::string(column.sqlName) + "\" IN (0, 1))";
    } else if (column.constraint) {
        out += std::string(" ") + column.constraint;
    }
    return out;
}

}  // namespace

// An empty name means the table's own; another one creates the same layout under that name.
// Because of IF NOT EXISTS, a table that is already there keeps its layout, even a different one.
std::string TableSpec::createSql(std::string_view tableName) const {
    const std::string table = tableName.empty() ? std::string(name) : std::string(tableName);
    std::string out = "CREATE TABLE IF NOT EXISTS \"" + table + "\" (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ", ";
        out += definitionOf(columns[i]);
    }
    // The clause is written unconditionally, so a spec needs at least one key column for the
    // statement to be valid SQL.
    out += ", PRIMARY KEY (";
    for (size_t i = 0; i < primaryKey.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + std::string(primaryKey[i]) + "\"";
    }
    out += ")";
    for (const char* constraint : customConstraints) out += std::string(", ") + constraint;
    out += ");";
    return out;
}

// An unknown name is an ordinary answer here, nullptr, whereas columnOfField treats an unknown
// field as a programming error and throws.
const ColumnSpec* TableSpec::column(std::string_view sqlName) const {
    for (const ColumnSpec& each : columns) {
        if (each.sqlName == sqlName) return &each;
    }
    return nullptr;
}

const ColumnSpec& TableSpec::columnOfField(std::string_view fieldToken) const {
    for (const ColumnSpec& each : columns) {
        if (each.fieldToken == fieldToken) return each;
    }
    throw std::invalid_argument("В таблице " + std::string(name) + " нет поля " + std::string(fieldToken));
}

// Compares names, not addresses, so a copy of a column description works as well.
bool TableSpec::inPrimaryKey(const ColumnSpec& column) const {
    for (const char* key : primaryKey) {
        if (std::string_view(key) == column.sqlName) return true;
    }
    return false;
}

namespace table_detail {

void noSuchColumn(const TableSpec& table, std::string_view name) {
    throw std::invalid_argument("В таблице " + std::string(table.name) + " нет столбца " + std::string(name));
}

SqlValue fieldToSql(const std::string& v) { return v; }
SqlValue fieldToSql(std::int64_t v) { return v; }
// A flag is written as 1 or 0, the two values the CHECK from definitionOf admits.
SqlValue fieldToSql(bool v) { return std::int64_t{v ? 1 : 0}; }
SqlValue fieldToSql(Instant v) { return toUnixSeconds(v); }

namespace {

[[noreturn]] void nullInNotNull(const TableSpec& table, const ColumnSpec& column) {
    throw InvalidDataError("В таблице " + std::string(table.name) + " столбец " + column.fieldName() +
                           " содержит NULL, хотя пустое значение не допускается");
}

// There are three outcomes: a whole number is returned, a value that is none fails with the
// problem text, and an empty result without a problem is taken as NULL, which a field of this type
// cannot hold.
std::int64_t integerOf(const SqlValue& value, const TableSpec& table, const ColumnSpec& column) {
    std::string problem;
    if (const auto whole = wholeNumberIn(value, problem)) return *whole;
    if (!problem.empty()) {
        throw InvalidDataError("В таблице " + std::string(table.name) + " значение столбца " +
                               column.fieldName() + " " + problem);
    }
    nullInNotNull(table, column);
}

}  // namespace

void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, std::string& out) {
    if (std::holds_alternative<std::nullptr_t>(value)) nullInNotNull(table, column);
    if (const auto* s = std::get_if<std::string>(&value)) {
        out = *s;
    } else {
        // SQLite may hold a number in a text column; it is turned into text instead of failing, so
        // an integer 42 reads as "42".
        out = valueText(value);
    }
}

void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column,
                  std::int64_t& out) {
    out = integerOf(value, table, column);
}

void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, bool& out) {
    // Any number other than 0 reads as true.
    out = integerOf(value, table, column) != 0;
}

void fieldFromSql(const SqlValue& value, const TableSpec& table, const ColumnSpec& column, Instant& out) {
    out = fromUnixSeconds(integerOf(value, table, column));
}

std::string valueText(const SqlValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) return "null";
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    // std::to_string writes six decimals, so 0.5 becomes "0.500000".
    if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
    return std::get<std::string>(value);
}

std::string fieldText(const std::string& v) { return v; }
std::string fieldText(std::int64_t v) { return std::to_string(v); }
std::string fieldText(bool v) { return v ? "true" : "false"; }
std::string fieldText(Instant v) { return formatInstant(v); }

size_t fieldHash(const std::string& v) { return std::hash<std::string>{}(v); }
size_t fieldHash(std::int64_t v) { return std::hash<std::int64_t>{}(v); }
size_t fieldHash(bool v) { return v ? 1231 : 1237; }
size_t fieldHash(Instant v) { return std::hash<std::int64_t>{}(v.time_since_epoch().count()); }

}  // namespace table_detail

// Each part is mixed into the running seed, so the order of the parts counts. The database enters
// by address: the same table of two open databases hashes differently, and the value means nothing
// in another run.
size_t TableBase::hash() const {
    size_t seed = std::hash<std::string>{}(aliasedName());
    seed ^= std::hash<std::string>{}(spec_->name) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    seed ^= std::hash<const void*>{}(database_) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed;
}

// Goes through all columns before throwing, so that one error names every bad column.
void TableBase::validateSlots(const table_detail::Slots& slots, bool isInserting) const {
    std::string problems;
    const auto columns = spec_->columns;
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto& column = columns[i];
        // Slots beyond the end of a short list count as unset.
        const auto& slot = i < slots.size() ? slots[i] : std::optional<SqlValue>{};
        std::string reason;
        // A null is refused for a NOT NULL column on insert and update alike. An unset column
        // matters only on insert; an update leaves it as stored.
        if (slot && std::holds_alternative<std::nullptr_t>(*slot) && !column.nullable) {
            reason = "пустое значение не допускается";
        } else if (!slot && isInserting && column.requiredOnInsert()) {
            reason = "значение не задано";
        }
        if (!reason.empty()) {
            if (!problems.empty()) problems += "; ";
            problems += column.fieldName() + ": " + reason;
        }
    }
    if (!problems.empty()) {
        throw InvalidDataError("Неверные данные для таблицы " + std::string(spec_->name) + ": " + problems);
    }
}

// The mutex guards the map, whose key combines the insert mode with the set of filled columns.
struct TableBase::InsertTexts {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::string> texts;
};

TableBase::TableBase(Database& database, const TableSpec& spec, std::string alias)
    : database_(&database),
      spec_(&spec),
      alias_(std::move(alias)),
      insertTexts_(std::make_shared<InsertTexts>()) {}

void TableBase::insertSlots(table_detail::Slots slots, InsertMode mode) const {
    // Validation must come first, because the loop below moves the values out of the slots.
    validateSlots(slots, true);
    const auto columns = spec_->columns;
    SqlParams values;
    values.reserve(columns.size());
    // Rows of one table mostly fill the same columns: the statement text is written once per set of them.
    std::uint64_t key = mode == InsertMode::InsertOrUpdate ? 1 : 0;
    // Bit 0 holds the mode and bit i + 1 stands for column i, so 62 columns reach bit 62 and still
    // fit into 64. For InsertOrUpdate with columns 0 and 2 filled the key is 1 + 2 + 8 = 11. Wider
    // tables get their text written anew each time.
    const bool keyed = columns.size() < 63;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i >= slots.size() || !slots[i]) continue;
        // Moved out: only the presence of each slot is read afterwards.
        values.push_back(std::move(*slots[i]));
        if (keyed) key |= std::uint64_t{1} << (i + 1);
    }
    if (keyed) {
        std::unique_lock lock(insertTexts_->mutex);
        if (const auto found = insertTexts_->texts.find(key); found != insertTexts_->texts.end()) {
            // Entries are never removed and map nodes do not move, so the text outlives the lock.
            const std::string& sql = found->second;
            lock.unlock();
            database_->execute(sql, values);
            return;
        }
    }
    // An optional whose value was moved out still counts as filled, so the text names the same
    // columns as the collected values. It is written without the lock: two threads may both do so,
    // and emplace then keeps the first of two equal texts.
    const std::string sql = insertText(slots, mode);
    if (keyed) {
        const std::lock_guard lock(insertTexts_->mutex);
        insertTexts_->texts.emplace(key, sql);
    }
    database_->execute(sql, values);
}

// It must skip the same slots in the same order as insertSlots, since the n-th question mark is
// bound to the n-th value.
std::string TableBase::insertText(const table_detail::Slots& slots, InsertMode mode) const {
    const auto columns = spec_->columns;
    std::string names;
    std::string marks;
    std::string updates;
    bool first = true;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i >= slots.size() || !slots[i]) continue;
        if (!first) {
            names += ", ";
            marks += ", ";
        }
        first = false;
        names += "\"";
        names += columns[i].sqlName;
        names += "\"";
        marks += "?";
        bool isKey = false;
        for (const char* key : spec_->primaryKey)
            isKey = isKey || std::string_view(key) == columns[i].sqlName;
        // Key columns identify the row in conflict and are not rewritten. With id and name filled,
        // the update part is "name" = excluded."name", where excluded is the row that could not be
        // inserted; columns left unset keep their stored values.
        if (!isKey) {
            if (!updates.empty()) updates += ", ";
            updates +=
                "\"" + std::string(columns[i].sqlName) + "\" = excluded.\"" + columns[i].sqlName + "\"";
        }
    }
    std::string sql =
        "INSERT INTO \"" + std::string(spec_->name) + "\" (" + names + ") VALUES (" + marks + ")";
    if (mode == InsertMode::InsertOrUpdate) {
        sql += " ON CONFLICT (";
        for (size_t i = 0; i < spec_->primaryKey.size(); ++i) {
            if (i > 0) sql += ", ";
            sql += "\"" + std::string(spec_->primaryKey[i]) + "\"";
        }
        // If only key columns are filled there is nothing to update, and an empty SET list would
        // be invalid SQL.
        sql += updates.empty() ? ") DO NOTHING" : ") DO UPDATE SET " + updates;
    }
    return sql;
}

// RETURNING * gives back the whole stored row, including the defaults of columns that were not
// filled.
ResultRow TableBase::insertReturningSlots(const table_detail::Slots& slots) const {
    validateSlots(slots, true);
    const auto columns = spec_->columns;
    std::string names;
    std::string marks;
    SqlParams values;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i >= slots.size() || !slots[i]) continue;
        if (!values.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += "\"" + std::string(columns[i].sqlName) + "\"";
        marks += "?";
        values.push_back(*slots[i]);
    }
    auto rows = database_->select(
        "INSERT INTO \"" + std::string(spec_->name) + "\" (" + names + ") VALUES (" + marks + ") RETURNING *",
        values);
    // at(0) throws if no row came back, instead of reading past the end.
    return std::move(rows.at(0));
}

std::int64_t TableBase::updateSlots(const table_detail::Slots& slots, std::string_view where,
                                    const SqlParams& whereValues) const {
    validateSlots(slots, false);
    const auto columns = spec_->columns;
    std::string sets;
    SqlParams values;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i >= slots.size() || !slots[i]) continue;
        if (!sets.empty()) sets += ", ";
        sets += "\"" + std::string(columns[i].sqlName) + "\" = ?";
        values.push_back(*slots[i]);
    }
    // With no column set, no statement is run and no row counts as changed.
    if (values.empty()) return 0;
    // SET stands before WHERE in the text, so its values must come first: with two columns set and
    // the condition "id = ?", the id is the third parameter.
    values.insert(values.end(), whereValues.begin(), whereValues.end());
    std::string sql = "UPDATE \"" + std::string(spec_->name) + "\" SET " + sets;
    // An empty condition updates every row of the table.
    if (!where.empty()) sql += " WHERE " + std::string(where);
    return database_->execute(sql, values);
}

// The order of the clauses is fixed by SQL; an empty text or a missing limit leaves its clause
// out.
std::string TableBase::selectSql(std::string_view where, std::string_view orderBy,
                                 std::optional<std::int64_t> limit) const {
    std::string sql = "SELECT * FROM \"" + std::string(spec_->name) + "\"";
    if (!where.empty()) sql += " WHERE " + std::string(where);
    if (!orderBy.empty()) sql += " ORDER BY " + std::string(orderBy);
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    return sql;
}

std::vector<ResultRow> TableBase::selectRows(std::string_view where, const SqlParams& values,
                                             std::string_view orderBy,
                                             std::optional<std::int64_t> limit) const {
    return database_->select(selectSql(where, orderBy, limit), values);
}

// An empty condition deletes every row.
std::int64_t TableBase::deleteWhere(std::string_view where, const SqlParams& values) const {
    std::string sql = "DELETE FROM \"" + std::string(spec_->name) + "\"";
    if (!where.empty()) sql += " WHERE " + std::string(where);
    return database_->execute(sql, values);
}

std::int64_t TableBase::countWhere(std::string_view where, const SqlParams& values) const {
    // The alias gives the count a column name by which it can be read back below.
    std::string sql = "SELECT count(*) AS c FROM \"" + std::string(spec_->name) + "\"";
    if (!where.empty()) sql += " WHERE " + std::string(where);
    auto row = database_->selectFirst(sql, values);
    return row ? row->integer("c").value_or(0) : 0;
}

}  // namespace norvane
