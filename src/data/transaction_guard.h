#pragma once

#include <string_view>

namespace norvane {

class AppDatabase;

// The writers of audit records and outbox rows commit with their caller's rows: called without a transaction
// open on this thread (a context handed to another thread) they fail with std::logic_error.
void requireOpenTransaction(AppDatabase& db, std::string_view what);

}  // namespace norvane
