#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/instant.h"
#include "common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvane {

// One SQL value as SQLite holds it: NULL, INTEGER, REAL or TEXT.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Conversions of field values to bound parameters.
inline SqlValue toSql(std::nullptr_t) { return nullptr; }
inline SqlValue toSql(std::int64_t v) { return v; }
inline SqlValue toSql(int v) { return std::int64_t{v}; }
inline SqlValue toSql(double v) { return v; }
inline SqlValue toSql(bool v) { return std::int64_t{v ? 1 : 0}; }
inline SqlValue toSql(std::string v) { return v; }
inline SqlValue toSql(const char* v) { return std::string(v); }
inline SqlValue toSql(std::string_view v) { return std::string(v); }
inline SqlValue toSql(Instant v) { return toUnixSeconds(v); }
template <class T>
SqlValue toSql(const std::optional<T>& v) {
    return v ? toSql(*v) : SqlValue{nullptr};
}
inline SqlValue toSql(SqlValue v) { return v; }

using SqlParams = std::vector<SqlValue>;

// The whole number a stored value holds: an INTEGER, a REAL cut towards zero, or a TEXT of digits. Null gives
// nothing; a value that holds no whole number of 64 bits gives nothing and sets problem to the Russian
// reason.
std::optional<std::int64_t> wholeNumberIn(const SqlValue& value, std::string& problem);

// A stored value as JSON: a number, a text or null.
Json sqlToJson(const SqlValue& value);

template <class... Args>
SqlParams params(Args&&... args) {
    return SqlParams{toSql(std::forward<Args>(args))...};
}

// The fault kind of an SQLite result code, and a Russian reason for it (SQLite's own text is English).
DatabaseFault sqliteFault(int code);
std::string sqliteReason(int code);

// The one way a list of ids is bound: the SQL text takes the list as one parameter, written after a column,
// as in "id" + std::string(inIdList), and idList gives its value (one JSON array of the ids). The text of
// the statement stays the same for lists of any length, and the list never meets the limit on parameters.
inline constexpr std::string_view inIdList = " IN (SELECT value FROM json_each(?))";
SqlValue idList(const std::vector<std::string>& ids);

// One result row of a query, with the column names of its statement.
class ResultRow {
  public:
    ResultRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    size_t size() const { return values_.size(); }
    const std::vector<std::string>& names() const { return *names_; }
    const SqlValue& at(size_t index) const { return values_.at(index); }
    // Throws DatabaseError when the row has no such column.
    const SqlValue& operator[](std::string_view name) const;
    std::optional<size_t> indexOf(std::string_view name) const;

    bool isNull(std::string_view name) const;
    std::optional<std::string> text(std::string_view name) const;
    std::optional<std::int64_t> integer(std::string_view name) const;

  private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<SqlValue> values_;
};

// A read whose answer nobody wants any more was stopped (see Database::stoppable); not a database failure,
// and never shown.
class ReadAbandoned : public std::exception {
  public:
    const char* what() const noexcept override { return "read abandoned"; }
};

// Tells whether a newer request has made the answer of a read job useless; asked from the progress handler
// of whatever thread runs the job, so it must be cheap and thread-safe.
using StopWanted = std::function<bool()>;

// The SQLite connection: opened on the first statement, every statement and whole transaction serialised.
class Database {
  public:
    // Runs once, inside the opening, before any other statement; a failure is sticky for this object.
    using OpenStep = std::function<void(Database&)>;

