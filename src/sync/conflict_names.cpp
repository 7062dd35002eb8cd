/*
 * Reads three tables in turn into id-to-name maps; devices go through a two-column query, so whole
 * device rows are not loaded, and a null there becomes empty text.
 */
#include "sync/conflict_names.h"

#include "data/app_database.h"
#include "domain/register_storage.h"

namespace norvane {

ConflictNames ConflictNames::load(const Register& reg) { return load(storageOf(reg)); }

ConflictNames ConflictNames::load(AppDatabase& db) {
    ConflictNames names;
    for (const Location& row : db.locations().select()) names.locations[row.id] = row.name;
    for (const DeviceType& row : db.deviceTypes().select()) names.types[row.id] = row.name;
    for (const auto& row : db.select("SELECT id, display_name FROM devices"))
        names.devices[row.text("id").value_or("")] = row.text("display_name").value_or("");
    return names;
}

}  // namespace norvane
