/*
 * Prepares the application's SQLite file the first time it is used and answers whole-database
 * counts. The constructor hands the connection a callback, and the first statement that needs the
 * file runs it. That callback compares the stored schema version with the program's own, then
 * refuses the file, builds the schema or upgrades it, and finishes by setting up the connection.
 * The opening steps send their statements through the same connection, which accepts them while it
 * is still opening.
 */
#include "data/app_database.h"

#include "common/errors.h"
#include "data/integrity_guard.h"
#include "data/migrations.h"
#include "platform/utf8_path.h"

namespace norvane {

// The callback captures this, so the object must stay where it was built; the deleted copy
// operations ensure that. database_ is declared before the table members, so it is built before
// them and destroyed after them.
AppDatabase::AppDatabase(std::filesystem::path file)
    : database_(std::move(file), [this](Database& database) { onOpen(database); }),
      derived_(database_),
      deviceTypes_(database_),
      locations_(database_),
      devices_(database_),
      deviceIdentifiers_(database_),
      assemblyMemberships_(database_),
      deviceEvents_(database_),
      drafts_(database_),
      syncOutbox_(database_),
      heldChanges_(database_),
      fileBlobs_(database_),
      attachmentLinks_(database_),
      projects_(database_),
      projectDeviceLinks_(database_),
      fileSaveJournal_(database_),
      auditLog_(database_),
      integrityIssues_(database_),
      appSettings_(database_) {}

// This statement needs no table, so it works on a new file too.
void AppDatabase::open() { database_.selectFirst("SELECT 1"); }

// A table left out here would be neither created by create() nor recognised by
// refuseForeignTables().
std::vector<const TableBase*> AppDatabase::allSchemaEntities() const {
    return {&deviceTypes_,         &locations_,       &devices_,         &deviceIdentifiers_,
            &assemblyMemberships_, &deviceEvents_,    &drafts_,          &syncOutbox_,
            &heldChanges_,         &fileBlobs_,       &attachmentLinks_, &projects_,
            &projectDeviceLinks_,  &fileSaveJournal_, &auditLog_,        &integrityIssues_,
            &appSettings_};
}

// An index that already exists under its name is kept as it is, so changing a definition here
// without renaming it does not by itself alter existing files.
const std::vector<std::string>& AppDatabase::plainIndexStatements() {
    static const std::vector<std::string> statements = {
        "CREATE INDEX IF NOT EXISTS ix_identifiers_code ON device_identifiers (code_normalized)",
        "CREATE INDEX IF NOT EXISTS ix_memberships_parent ON assembly_memberships (parent_device_id)",
        "CREATE INDEX IF NOT EXISTS ix_memberships_child ON assembly_memberships (child_device_id)",
        "CREATE INDEX IF NOT EXISTS ix_events_device ON device_events (device_id, occurred_at)",
        "CREATE INDEX IF NOT EXISTS ix_events_correction ON device_events (correction_of_event_id)",
        "CREATE INDEX IF NOT EXISTS ix_devices_name ON devices (display_name_normalized)",
        "CREATE INDEX IF NOT EXISTS ix_links_device ON attachment_links (device_id)",
        "CREATE INDEX IF NOT EXISTS ix_links_event ON attachment_links (event_id)",
        "CREATE INDEX IF NOT EXISTS ix_audit_entity ON audit_log (entity_kind, entity_id)",
        "CREATE INDEX IF NOT EXISTS ix_audit_operation ON audit_log (operation_id)",
        "CREATE INDEX IF NOT EXISTS ix_projects_name ON projects (name_normalized)",
        "CREATE INDEX IF NOT EXISTS ix_project_links_project ON project_device_links (project_id)",
        "CREATE INDEX IF NOT EXISTS ix_project_links_device ON project_device_links (device_id)",
    };
    return statements;
}

void AppDatabase::createPlainIndexes() {
    for (const auto& statement : plainIndexStatements()) database_.execute(statement);
}

void AppDatabase::create() {
    // One transaction, so an interrupted creation leaves an empty file that the next start creates anew.
    database_.transaction([&] {
        // Tables come first, because an index can be created only on an existing table.
        for (const TableBase* table : allSchemaEntities()) database_.execute(table->spec().createSql());
        createPlainIndexes();
    });
}

void AppDatabase::refuseForeignTables(Database& database) {
    // Version 0 with tables of another program is not a new file: adding ours would spoil it.
    for (const ResultRow& row : database.select("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string name = row.text("name").value_or("");
        // The sqlite_ prefix is reserved for SQLite's internal tables, such as sqlite_sequence.
        bool ours = name.starts_with("sqlite_");
        // Version 0 with our own tables is possible: create() commits before onOpen() stores the
        // version, so a start that stops between the two leaves this state.
        for (const TableBase* table : allSchemaEntities()) ours = ours || table->actualTableName() == name;
        if (!ours) {
            throw DatabaseError("Файл «" + utf8OfPath(database.file()) +
                                "» не является базой данных программы: в нём есть чужая таблица «" + name +
                                "». Файл оставлен без изменений.");
        }
    }
}

// With schemaVersion 9, a stored 0 creates, 1 to 8 upgrade, 9 goes straight on, and 10 or -1 is
// refused before these steps write to the file.
void AppDatabase::onOpen(Database& database) {
    const auto versionRow = database.selectFirst("PRAGMA user_version;");
    // SQLite reports 0 for a file that has not set the number, including one just made by opening
    // it.
    const int stored = versionRow ? int(versionRow->integer("user_version").value_or(0)) : 0;
    if (stored > schemaVersion) {
        // Relabelling a newer file as ours would corrupt it for the build that wrote it.
        throw DatabaseError("База данных «" + utf8OfPath(database.file()) +
                            "» создана более новой версией программы (версия схемы " +
                            std::to_string(stored) + "). Обновите программу; файл оставлен без изменений.");
    }
    if (stored < 0) {
        throw DatabaseError("Файл «" + utf8OfPath(database.file()) +
                            "» не является базой данных программы (версия схемы " + std::to_string(stored) +
                            "); файл оставлен без изменений.");
    }
    if (stored == 0) {
        refuseForeignTables(database);
        create();
    } else if (stored < schemaVersion) {
        upgradeDatabase(*this, stored);
    }
    database.execute("PRAGMA foreign_keys = ON");
    // One transaction, so that another process opening the file at the same time waits for these rules.
    database.transaction([&] { IntegrityGuard(*this).ensure(); });
    if (stored != schemaVersion) database.execute("PRAGMA user_version = " + std::to_string(schemaVersion));
    // The cache size set here, 64 MiB, replaces the 32 MiB that the connection starts with.
    for (const char* setting : connectionSettings) database.execute(setting);
    // This must follow the settings: changing temp_store makes SQLite drop the TEMP tables that
    // already exist.
    derived_.install();
}

std::vector<std::pair<std::string, std::int64_t>> AppDatabase::counts() {
    std::vector<std::pair<std::string, std::int64_t>> result;
    for (const auto& [table, title] : countedTables) {
        // A table name cannot be a bound parameter, so it is joined in. Outside a transaction the
        // counts are separate reads, and another process may write between them.
        const auto row = database_.selectFirst("SELECT count(*) AS c FROM " + std::string(table));
        result.emplace_back(table, row ? row->integer("c").value_or(0) : 0);
    }
    return result;
}

// Rows in a table outside the counted list do not make the database non-empty.
bool AppDatabase::isEmpty() {
    for (const auto& [table, count] : counts()) {
        if (count != 0) return false;
    }
    return true;
}

}  // namespace norvane
