/*
 * Gathers the SQLite calls behind one accessor, so that callers write sqlite().step(...) and need
 * not name the library function themselves.
 */
#pragma once

#include <sqlite3.h>

namespace norvane {

// The SQLite functions the program calls, in one table: the only door of src/ to SQLite.
struct SqliteLibrary {
    // decltype takes each pointer type from sqlite3.h, so the signatures follow that header
    // without being written out. The order of the members matters: sqlite() fills them by
    // position, and a new function needs a member here and an entry at the same place there.
    decltype(&sqlite3_backup_finish) backup_finish;
    decltype(&sqlite3_backup_init) backup_init;
    decltype(&sqlite3_backup_step) backup_step;
    decltype(&sqlite3_bind_double) bind_double;
    decltype(&sqlite3_bind_int64) bind_int64;
    decltype(&sqlite3_bind_null) bind_null;
    decltype(&sqlite3_bind_parameter_count) bind_parameter_count;
    decltype(&sqlite3_bind_text64) bind_text64;
    decltype(&sqlite3_busy_timeout) busy_timeout;
    decltype(&sqlite3_changes64) changes64;
    decltype(&sqlite3_clear_bindings) clear_bindings;
    decltype(&sqlite3_close_v2) close_v2;
    decltype(&sqlite3_column_bytes) column_bytes;
    decltype(&sqlite3_column_count) column_count;
    decltype(&sqlite3_column_double) column_double;
    decltype(&sqlite3_column_int64) column_int64;
    decltype(&sqlite3_column_name) column_name;
    decltype(&sqlite3_column_text) column_text;
    decltype(&sqlite3_column_type) column_type;
    decltype(&sqlite3_errmsg) errmsg;
    decltype(&sqlite3_errstr) errstr;
    decltype(&sqlite3_exec) exec;
    decltype(&sqlite3_extended_errcode) extended_errcode;
    decltype(&sqlite3_extended_result_codes) extended_result_codes;
    decltype(&sqlite3_file_control) file_control;
    decltype(&sqlite3_finalize) finalize;
    decltype(&sqlite3_get_autocommit) get_autocommit;
    decltype(&sqlite3_last_insert_rowid) last_insert_rowid;
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_prepare_v3) prepare_v3;
    decltype(&sqlite3_progress_handler) progress_handler;
    decltype(&sqlite3_reset) reset;
    decltype(&sqlite3_set_last_insert_rowid) set_last_insert_rowid;
    decltype(&sqlite3_step) step;
    decltype(&sqlite3_total_changes64) total_changes64;
    decltype(&sqlite3_update_hook) update_hook;
};

// The reference leads to a static object, so it may be kept, and being const it does not let a
// caller replace a function.
const SqliteLibrary& sqlite();

}  // namespace norvane
