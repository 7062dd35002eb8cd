#include "data/sqlite_library.h"

#include <memory>
#include <string>

#include "common/errors.h"
#include "common/loaded_library.h"

namespace norvane {

#if defined(_WIN32)
const SqliteLibrary& sqlite() {
    static const SqliteLibrary library{sqlite3_backup_finish,
                                       sqlite3_backup_init,
                                       sqlite3_backup_step,
                                       sqlite3_bind_double,
                                       sqlite3_bind_int64,
                                       sqlite3_bind_null,
                                       sqlite3_bind_parameter_count,
                                       sqlite3_bind_text64,
                                       sqlite3_busy_timeout,
                                       sqlite3_changes64,
                                       sqlite3_clear_bindings,
                                       sqlite3_close_v2,
                                       sqlite3_column_bytes,
                                       sqlite3_column_count,
                                       sqlite3_column_double,
                                       sqlite3_column_int64,
                                       sqlite3_column_name,
                                       sqlite3_column_text,
                                       sqlite3_column_type,
                                       sqlite3_errmsg,
                                       sqlite3_errstr,
                                       sqlite3_exec,
                                       sqlite3_extended_errcode,
                                       sqlite3_extended_result_codes,
                                       sqlite3_file_control,
                                       sqlite3_finalize,
                                       sqlite3_get_autocommit,
                                       sqlite3_last_insert_rowid,
                                       sqlite3_open_v2,
                                       sqlite3_prepare_v3,
                                       sqlite3_progress_handler,
                                       sqlite3_reset,
                                       sqlite3_set_last_insert_rowid,
                                       sqlite3_step,
                                       sqlite3_total_changes64,
                                       sqlite3_update_hook};
    return library;
}
#else
namespace {

std::unique_ptr<SqliteLibrary> openSqlite(std::string& reason) {
    void* handle = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        reason = text != nullptr ? text : "";
        return nullptr;
    }
    auto library = std::make_unique<SqliteLibrary>();
    const bool bound = bindSymbol(handle, "sqlite3_backup_finish", library->backup_finish) &&
                       bindSymbol(handle, "sqlite3_backup_init", library->backup_init) &&
                       bindSymbol(handle, "sqlite3_backup_step", library->backup_step) &&
                       bindSymbol(handle, "sqlite3_bind_double", library->bind_double) &&
                       bindSymbol(handle, "sqlite3_bind_int64", library->bind_int64) &&
                       bindSymbol(handle, "sqlite3_bind_null", library->bind_null) &&
                       bindSymbol(handle, "sqlite3_bind_parameter_count", library->bind_parameter_count) &&
                       bindSymbol(handle, "sqlite3_bind_text64", library->bind_text64) &&
                       bindSymbol(handle, "sqlite3_busy_timeout", library->busy_timeout) &&
                       bindSymbol(handle, "sqlite3_changes64", library->changes64) &&
                       bindSymbol(handle, "sqlite3_clear_bindings", library->clear_bindings) &&
                       bindSymbol(handle, "sqlite3_close_v2", library->close_v2) &&
                       bindSymbol(handle, "sqlite3_column_bytes", library->column_bytes) &&
                       bindSymbol(handle, "sqlite3_column_count", library->column_count) &&
                       bindSymbol(handle, "sqlite3_column_double", library->column_double) &&
                       bindSymbol(handle, "sqlite3_column_int64", library->column_int64) &&
                       bindSymbol(handle, "sqlite3_column_name", library->column_name) &&
                       bindSymbol(handle, "sqlite3_column_text", library->column_text) &&
                       bindSymbol(handle, "sqlite3_column_type", library->column_type) &&
                       bindSymbol(handle, "sqlite3_errmsg", library->errmsg) &&
                       bindSymbol(handle, "sqlite3_errstr", library->errstr) &&
                       bindSymbol(handle, "sqlite3_exec", library->exec) &&
                       bindSymbol(handle, "sqlite3_extended_errcode", library->extended_errcode) &&
                       bindSymbol(handle, "sqlite3_extended_result_codes", library->extended_result_codes) &&
                       bindSymbol(handle, "sqlite3_file_control", library->file_control) &&
                       bindSymbol(handle, "sqlite3_finalize", library->finalize) &&
                       bindSymbol(handle, "sqlite3_get_autocommit", library->get_autocommit) &&
                       bindSymbol(handle, "sqlite3_last_insert_rowid", library->last_insert_rowid) &&
                       bindSymbol(handle, "sqlite3_open_v2", library->open_v2) &&
                       bindSymbol(handle, "sqlite3_prepare_v3", library->prepare_v3) &&
                       bindSymbol(handle, "sqlite3_progress_handler", library->progress_handler) &&
                       bindSymbol(handle, "sqlite3_reset", library->reset) &&
                       bindSymbol(handle, "sqlite3_set_last_insert_rowid", library->set_last_insert_rowid) &&
                       bindSymbol(handle, "sqlite3_step", library->step) &&
                       bindSymbol(handle, "sqlite3_total_changes64", library->total_changes64) &&
                       bindSymbol(handle, "sqlite3_update_hook", library->update_hook);
    if (!bound) {
        reason = "libsqlite3 lacks a function the program calls";
        return nullptr;
    }
    return library;
}

}  // namespace

const SqliteLibrary& sqlite() {
    // Never freed: a connection in an object of static storage may still close after exit has begun.
    static std::string* const reason = new std::string;
    static const SqliteLibrary* const library = openSqlite(*reason).release();
    if (library == nullptr)
        throw DatabaseError("Не удалось загрузить библиотеку SQLite", DatabaseFault::other, 0, *reason);
    return *library;
}
#endif

}  // namespace norvane
