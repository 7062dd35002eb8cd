/*
 * Runs SQL over one SQLite handle that is opened by the first statement, and turns rows and
 * failures into the program's own types. A statement call takes the mutex, makes sure the file is
 * open, checks a compiled statement out of the cache, binds the values and steps it to its end;
 * leaving the call gives the statement back. Failed codes go through fail(), which throws a
 * DatabaseError or, for a read that was told to stop, ReadAbandoned. Nested transactions become
 * one real transaction with savepoints inside it.
 */
#include "data/database.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json.h"
#include "data/sqlite_library.h"
#include "platform/utf8_path.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStatementCacheLimit = 512;

// A double is written with six decimals, so ResultRow::text() returns 2.500000 for a stored 2.5.
std::string describeValue(const SqlValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
    return std::get<std::string>(value);
}

}  // namespace

// The low eight bits of an extended code are its primary code: SQLITE_IOERR_READ is 266, and 266 &
// 0xFF is 10, SQLITE_IOERR. Primary and extended codes can therefore both be passed.
DatabaseFault sqliteFault(int code) {
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return DatabaseFault::busy;
        case SQLITE_CONSTRAINT:
            return DatabaseFault::constraint;
        case SQLITE_IOERR:
        case SQLITE_NOLFS:
            return DatabaseFault::io;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return DatabaseFault::corrupt;
        case SQLITE_FULL:
            return DatabaseFault::full;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return DatabaseFault::readOnly;
        default:
            return DatabaseFault::other;
    }
}

// A Russian reason for a result code; SQLite's own text is English and goes to the error's detail only.
std::string sqliteReason(int code) {
    // The kinds of constraint differ only in the extended code, so these cases depend on openNow()
    // switching extended codes on. A plain SQLITE_CONSTRAINT falls through to the general reason
    // below.
    switch (code) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return "такая запись уже есть";
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return "запись ссылается на отсутствующую запись или на неё ссылаются другие";
        case SQLITE_CONSTRAINT_NOTNULL:
            return "не задано обязательное значение";
        case SQLITE_CONSTRAINT_CHECK:
            return "значение не соответствует правилам";
        case SQLITE_CONSTRAINT_TRIGGER:
            return "изменение запрещено правилом базы данных";
        default:
            break;
    }
    switch (sqliteFault(code)) {
        case DatabaseFault::busy:
            return "база данных занята другой программой";
        case DatabaseFault::constraint:
            return "изменение нарушает правило базы данных";
        case DatabaseFault::io:
            return "ошибка чтения или записи";
        case DatabaseFault::corrupt:
            return "файл повреждён или не является базой данных";
        case DatabaseFault::full:
            return "нет места на диске";
        case DatabaseFault::readOnly:
            return "нет доступа к файлу";
        case DatabaseFault::other:
            break;
    }
    return "внутренняя ошибка (код " + std::to_string(code) + ")";
}

// An unknown name throws and does not read as NULL, so a misspelt column is not mistaken for a
// missing value. The reference points into this row and ends with it.
const SqlValue& ResultRow::operator[](std::string_view name) const {
    if (const auto index = indexOf(name)) return values_[*index];
    throw DatabaseError("В результате запроса нет столбца «" + std::string(name) + "»");
}

// Names are compared with case, and the first match wins when a join yields two columns of the
// same name.
std::optional<size_t> ResultRow::indexOf(std::string_view name) const {
    for (size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == name) return i;
    }
    return std::nullopt;
}

bool ResultRow::isNull(std::string_view name) const {
    return std::holds_alternative<std::nullptr_t>((*this)[name]);
}

std::optional<std::string> ResultRow::text(std::string_view name) const {
    const SqlValue& value = (*this)[name];
    if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return describeValue(value);
}

// An empty result means NULL and nothing else: a value that cannot be read as a whole number sets
// the problem text and throws.
std::optional<std::int64_t> ResultRow::integer(std::string_view name) const {
    const SqlValue& value = (*this)[name];
    std::string problem;
    const auto whole = wholeNumberIn(value, problem);
    if (!problem.empty()) throw DatabaseError("Значение столбца «" + std::string(name) + "» " + problem);
    return whole;
}

