#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace norvane {
class Database;
}

namespace norvane::test {

// Runs statements on the application's connection (opening it first); throws std::runtime_error with SQLite's
// message on failure. For preparing rows that the application's writers would refuse.
void runScript(Database& database, const std::string& sql);

// A direct SQLite connection, outside the application's wrapper: for preparing files and reading them back.
class RawSqlite {
  public:
    explicit RawSqlite(const std::filesystem::path& file);
    ~RawSqlite();
    RawSqlite(const RawSqlite&) = delete;
    RawSqlite& operator=(const RawSqlite&) = delete;

    // Runs statements; throws std::runtime_error with SQLite's message on failure.
    void exec(const std::string& sql);
    // Every row of a query, each value as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    std::string scalar(const std::string& sql);

  private:
    sqlite3* handle_ = nullptr;
};

// The file's bytes, for checking that a refused file was left untouched.
std::string readFileBytes(const std::filesystem::path& file);
void writeFileBytes(const std::filesystem::path& file, const std::string& bytes);
// A whole text file from tests/ (e.g. "data/fixtures/schema_v9.sql").
std::string readTestFile(const std::string& relative);

}  // namespace norvane::test
