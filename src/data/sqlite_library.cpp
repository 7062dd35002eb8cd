/*
 * Fills one shared table of function pointers from the SQLite library the program is linked with
 * and hands it out as a constant.
 */
#include "data/sqlite_library.h"

namespace norvane {

// The table is built on the first call, which C++ makes safe between threads; later calls return
// the same object.
const SqliteLibrary& sqlite() {
    // The entries are matched to the members of SqliteLibrary by position alone, so both lists
    // must keep the same order. The compiler catches a swap only where the signatures differ:
    // sqlite3_column_bytes and sqlite3_column_type, or sqlite3_changes64 and
    // sqlite3_total_changes64, could trade places unnoticed. An entry left off the end would leave
    // the last pointer null.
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

}  // namespace norvane