// The whole list becomes one text value, so it takes a single bound parameter however many ids it
// has. The ids a"b and c give ["a\"b","c"], and an empty list gives [].
SqlValue idList(const std::vector<std::string>& ids) {
    // Written by hand rather than through a JSON library: every byte of an id passes as it is, so an id
    // that is not valid UTF-8 still finds its row, as it would when bound alone.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (const auto& id : ids) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (const char c : id) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

// NULL returns nothing and leaves the problem text untouched; that is how a caller tells it from a
// value that failed. The caller must pass the text in empty.
std::optional<std::int64_t> wholeNumberIn(const SqlValue& value, std::string& problem) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) {
        if (const auto whole = wholeNumberOf(*d)) return whole;
        problem = "вне допустимого диапазона";
        return std::nullopt;
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        // stoll throws for text without a number and for one beyond 64 bits; both end at the
        // message below, as does a partly read text.
        try {
            size_t used = 0;
            const long long parsed = std::stoll(*s, &used);
            // stoll stops at the first character it cannot use, so the whole text must be
            // consumed: "12x" uses 2 of 3 characters and is refused, while " 12" passes because
            // leading spaces are skipped.
            if (used == s->size()) return parsed;
        } catch (const std::exception&) {
        }
        problem = "не является целым числом: " + *s;
    }
    return std::nullopt;
}

Json sqlToJson(const SqlValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return nullptr;
}

// Nothing touches the disk here, so a bad path shows up at the first statement.
Database::Database(fs::path file, OpenStep onOpen) : file_(std::move(file)), onOpen_(std::move(onOpen)) {}

// Statements are finalised before the handle is closed; close_v2 would otherwise keep the
// connection alive for as long as one of them remained.
Database::~Database() {
    for (auto& entry : statements_) sqlite().finalize(entry.statement);
    if (handle_) sqlite().close_v2(handle_);
}

// The mutex is released on return and SQLite's own locking is off for this handle, so keeping
// other threads away from it is then up to the caller.
sqlite3* Database::rawHandle() {
    std::lock_guard lock(mutex_);
    ensureOpen();
    return handle_;
}

std::int64_t Database::totalChanges() {
    std::lock_guard lock(mutex_);
    ensureOpen();
    return sqlite().total_changes64(handle_);
}

bool Database::inTransaction() const {
    // Only the owning thread can see its own depth without racing; it holds the lock while the owner is set.
    return owner_.load() == std::this_thread::get_id() && depth_ > 0;
}

// The caller holds the mutex, so other threads wait while one opens the file. The opening steps
// lock it again on the same thread, which requires a recursive mutex.
void Database::ensureOpen() {
    switch (state_) {
        case State::Open:
        case State::Opening:  // statements of the opening steps themselves
            return;
        case State::Failed:
            // A failed opening is final for this object: later calls get the stored error, and
            // another attempt needs a new Database.
            std::rethrow_exception(openError_);
        case State::Closed:
            break;
    }
    state_ = State::Opening;
    try {
        openNow();
        state_ = State::Open;
    } catch (...) {
        // When the opening steps fail after the file was opened, handle_ stays set and the
        // destructor closes it.
        openError_ = std::current_exception();
        state_ = State::Failed;
        throw;
    }
}

