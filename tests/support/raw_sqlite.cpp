/*
 * Reaches SQLite beneath the application's wrapper, and whole files as bytes, for setting up test
 * data and checking results. Failures inside SQLite come out as std::runtime_error with its
 * message; scalar() is built on rows(), so both turn values into text in the same way.
 */
#include "support/raw_sqlite.h"

#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "data/database.h"

namespace norvane::test {

void runScript(Database& database, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(database.rawHandle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The text is copied before sqlite3_free releases it, and the pointer may be null even
        // when the call failed.
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

RawSqlite::RawSqlite(const std::filesystem::path& file) {
    if (sqlite3_open(file.string().c_str(), &handle_) != SQLITE_OK) {
        throw std::runtime_error("cannot open " + file.string());
    }
}

RawSqlite::~RawSqlite() { sqlite3_close(handle_); }

void RawSqlite::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

std::vector<std::vector<std::string>> RawSqlite::rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(handle_));
    }
    std::vector<std::vector<std::string>> out;
    int code = SQLITE_OK;
    // The loop ends on any code but a row, so the code that is left tells a finished query from
    // one that broke off.
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = sqlite3_column_text(statement, i);
            // SQLite's text pointer lasts only until the next step, hence the copy. A null pointer
            // stands for an SQL NULL, which then reads the same as the text 'NULL'.
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(std::move(row));
    }
    // Finalized before the check, so the statement is also released when a step failed.
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(handle_));
    return out;
}

std::string RawSqlite::scalar(const std::string& sql) {
    const auto all = rows(sql);
    // A query without rows, such as "SELECT 1 WHERE 0", throws here, while one NULL value comes
    // back as "NULL".
    if (all.empty() || all.front().empty()) throw std::runtime_error("no value: " + sql);
    return all.front().front();
}

std::string readFileBytes(const std::filesystem::path& file) {
    // Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
    // not an error.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFileBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readTestFile(const std::string& relative) {
    const auto path = std::filesystem::path(NORVANE_TEST_SOURCE_DIR) / relative;
    // Checked here because readFileBytes() would return a missing file as empty text.
    if (!std::filesystem::exists(path)) throw std::runtime_error("missing test file " + path.string());
    return readFileBytes(path);
}

}  // namespace norvane::test
