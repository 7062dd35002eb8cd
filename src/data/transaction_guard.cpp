/*
 * Refuses work on a connection with no open transaction by throwing std::logic_error whose message
 * starts with the caller's text.
 */
#include "data/transaction_guard.h"

#include <stdexcept>
#include <string>

#include "data/app_database.h"

namespace norvane {

void requireOpenTransaction(AppDatabase& db, std::string_view what) {
    if (!db.connection().inTransaction()) {
        throw std::logic_error(std::string(what) + " возможна только внутри транзакции");
    }
}

}  // namespace norvane