void Database::openNow() {
    const fs::path folder = file_.parent_path();
    // A bare file name has no parent path and needs no folder. A folder that already exists is not
    // an error for create_directories.
    if (!folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            throw DatabaseError(
                "Не удалось создать папку базы данных «" + utf8OfPath(folder) + "»: " + russianReason(error),
                databaseFaultOf(error), 0, error.message());
        }
    }
    // NOMUTEX turns off SQLite's own locking of the connection; mutex_ takes its place.
    const int code =
        sqlite().open_v2(utf8OfPath(file_).c_str(), &handle_,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the detailed code
        // and text, so both are read before it is closed.
        const int extended = handle_ ? sqlite().extended_errcode(handle_) : code;
        std::string message = handle_ ? sqlite().errmsg(handle_) : sqlite().errstr(code);
        if (handle_) sqlite().close_v2(handle_);
        // Cleared so that the destructor does not close the same handle again.
        handle_ = nullptr;
        throw DatabaseError(
            "Не удалось открыть базу данных «" + utf8OfPath(file_) + "»: " + sqliteReason(extended),
            sqliteFault(extended), extended, message);
    }
    sqlite().extended_result_codes(handle_, 1);
    // A lock held by another connection is waited for up to 5000 milliseconds before the statement
    // fails as busy.
    sqlite().busy_timeout(handle_, 5000);
    // A large register has deep b-trees; a 32 MiB page cache keeps their upper levels in memory.
    sqlite().exec(handle_, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
    // Every ~1000 VM steps: lets a superseded read stop (see stoppable); never fires a stop otherwise.
    sqlite().progress_handler(handle_, 1000, &Database::onProgress, this);
    // The steps run ordinary statements through this object, so the handle and its settings have
    // to be ready first.
    if (onOpen_) onOpen_(*this);
}

void Database::fail(std::string_view what, int code) {
    fail(what, code, handle_ ? sqlite().errmsg(handle_) : sqlite().errstr(code));
}

void Database::fail(std::string_view what, int code, const std::string& sqliteText) {
    // An interrupted statement counts as abandoned only while the stop is still wanted; otherwise
    // it is reported as an ordinary database error.
    if ((code & 0xFF) == SQLITE_INTERRUPT && stopWanted()) throw ReadAbandoned();
    // The detail quotes at most the first 200 bytes of the SQL, so a long statement does not swamp
    // the error.
    std::string detail = sqliteText + " [" + std::string(what.substr(0, 200)) + "]";
    const DatabaseFault fault = sqliteFault(code);
    switch (fault) {
        case DatabaseFault::corrupt:
            throw DatabaseError(
                "Файл «" + utf8OfPath(file_) + "» повреждён или не является базой данных программы", fault,
                code, std::move(detail));
        case DatabaseFault::readOnly:
            throw DatabaseError("Нет доступа на запись к базе данных «" + utf8OfPath(file_) + "»", fault,
                                code, std::move(detail));
        case DatabaseFault::busy:
            throw DatabaseError("База данных «" + utf8OfPath(file_) +
                                    "» занята другой программой; повторите действие немного позже",
                                fault, code, std::move(detail));
        case DatabaseFault::full:
            throw DatabaseError(
                "Нет места для базы данных «" + utf8OfPath(file_) + "»; изменения не сохранены", fault, code,
                std::move(detail));
        case DatabaseFault::io:
            throw DatabaseError("Ошибка чтения или записи базы данных «" + utf8OfPath(file_) + "»", fault,
                                code, std::move(detail));
        case DatabaseFault::constraint:
            throw DatabaseError("Изменение отклонено: " + sqliteReason(code), fault, code, std::move(detail));
        case DatabaseFault::other:
            break;
    }
    throw DatabaseError("Ошибка базы данных: " + sqliteReason(code), fault, code, std::move(detail));
}

void Database::requireLiveTransaction() {
    // Some failures (disk full, I/O error, RAISE(ROLLBACK)) end the whole transaction inside SQLite. A body
    // that caught such a failure must not go on writing: each statement would then commit on its own.
    if (depth_ > 0 && sqlite().get_autocommit(handle_)) {
        throw DatabaseError("Транзакция прервана базой данных; изменения не сохранены");
    }
}

// Without a cache the entry is an empty iterator that must not be read, so own is tested first.
// Such a statement belongs to the checkout alone.
Database::Checkout::Checkout(CacheList* cache, CacheList::iterator entry, sqlite3_stmt* own)
    : cache_(cache), entry_(entry), statement_(own ? own : entry->statement) {}

