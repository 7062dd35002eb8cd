#pragma once

namespace norvane {

class AppDatabase;

// Brings a file of stored schema version 1 to 8 to the current tables; runs inside the opening, before
// foreign keys are switched on. Fails with DatabaseError and leaves the file as it was when it cannot.
void upgradeDatabase(AppDatabase& database, int storedVersion);

}  // namespace norvane