    explicit Database(std::filesystem::path file, OpenStep onOpen = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Runs one statement; returns the number of rows it changed.
    std::int64_t execute(std::string_view sql, const SqlParams& values = {});
    std::vector<ResultRow> select(std::string_view sql, const SqlParams& values = {});
    std::optional<ResultRow> selectFirst(std::string_view sql, const SqlParams& values = {});
    // One row of scan, read in place: valid only inside the callback.
    class RawRow {
      public:
        explicit RawRow(sqlite3_stmt* statement) : statement_(statement) {}
        int type(int column) const;
        std::int64_t integer(int column) const;
        double real(int column) const;
        std::string_view text(int column) const;
        // Whether the column holds a value of that storage class, so that a reader can take it in place.
        bool isInteger(int column) const;
        bool isText(int column) const;
        // The column as select hands it over.
        SqlValue value(int column) const;

      private:
        sqlite3_stmt* statement_;
    };
    // As select, handing each row to `row` without copying it; stops like select.
    void scan(std::string_view sql, const SqlParams& values, const std::function<void(const RawRow&)>& row);

    // The body runs between BEGIN IMMEDIATE and COMMIT TRANSACTION; when it throws, ROLLBACK TRANSACTION
    // runs and the failure passes on. Inside another transaction on the same thread it becomes a savepoint.
    template <class Body>
    auto transaction(Body&& body) -> std::invoke_result_t<Body&> {
        std::unique_lock lock(mutex_);
        ensureOpen();
        const int level = depth_;
        begin(level);
        ++depth_;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                --depth_;
                commit(level);
            } else {
                auto result = body();
                --depth_;
                commit(level);
                return result;
            }
        } catch (...) {
            if (depth_ > level) --depth_;
            rollback(level);
            throw;
        }
    }

    // Runs body with the connection held, so that no other thread's statement comes between its own.
    template <class Body>
    auto hold(Body&& body) -> std::invoke_result_t<Body&> {
        std::unique_lock lock(mutex_);
        ensureOpen();
        return body();
    }

    // Runs the reads of body so that they stop with ReadAbandoned once stop says so: before each statement,
    // and inside a running one through the progress handler. Only outside any transaction: statements of
    // a transaction, and every write but executeStoppable's, always run to their end.
    template <class Body>
    auto stoppable(StopWanted stop, Body&& body) -> std::invoke_result_t<Body&> {
        std::unique_lock lock(mutex_);
        ensureOpen();
        StopScope scope(*this, depth_ == 0 ? std::move(stop) : StopWanted{});
        return body();
    }
    // As execute, for a write to TEMP tables only that a stop may cut short.
    std::int64_t executeStoppable(std::string_view sql, const SqlParams& values = {});

    // True only on the thread whose transaction is open: another thread's open transaction does not count.
    bool inTransaction() const;
    // Rows changed through this connection since it opened, triggers' and rolled-back ones included: while
    // it has not moved, nothing on this connection has written.
    std::int64_t totalChanges();
    // Direct access for benchmarks and the upgrade; the caller must hold no assumption about locking.
    sqlite3* rawHandle();

  private:
    class StopScope {
      public:
        StopScope(Database& db, StopWanted stop) : db_(db), previous_(std::move(db.stop_)) {
            db_.stop_ = std::move(stop);
        }
        ~StopScope() { db_.stop_ = std::move(previous_); }
        StopScope(const StopScope&) = delete;
        StopScope& operator=(const StopScope&) = delete;

      private:
        Database& db_;
        StopWanted previous_;
    };
    static int onProgress(void* self);
    bool stopWanted() const;
    void checkStop();
    std::int64_t run(std::string_view sql, const SqlParams& values, bool mayStop);

    struct CachedStatement {
        std::string sql;
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };
    using CacheList = std::list<CachedStatement>;
    // A prepared statement checked out of the cache: reset and handed back when it ends. While it is out
    // the cache never finalises it; a second use of the same text meanwhile gets a statement of its own.
    class Checkout {
      public:
        Checkout(CacheList* cache, CacheList::iterator entry, sqlite3_stmt* own);
        ~Checkout();
        Checkout(const Checkout&) = delete;
        Checkout& operator=(const Checkout&) = delete;
        sqlite3_stmt* get() const { return statement_; }

      private:
        CacheList* cache_;
        CacheList::iterator entry_;
        sqlite3_stmt* statement_;
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    void ensureOpen();
    void openNow();
    void requireLiveTransaction();
    Checkout prepare(std::string_view sql);
    sqlite3_stmt* compile(std::string_view sql);
    void bindAll(sqlite3_stmt* statement, const SqlParams& values);
    [[noreturn]] void fail(std::string_view what, int code);
    [[noreturn]] void fail(std::string_view what, int code, const std::string& sqliteText);
    void begin(int level);
    void commit(int level);
    void rollback(int level);

    std::filesystem::path file_;
    OpenStep onOpen_;
    sqlite3* handle_ = nullptr;
    std::recursive_mutex mutex_;
    enum class State { Closed, Opening, Open, Failed } state_ = State::Closed;
    std::exception_ptr openError_;
    int depth_ = 0;
    std::atomic<std::thread::id> owner_{};
    StopWanted stop_;
    // The running statement may be stopped: a read, or a TEMP write of executeStoppable, outside
    // transactions.
    bool stepMayStop_ = false;
    // Most recently used first; the index keys are views of the texts held by the list's entries.
    CacheList statements_;
    std::unordered_map<std::string_view, CacheList::iterator, TextHash, std::equal_to<>> statementIndex_;
};

}  // namespace norvane