// The reset ends the read that an unfinished statement would keep open, and clearing drops the
// pointers to the caller's texts. The reset's result is ignored because it merely repeats the
// error of the last step. A cached statement is then free for reuse; one outside the cache is
// destroyed.
Database::Checkout::~Checkout() {
    sqlite().reset(statement_);
    sqlite().clear_bindings(statement_);
    if (cache_) {
        entry_->inUse = false;
    } else {
        sqlite().finalize(statement_);
    }
}

Database::Checkout Database::prepare(std::string_view sql) {
    requireLiveTransaction();
    if (auto found = statementIndex_.find(sql); found != statementIndex_.end()) {
        const CacheList::iterator entry = found->second;
        // Only a statement run from inside another one's step (a function calling back) finds its text out.
        if (entry->inUse) return Checkout(nullptr, {}, compile(sql));
        // The front of the list is the most recently used end. splice moves the node without
        // invalidating iterators, so the index stays correct.
        statements_.splice(statements_.begin(), statements_, entry);
        entry->inUse = true;
        return Checkout(&statements_, entry, nullptr);
    }
    // Compiling comes before making room, so SQL that does not compile costs no cached statement.
    sqlite3_stmt* statement = compile(sql);
    // The least recently used statement goes; one checked out stays, so the cache may briefly hold more.
    if (statements_.size() >= kStatementCacheLimit) {
        for (auto last = statements_.end(); last != statements_.begin();) {
            --last;
            if (last->inUse) continue;
            // The index entry goes before the list node, because it holds an iterator to that node
            // and needs the node's text as its key.
            statementIndex_.erase(last->sql);
            sqlite().finalize(last->statement);
            statements_.erase(last);
            break;
        }
    }
    // The list keeps its own copy of the SQL, since the caller's view may end with the call; the
    // index is keyed from that copy.
    statements_.push_front(CachedStatement{std::string(sql), statement, true});
    statementIndex_.emplace(statements_.front().sql, statements_.begin());
    return Checkout(&statements_, statements_.begin(), nullptr);
}

sqlite3_stmt* Database::compile(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int code = sqlite().prepare_v3(handle_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                         &statement, &tail);
    if (code != SQLITE_OK) fail(sql, code);
    // SQLite reports success without a statement when the text is empty or holds nothing but a
    // comment.
    if (!statement) throw DatabaseError("Пустой SQL-запрос");
    // SQLite compiles the first statement and leaves the rest unread, so of "DELETE FROM a; DELETE
    // FROM b" the second would be silently skipped. Blanks and semicolons may follow the
    // statement; anything else, a trailing comment included, is refused.
    for (const char* rest = tail; rest && rest < sql.data() + sql.size(); ++rest) {
        if (*rest != ' ' && *rest != '\n' && *rest != '\t' && *rest != '\r' && *rest != ';') {
            sqlite().finalize(statement);
            throw DatabaseError("В одном запросе передано несколько SQL-операторов");
        }
    }
    return statement;
}

void Database::bindAll(sqlite3_stmt* statement, const SqlParams& values) {
    // SQLite treats an unbound parameter as NULL, so a value too few would change the query's
    // meaning without an error. Parameters are numbered from 1, hence i + 1 below.
    const int expected = sqlite().bind_parameter_count(statement);
    if (expected != int(values.size())) {
        throw DatabaseError("Неверное число параметров запроса: ожидалось " + std::to_string(expected) +
                            ", передано " + std::to_string(values.size()));
    }
    for (int i = 0; i < int(values.size()); ++i) {
        const SqlValue& value = values[i];
        int code = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value)) {
            code = sqlite().bind_null(statement, i + 1);
        } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
            code = sqlite().bind_int64(statement, i + 1, *n);
        } else if (const auto* d = std::get_if<double>(&value)) {
            code = sqlite().bind_double(statement, i + 1, *d);
        } else {
            const auto& s = std::get<std::string>(value);
            // Not copied: every caller's values outlive its checkout, which clears the bindings at its end.
            code = sqlite().bind_text64(statement, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (code != SQLITE_OK) fail("bind", code);
    }
}

