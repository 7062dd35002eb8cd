/*
 * Creates database files of older schema versions from SQL scripts and reads database files back
 * as plain text that tests can compare. Each reader opens its own connection to the given path, so
 * calls share no state. Cell values pass through one rendering that keeps the SQLite type, and
 * most lists are put in a fixed order so that equal content compares equal.
 */
#include "legacy_database.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "data/database.h"
#include "support/raw_sqlite.h"

namespace norvane::test {

namespace {

std::string readScript(int version) {
    // The source directory is fixed at build time, so the working directory does not matter.
    // Version 3 gives "/data/fixtures/v3.sql" below it.
    const std::string path =
        std::string(NORVANE_TEST_SOURCE_DIR) + "/data/fixtures/v" + std::to_string(version) + ".sql";
    // Binary mode keeps the script's line ends as they are on Windows too.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The type letter keeps apart values that print alike: the integer 5 is "i:5" and the text 5 is
// "t:5". A real 1.5 becomes "r:1.500000", and a text NULL becomes "t:NULL", unlike a real null.
std::string valueText(const SqlValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) return kNull;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return integer(*i);
    if (const auto* d = std::get_if<double>(&value)) return "r:" + std::to_string(*d);
    return text(std::get<std::string>(value));
}

}  // namespace

std::string text(const std::string& value) { return "t:" + value; }
std::string integer(long long value) { return "i:" + std::to_string(value); }

void writeLegacyDatabase(const std::filesystem::path& file, int version, const std::string& extraSql) {
    RawSqlite raw(file);
    raw.exec(readScript(version));
    // Runs after the script, so the extra statements can use its tables.
    if (!extraSql.empty()) raw.exec(extraSql);
}

DatabaseSnapshot snapshotOf(const std::filesystem::path& file) {
    Database raw(file);
    DatabaseSnapshot snapshot;
    snapshot.userVersion = raw.selectFirst("PRAGMA user_version")->integer("user_version").value_or(-1);
    for (const ResultRow& row :
         raw.select("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")) {
        // SQLite stores no SQL for the indexes it makes itself for keys and unique columns; their
        // sql is NULL and becomes an empty last part.
        snapshot.schema.push_back(row.text("type").value_or("") + "|" + row.text("name").value_or("") + "|" +
                                  row.text("tbl_name").value_or("") + "|" + row.text("sql").value_or(""));
    }
    for (const ResultRow& table : raw.select("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string name = *table.text("name");
        std::vector<std::string> key;
        for (const ResultRow& column :
             raw.select("SELECT name, pk FROM pragma_table_info(?) ORDER BY pk", params(name))) {
            // pk is the column's place in the primary key, counted from 1, and 0 for columns
            // outside it. Ordering by pk puts a composite key in its declared order.
            if (column.integer("pk").value_or(0) > 0) key.push_back(*column.text("name"));
        }
        // Creates the entry before any row is read, so an empty table still appears in the
        // snapshot and a missing one differs from it.
        auto& rows = snapshot.rows[name];
        for (const ResultRow& row : raw.select("SELECT * FROM \"" + name + "\"")) {
            RowText values;
            for (size_t i = 0; i < row.size(); ++i) values[row.names()[i]] = valueText(row.at(i));
            std::string id;
            // Key parts are joined in rendered form: a key of the texts a and b gives "t:a/t:b".
            // This must come before the move below, which empties values.
            for (const auto& column : key) id += (id.empty() ? "" : "/") + values[column];
            rows[id] = std::move(values);
        }
    }
    return snapshot;
}

std::vector<std::string> tableInfo(const std::filesystem::path& file, const std::string& table) {
    Database raw(file);
    std::vector<std::string> out;
    for (const ResultRow& row :
         raw.select("SELECT * FROM pragma_table_info(?) ORDER BY cid", params(table))) {
        out.push_back(row.text("name").value_or("") + "|" + row.text("type").value_or("") + "|" +
                      row.text("notnull").value_or("") + "|" + row.text("dflt_value").value_or("<none>") +
                      "|" + row.text("pk").value_or(""));
    }
    return out;
}

std::vector<std::string> foreignKeys(const std::filesystem::path& file, const std::string& table) {
    Database raw(file);
    std::vector<std::string> out;
    for (const ResultRow& row : raw.select("SELECT * FROM pragma_foreign_key_list(?)", params(table))) {
        out.push_back(row.text("table").value_or("") + "|" + row.text("from").value_or("") + "|" +
                      row.text("to").value_or("") + "|" + row.text("on_delete").value_or(""));
    }
    // Sorted so that comparisons do not depend on the order in which SQLite lists the references.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> checkClauses(const std::filesystem::path& file, const std::string& table) {
    Database raw(file);
    const auto row =
        raw.selectFirst("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", params(table));
    // An unknown table gives empty SQL and so an empty list.
    const std::string sql = row ? row->text("sql").value_or("") : "";
    std::vector<std::string> out;
    for (size_t at = sql.find("CHECK ("); at != std::string::npos; at = sql.find("CHECK (", at + 1)) {
        // Starts at the opening bracket, six characters after the C, and stops where the depth
        // returns to 0. In "CHECK (a IN (1))" the inner bracket raises it to 2, the first ")"
        // lowers it to 1, and the one at offset 15 ends a clause of 16 characters.
        size_t end = at + 6;
        for (int depth = 0; end < sql.size(); ++end) {
            if (sql[end] == '(') ++depth;
            if (sql[end] == ')' && --depth == 0) break;
        }
        out.push_back(sql.substr(at, end + 1 - at));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> indexNames(const std::filesystem::path& file) {
    Database raw(file);
    std::vector<std::string> out;
    for (const ResultRow& row :
         raw.select("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name")) {
        // The list includes the automatic indexes SQLite names itself.
        out.push_back(*row.text("name"));
    }
    return out;
}

std::string cell(const std::filesystem::path& file, const std::string& table, const std::string& id,
                 const std::string& column) {
    Database raw(file);
    // Table and column names cannot be bound, so they are quoted into the statement; the id is
    // bound. The alias v gives the result one fixed name whatever the column.
    const auto row =
        raw.selectFirst("SELECT \"" + column + "\" AS v FROM \"" + table + "\" WHERE id = ?", params(id));
    // Differs from every rendered value, so a missing row cannot pass for a NULL cell.
    if (!row) return "<no row>";
    return valueText((*row)["v"]);
}

}  // namespace norvane::test
