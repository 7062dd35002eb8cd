#pragma once

namespace norvane {

class AppDatabase;

// Brings a file of stored schema version 1 to 8 to the current tables and stores the current version,
// all in one transaction, which first reads the stored version again (a file another process upgraded
// meanwhile is left as it is) and copies the file next to itself ("<file>.v<version>.bak") unless a copy
// of an earlier attempt holds the file as it is now. Runs inside the opening, before foreign keys are
// switched on. Fails with DatabaseError and leaves the file as it was, at its old version, when it cannot;
// a row that the upgraded tables refuse is named in the message.
void upgradeDatabase(AppDatabase& database, int storedVersion);

}  // namespace norvane