namespace {

// Clears a flag when the statement's steps end, however they end.
class StepScope {
  public:
    StepScope(bool& flag, bool value) : flag_(flag) { flag_ = value; }
    // The flag ends as false, not as its earlier value: once a nested statement has finished, the
    // progress handler no longer stops the outer one.
    ~StepScope() { flag_ = false; }
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

  private:
    bool& flag_;
};

}  // namespace

bool Database::stopWanted() const { return stop_ && stop_(); }

int Database::onProgress(void* self) {
    const auto* db = static_cast<const Database*>(self);
    // SQLite calls this from within a step. A nonzero result ends that step with SQLITE_INTERRUPT,
    // which fail() turns into ReadAbandoned.
    return db->stepMayStop_ && db->stopWanted() ? 1 : 0;
}

// Autocommit is on when no transaction is open. Inside a transaction a stop request is passed
// over, so it does not break off an operation halfway.
void Database::checkStop() {
    if (stopWanted() && sqlite().get_autocommit(handle_)) throw ReadAbandoned();
}

std::int64_t Database::execute(std::string_view sql, const SqlParams& values) {
    return run(sql, values, false);
}

std::int64_t Database::executeStoppable(std::string_view sql, const SqlParams& values) {
    return run(sql, values, true);
}

std::int64_t Database::run(std::string_view sql, const SqlParams& values, bool mayStop) {
    std::lock_guard lock(mutex_);
    ensureOpen();
    if (mayStop) checkStop();
    const Checkout checkout = prepare(sql);
    sqlite3_stmt* statement = checkout.get();
    bindAll(statement, values);
    int code = SQLITE_ROW;
    {
        // As in checkStop(), a stop is allowed only outside a transaction; the flag is down again
        // before the result is examined.
        const StepScope steps(stepMayStop_, mayStop && sqlite().get_autocommit(handle_) != 0);
        while (code == SQLITE_ROW) code = sqlite().step(statement);
    }
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE. After other statements, such
    // as CREATE or BEGIN, the number is left over from an earlier one and means nothing.
    const std::int64_t changed = sqlite().changes64(handle_);
    if (code != SQLITE_DONE) fail(sql, code);
    return changed;
}

std::vector<ResultRow> Database::select(std::string_view sql, const SqlParams& values) {
    std::lock_guard lock(mutex_);
    ensureOpen();
    checkStop();
    const StepScope steps(stepMayStop_, sqlite().get_autocommit(handle_) != 0);
    const Checkout checkout = prepare(sql);
    sqlite3_stmt* statement = checkout.get();
    bindAll(statement, values);
    const int columns = sqlite().column_count(statement);
    // The rows share one list of names, so each adds only its values and can outlive the
    // statement.
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(columns);
    for (int i = 0; i < columns; ++i) names->emplace_back(sqlite().column_name(statement, i));
    std::vector<ResultRow> rows;
    int code = SQLITE_OK;
    while ((code = sqlite().step(statement)) == SQLITE_ROW) {
        std::vector<SqlValue> row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i) {
            switch (sqlite().column_type(statement, i)) {
                case SQLITE_NULL:
                    row.emplace_back(nullptr);
                    break;
                case SQLITE_INTEGER:
                    row.emplace_back(std::int64_t{sqlite().column_int64(statement, i)});
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(sqlite().column_double(statement, i));
                    break;
                default: {
                    // Text and blobs both end up here. column_text comes first because it may
                    // convert the value, and column_bytes then gives the length of the converted
                    // text; using that length keeps embedded zero bytes.
                    const auto* text = reinterpret_cast<const char*>(sqlite().column_text(statement, i));
                    row.emplace_back(std::string(text ? text : "", sqlite().column_bytes(statement, i)));
                }
            }
        }
        rows.emplace_back(names, std::move(row));
    }
    // The loop ends on completion or on an error; after an error the rows gathered so far are
    // discarded with the throw.
    if (code != SQLITE_DONE) fail(sql, code);
    return rows;
}

