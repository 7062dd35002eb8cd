#pragma once

#include <string_view>

namespace norvane {

class AppDatabase;

// The writers of audit records, outbox rows and the actor's signature commit with their caller's rows:
// called outside a transaction of this thread they fail with std::logic_error (a fault of the calling code).
void requireOpenTransaction(AppDatabase& db, std::string_view what);

}  // namespace norvane
