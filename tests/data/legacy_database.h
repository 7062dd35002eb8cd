#pragma once

// Old database files for the upgrade tests: built from the SQL scripts in tests/data/fixtures, read back
// over a plain connection that runs none of the opening steps.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace norvane::test {

// Writes the script of the given schema version, then the extra statements, into a new file.
void writeLegacyDatabase(const std::filesystem::path& file, int version, const std::string& extraSql = {});

// One value as text: "NULL", or the SQLite type letter, ":" and the value ("i:5", "t:abc").
using RowText = std::map<std::string, std::string>;

struct DatabaseSnapshot {
    long long userVersion = 0;
    // type, name, table and SQL of every schema object, sorted by name.
    std::vector<std::string> schema;
    // Per table, its rows keyed by their primary key.
    std::map<std::string, std::map<std::string, RowText>> rows;

    bool operator==(const DatabaseSnapshot&) const = default;
};

DatabaseSnapshot snapshotOf(const std::filesystem::path& file);

// "name|type|notnull|default|pk" per column, in column order.
std::vector<std::string> tableInfo(const std::filesystem::path& file, const std::string& table);
// "table|from|to|on_delete" per reference.
std::vector<std::string> foreignKeys(const std::filesystem::path& file, const std::string& table);
// The CHECK clauses of a table's definition, of its columns and of the table, sorted.
std::vector<std::string> checkClauses(const std::filesystem::path& file, const std::string& table);
// Names of every index, sorted.
std::vector<std::string> indexNames(const std::filesystem::path& file);
// One column of one row, as RowText shows it.
std::string cell(const std::filesystem::path& file, const std::string& table, const std::string& id,
                 const std::string& column);

std::string text(const std::string& value);  // "t:" + value
inline const std::string kNull = "NULL";
std::string integer(long long value);  // "i:" + value

}  // namespace norvane::test