int Database::RawRow::type(int column) const { return sqlite().column_type(statement_, column); }

bool Database::RawRow::isInteger(int column) const { return type(column) == SQLITE_INTEGER; }

bool Database::RawRow::isText(int column) const { return type(column) == SQLITE_TEXT; }

SqlValue Database::RawRow::value(int column) const {
    switch (type(column)) {
        case SQLITE_NULL:
            return nullptr;
        case SQLITE_INTEGER:
            return integer(column);
        case SQLITE_FLOAT:
            return real(column);
        default:
            return std::string(text(column));
    }
}

std::int64_t Database::RawRow::integer(int column) const { return sqlite().column_int64(statement_, column); }

double Database::RawRow::real(int column) const { return sqlite().column_double(statement_, column); }

// The view points into SQLite's memory and is valid until the next step at the latest, so a
// callback that keeps the text must copy it.
std::string_view Database::RawRow::text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite().column_text(statement_, column));
    return text ? std::string_view(text, std::size_t(sqlite().column_bytes(statement_, column)))
                : std::string_view();
}

// Hands over rows straight from the statement without collecting them, which suits large results.
// The mutex is held until the last row, so other threads wait for the callback too. If the
// callback throws, the checkout still resets the statement.
void Database::scan(std::string_view sql, const SqlParams& values,
                    const std::function<void(const RawRow&)>& row) {
    std::lock_guard lock(mutex_);
    ensureOpen();
    checkStop();
    const StepScope steps(stepMayStop_, sqlite().get_autocommit(handle_) != 0);
    const Checkout checkout = prepare(sql);
    sqlite3_stmt* statement = checkout.get();
    bindAll(statement, values);
    const RawRow view(statement);
    int code = SQLITE_OK;
    while ((code = sqlite().step(statement)) == SQLITE_ROW) row(view);
    if (code != SQLITE_DONE) fail(sql, code);
}

// The whole result is read before the first row is picked, so a query that can match many rows
// should carry its own LIMIT 1.
std::optional<ResultRow> Database::selectFirst(std::string_view sql, const SqlParams& values) {
    auto rows = select(sql, values);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void Database::begin(int level) {
    if (level == 0) {
        // IMMEDIATE takes the write lock at once, so a competing writer is met here and not
        // halfway through the body. The owner is set only after this succeeds.
        execute("BEGIN IMMEDIATE");
        owner_.store(std::this_thread::get_id());
    } else {
        // Level 1 opens savepoint s1, level 2 opens s2, so an inner body can be undone without
        // losing the outer one's work.
        execute("SAVEPOINT s" + std::to_string(level));
    }
}

void Database::commit(int level) {
    if (level == 0) {
        try {
            execute("COMMIT TRANSACTION");
            owner_.store(std::thread::id{});
        } catch (...) {
            // A failed COMMIT leaves the transaction open; end it so the connection stays usable.
            if (!sqlite().get_autocommit(handle_))
                sqlite().exec(handle_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
            throw;
        }
    } else {
        // Releasing merges the savepoint's changes into the enclosing level; they become permanent
        // only when level 0 commits.
        execute("RELEASE s" + std::to_string(level));
    }
}

void Database::rollback(int level) {
    // The body's failure is what the caller must see; a failing rollback must not replace it.
    if (level == 0) {
        owner_.store(std::thread::id{});
        // When SQLite has already ended the transaction by itself, autocommit is on again and a
        // further ROLLBACK would be an error.
        if (!sqlite().get_autocommit(handle_)) {
            sqlite().exec(handle_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        }
    } else {
        const std::string name = "s" + std::to_string(level);
        // ROLLBACK TO undoes the changes but leaves the savepoint in place; the RELEASE after it
        // removes it, so the next use of the same level starts afresh. Both use exec with the
        // result ignored, because execute() would throw.
        sqlite().exec(handle_, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
        sqlite().exec(handle_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
}

}  // namespace norvane
