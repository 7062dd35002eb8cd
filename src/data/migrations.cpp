/*
 * Brings a database file of an older stored version up to AppDatabase::schemaVersion.
 * upgradeDatabase opens one transaction, reads the version again, keeps a copy of the file beside
 * it with a record of what it was made from, runs the missing steps of Upgrade in ascending order
 * and stores the new number last. The steps share one connection and work either by adding to
 * tables or by rebuilding them from the frozen table texts, and some then complete stored outbox
 * rows. The copy has to come before the first step, because it must show the file as it was.
 */
#include "data/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/sha256.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/sqlite_library.h"
#include "platform/utf8_path.h"
#include "records/outbox_vocabulary.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

// How long an opening waits for another process that is upgrading the same file.
constexpr int kUpgradeWaitMilliseconds = 10 * 60 * 1000;

// Precondition: the name holds no double quote, since none is doubled here. Callers pass table
// names written out in this code and column names of tables defined by the frozen texts.
std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Files before version 6 stored "sent" and "error", and a row caught "sending" was never answered.
std::string legacyStatusMapping() {
    // The codes come from codeOf, while the table they are written to is frozen: each of the three
    // must stay among the values that the status CHECK of kSyncOutboxV6 lists, or the step to
    // version 6 refuses the rows.
    const auto quoted = [](OutboxStatus status) { return "'" + std::string(codeOf(status)) + "'"; };
    // The result is one SQL expression that rebuild puts in place of the plain column. A row
    // caught as 'sending' goes back to pending, so it counts as not yet sent, and a value not
    // named here passes through ELSE and must satisfy the new CHECK by itself.
    return "CASE status WHEN 'sent' THEN " + quoted(OutboxStatus::confirmed) + " WHEN 'error' THEN " +
           quoted(OutboxStatus::failedRetryable) + " WHEN 'sending' THEN " + quoted(OutboxStatus::pending) +
           " ELSE status END";
}

// Every table and index as the version that introduced or last changed it had it. The text is written out
// here and never derived from today's definitions, so a later change to those cannot alter an old step.
namespace frozen {

// Version 4.
constexpr std::string_view kFileBlobsV4 = R"sql(
    "id" TEXT NOT NULL,
    "sha256" TEXT NOT NULL,
    "size_bytes" INTEGER NOT NULL,
    "mime_type" TEXT NULL,
    "storage_key" TEXT NULL,
    "original_filename" TEXT NULL,
    "created_at" INTEGER NOT NULL,
    "verified_at" INTEGER NULL,
    "availability_status" TEXT NOT NULL DEFAULT 'metadata_only',
    PRIMARY KEY ("id")
)sql";
// A link has exactly one target: each IS NOT NULL yields 0 or 1 and the sum must be 1, so a link
// with a device and an event (sum 2) is refused, as is one with no target (sum 0).
// completeLegacyAttachments relies on this when it copies the target into a payload.
constexpr std::string_view kAttachmentLinksV4 = R"sql(
    "id" TEXT NOT NULL,
    "blob_id" TEXT NOT NULL REFERENCES file_blobs (id),
    "device_type_id" TEXT NULL,
    "device_id" TEXT NULL,
    "event_id" TEXT NULL,
    "location_id" TEXT NULL,
    "caption" TEXT NULL,
    "created_at" INTEGER NOT NULL,
    "removed_at" INTEGER NULL,
    PRIMARY KEY ("id"),
    CHECK ((device_type_id IS NOT NULL) + (device_id IS NOT NULL) + (event_id IS NOT NULL) + (location_id IS NOT NULL) = 1)
)sql";
// Besides the id, only the state, the temporary path and the two times are required, so a row can
// be stored before the storage key, digest and size are known.
constexpr std::string_view kFileSaveJournalV4 = R"sql(
    "id" TEXT NOT NULL,
    "state" TEXT NOT NULL,
    "temp_path" TEXT NOT NULL,
    "storage_key" TEXT NULL,
    "sha256" TEXT NULL,
    "size_bytes" INTEGER NULL,
    "mime_type" TEXT NULL,
    "original_filename" TEXT NULL,
    "device_id" TEXT NULL,
    "event_id" TEXT NULL,
    "caption" TEXT NULL,
    "last_error" TEXT NULL,
    "created_at" INTEGER NOT NULL,
    "updated_at" INTEGER NOT NULL,
    PRIMARY KEY ("id")
)sql";
// Version 6: a file of version 4 or older gets both new columns of devices in one rebuild.
constexpr std::string_view kDevicesV6 = R"sql(
    "id" TEXT NOT NULL,
    "device_type_id" TEXT NULL,
    "display_name" TEXT NOT NULL,
    "display_name_normalized" TEXT NOT NULL,
    "technical_status" TEXT NOT NULL DEFAULT 'unknown',
    "manufactured_year" INTEGER NULL,
    "manufactured_month" INTEGER NULL,
    "manufactured_day" INTEGER NULL,
    "manufactured_date_is_estimated" INTEGER NOT NULL DEFAULT 0 CHECK ("manufactured_date_is_estimated" IN (0, 1)),
    "current_location_id" TEXT NULL,
    "notes" TEXT NULL,
    "individual_restrictions" TEXT NULL,
    "legacy_setup_text" TEXT NULL,
    "legacy_state_text" TEXT NULL,
    "legacy_software_text" TEXT NULL,
    "legacy_history_text" TEXT NULL,
    "legacy_manufactured_text" TEXT NULL,
    "manufacturer_text" TEXT NULL,
    "archived_at" INTEGER NULL,
    "version" INTEGER NOT NULL DEFAULT 1,
    "server_version" INTEGER NULL,
    PRIMARY KEY ("id"),
    CHECK (length(trim(display_name)) > 0),
    CHECK (version >= 1),
    CHECK (technical_status IN ('unknown', 'serviceable', 'limited', 'faulty', 'under_repair')),
    CHECK (manufactured_year IS NULL OR manufactured_year BETWEEN 1900 AND 2200),
    CHECK (manufactured_month IS NULL OR manufactured_month BETWEEN 1 AND 12),
    CHECK (manufactured_day IS NULL OR manufactured_day BETWEEN 1 AND 31),
    CHECK ((manufactured_month IS NULL OR manufactured_year IS NOT NULL) AND (manufactured_day IS NULL OR manufactured_month IS NOT NULL)),
    CHECK (manufactured_day IS NULL OR manufactured_day <= CASE manufactured_month WHEN 2 THEN CASE WHEN (manufactured_year % 4 = 0 AND (manufactured_year % 100 <> 0 OR manufactured_year % 400 = 0)) THEN 29 ELSE 28 END WHEN 4 THEN 30 WHEN 6 THEN 30 WHEN 9 THEN 30 WHEN 11 THEN 30 ELSE 31 END),
    CHECK (NOT manufactured_date_is_estimated OR manufactured_year IS NOT NULL)
)sql";
// Version 5.
constexpr std::string_view kDeviceIdentifiersV5 = R"sql(
    "id" TEXT NOT NULL,
    "device_id" TEXT NOT NULL REFERENCES devices (id),
    "namespace" TEXT NOT NULL DEFAULT 'internal',
    "kind" TEXT NOT NULL DEFAULT 'code',
    "code_original" TEXT NOT NULL,
    "code_normalized" TEXT NOT NULL,
    "is_primary" INTEGER NOT NULL DEFAULT 0 CHECK ("is_primary" IN (0, 1)),
    "is_superseded" INTEGER NOT NULL DEFAULT 0 CHECK ("is_superseded" IN (0, 1)),
    "valid_from" INTEGER NULL,
    "valid_to" INTEGER NULL,
    PRIMARY KEY ("id"),
    CHECK (length(trim(code_original)) > 0),
    CHECK (valid_to IS NULL OR valid_from IS NULL OR valid_to > valid_from),
    CHECK (NOT (is_superseded AND valid_to IS NOT NULL))
)sql";
// A date and its precision go together: installed_at is NULL exactly when its precision is
// 'unknown', and the same holds for removed_at. A NULL date with any other precision compares 1
// with 0 and is refused. Equal install and removal times are refused too, since the comparison is
// strict. is_removed marks a removal without a date, so it cannot stand beside a removed_at.
constexpr std::string_view kAssemblyMembershipsV5 = R"sql(
    "id" TEXT NOT NULL,
    "parent_device_id" TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    "child_device_id" TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    "slot_label" TEXT NULL,
    "installed_at" INTEGER NULL,
    "removed_at" INTEGER NULL,
    "installed_date_precision" TEXT NOT NULL DEFAULT 'unknown',
    "removed_date_precision" TEXT NOT NULL DEFAULT 'unknown',
    "is_verified" INTEGER NOT NULL DEFAULT 1 CHECK ("is_verified" IN (0, 1)),
    "is_removed" INTEGER NOT NULL DEFAULT 0 CHECK ("is_removed" IN (0, 1)),
    "source_kind" TEXT NOT NULL DEFAULT 'manual',
    "install_event_id" TEXT NULL,
    "remove_event_id" TEXT NULL,
    PRIMARY KEY ("id"),
    CHECK (parent_device_id <> child_device_id),
    CHECK (removed_at IS NULL OR installed_at IS NULL OR removed_at > installed_at),
    CHECK ((installed_at IS NULL) = (installed_date_precision = 'unknown')),
    CHECK ((removed_at IS NULL) = (removed_date_precision = 'unknown')),
    CHECK (slot_label IS NULL OR length(trim(slot_label)) > 0),
    CHECK (NOT (is_removed AND removed_at IS NOT NULL))
)sql";
// As with memberships, occurred_at is NULL exactly when the precision is 'unknown', and an unknown
// date cannot be marked as estimated. An event may not name itself as the one it corrects. The
// reference to devices has no cascade, unlike those of assembly_memberships.
constexpr std::string_view kDeviceEventsV5 = R"sql(
    "id" TEXT NOT NULL,
    "device_id" TEXT NOT NULL REFERENCES devices (id),
    "event_type" TEXT NOT NULL,
    "title" TEXT NULL,
    "description" TEXT NULL,
    "occurred_at" INTEGER NULL,
    "occurred_date_precision" TEXT NOT NULL DEFAULT 'unknown',
    "occurred_date_is_estimated" INTEGER NOT NULL DEFAULT 0 CHECK ("occurred_date_is_estimated" IN (0, 1)),
    "recorded_at" INTEGER NOT NULL,
    "status" TEXT NOT NULL DEFAULT 'draft',
    "source_kind" TEXT NOT NULL DEFAULT 'manual',
    "details_json" TEXT NULL,
    "actor_text" TEXT NULL,
    "correction_of_event_id" TEXT NULL,
    PRIMARY KEY ("id"),
    CHECK ((occurred_at IS NULL) = (occurred_date_precision = 'unknown')),
    CHECK (NOT occurred_date_is_estimated OR occurred_date_precision <> 'unknown'),
    CHECK (correction_of_event_id IS NULL OR correction_of_event_id <> id)
)sql";
// entity_id has no REFERENCES clause, because its table depends on entity_kind; an entry can
// therefore outlive the row it describes.
constexpr std::string_view kAuditLogV5 = R"sql(
    "id" TEXT NOT NULL,
    "entity_kind" TEXT NOT NULL,
    "entity_id" TEXT NOT NULL,
    "operation" TEXT NOT NULL,
    "changed_fields" TEXT NULL,
    "old_values" TEXT NULL,
    "new_values" TEXT NULL,
    "actor_text" TEXT NULL,
    "operation_id" TEXT NULL,
    "base_version" INTEGER NULL,
    "recorded_at" INTEGER NOT NULL,
    PRIMARY KEY ("id")
)sql";
// Only the id is unique here: the table accepts several rows with the same rule and subject_key.
constexpr std::string_view kIntegrityIssuesV5 = R"sql(
    "id" TEXT NOT NULL,
    "rule" TEXT NOT NULL,
    "subject_key" TEXT NOT NULL,
    "details" TEXT NOT NULL,
    "detected_at" INTEGER NOT NULL,
    "resolved_at" INTEGER NULL,
    PRIMARY KEY ("id")
)sql";
// NOT NULL is spelled out on the key because SQLite, unlike standard SQL, accepts NULL in a
// primary key that is not an integer one. The same holds for the id columns of the other tables.
constexpr std::string_view kAppSettingsV5 = R"sql(
    "key" TEXT NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("key")
)sql";
// Version 6.
constexpr std::string_view kSyncOutboxV6 = R"sql(
    "id" TEXT NOT NULL,
    "operation_id" TEXT NOT NULL,
    "kind" TEXT NOT NULL,
    "payload" TEXT NOT NULL,
    "created_at" INTEGER NOT NULL,
    "status" TEXT NOT NULL DEFAULT 'pending',
    "last_error" TEXT NULL,
    "entity_ids" TEXT NOT NULL DEFAULT '[]',
    "attempts" INTEGER NOT NULL DEFAULT 0,
    "updated_at" INTEGER NULL,
    "response" TEXT NULL,
    PRIMARY KEY ("id"),
    CHECK (status IN ('pending', 'sending', 'confirmed', 'conflict', 'failed_retryable', 'failed_permanent'))
)sql";
// The key is the pair of kind and entity_id, so at most one row is held for an entity of a kind; a
// second plain insert for the same pair fails.
constexpr std::string_view kHeldChangesV6 = R"sql(
    "kind" TEXT NOT NULL, "entity_id" TEXT NOT NULL, "row" TEXT NOT NULL, "cursor" INTEGER NOT NULL, "reason" TEXT NOT NULL, PRIMARY KEY ("kind", "entity_id")
)sql";
// Version 8.
constexpr std::string_view kProjectsV8 = R"sql(
    "id" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "name_normalized" TEXT NOT NULL,
    "code" TEXT NULL,
    "code_normalized" TEXT NULL,
    "description" TEXT NULL,
    "archived_at" INTEGER NULL,
    "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
    PRIMARY KEY ("id"),
    CHECK (length(trim(name)) > 0),
    CHECK (code IS NULL OR length(trim(code)) > 0)
)sql";
// Either end of the period may be NULL; when both are given, the end must lie strictly after the
// start. Both references cascade, which is one reason why dropping projects or devices in a
// rebuild needs foreign keys switched off.
constexpr std::string_view kProjectDeviceLinksV8 = R"sql(
    "id" TEXT NOT NULL,
    "project_id" TEXT NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    "device_id" TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    "linked_from" INTEGER NULL,
    "linked_to" INTEGER NULL,
    "description" TEXT NULL,
    "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
    PRIMARY KEY ("id"),
    CHECK (linked_to IS NULL OR linked_from IS NULL OR linked_to > linked_from)
)sql";
// Version 9.
constexpr std::string_view kProjectsV9 = R"sql(
    "id" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "name_normalized" TEXT NOT NULL,
    "code" TEXT NULL,
    "code_normalized" TEXT NULL,
    "description" TEXT NULL,
    "archived_at" INTEGER NULL,
    "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
    "parent_id" TEXT NULL,
    PRIMARY KEY ("id"),
    CHECK (length(trim(name)) > 0),
    CHECK (code IS NULL OR length(trim(code)) > 0),
    CHECK (parent_id IS NULL OR parent_id <> id)
)sql";

}  // namespace frozen

// One step per stored version: step n brings a file of version n to version n + 1.
class Upgrade {
  public:
    // from is the version read under the write lock, not the one the caller saw earlier. The
    // database is held by reference and must outlive the object.
    Upgrade(AppDatabase& database, int from) : db_(database), from_(from) {}

    // The tests are independent, so the steps accumulate: a file of version 6 gets toVersion7,
    // toVersion8 and toVersion9, in that order. Each step expects the tables as the one before
    // left them. from_ is not advanced along the way, which is how toVersion6 can still tell which
    // version the file came with. The last step has to reach AppDatabase::schemaVersion, because
    // the caller stores that number whatever ran here.
    void run() {
        if (from_ < 2) toVersion2();
        if (from_ < 3) toVersion3();
        if (from_ < 4) toVersion4();
        if (from_ < 5) toVersion5();
        if (from_ < 6) toVersion6();
        if (from_ < 7) toVersion7();
        if (from_ < 8) toVersion8();
        if (from_ < 9) toVersion9();
    }

  private:
    void toVersion2() {
        // SQLite adds a NOT NULL column only with a default that is not NULL. The empty text is a
        // placeholder that fillNormalizedNames replaces in the existing rows.
        db_.execute(R"(ALTER TABLE devices ADD COLUMN "display_name_normalized" TEXT NOT NULL DEFAULT '')");
        fillNormalizedNames();
        db_.execute("CREATE INDEX IF NOT EXISTS ix_devices_name ON devices (display_name_normalized)");
    }

    // The added columns are nullable, so ALTER TABLE is enough and existing rows read NULL in
    // them.
    void toVersion3() {
        db_.execute(R"(ALTER TABLE device_events ADD COLUMN "details_json" TEXT NULL)");
        db_.execute(R"(ALTER TABLE device_events ADD COLUMN "actor_text" TEXT NULL)");
        db_.execute(R"(ALTER TABLE assembly_memberships ADD COLUMN "install_event_id" TEXT NULL)");
        db_.execute(R"(ALTER TABLE assembly_memberships ADD COLUMN "remove_event_id" TEXT NULL)");
        db_.execute("CREATE INDEX IF NOT EXISTS ix_events_device ON device_events (device_id, occurred_at)");
    }

    // The tables are made in their version 4 form even when the file goes on to version 9. Adding
    // uploaded_at to the text of file_blobs would make the ALTER TABLE in toVersion7 fail on a
    // duplicate column.
    void toVersion4() {
        createTable("file_blobs", frozen::kFileBlobsV4);
        createTable("attachment_links", frozen::kAttachmentLinksV4);
        createTable("file_save_journal", frozen::kFileSaveJournalV4);
    }

    // These tables gain CHECK rules, which ALTER TABLE cannot add to an existing table, so they
    // are rebuilt. Each old row has to satisfy the new rules; one that does not stops the whole
    // upgrade and is named in the message.
    void toVersion5() {
        rebuild("devices", frozen::kDevicesV6);
        rebuild("device_events", frozen::kDeviceEventsV5);
        rebuild("device_identifiers", frozen::kDeviceIdentifiersV5);
        rebuild("assembly_memberships", frozen::kAssemblyMembershipsV5);
        createTable("audit_log", frozen::kAuditLogV5);
        createTable("integrity_issues", frozen::kIntegrityIssuesV5);
        createTable("app_settings", frozen::kAppSettingsV5);
        // The indexes come after the rebuilds, which drop the old tables along with theirs. A
        // rebuild restores the indexes a table already had, hence IF NOT EXISTS.
        for (const char* index : {
                 "CREATE INDEX IF NOT EXISTS ix_identifiers_code ON device_identifiers (code_normalized)",
                 "CREATE INDEX IF NOT EXISTS ix_memberships_parent ON assembly_memberships "
                 "(parent_device_id)",
                 "CREATE INDEX IF NOT EXISTS ix_memberships_child ON assembly_memberships (child_device_id)",
                 "CREATE INDEX IF NOT EXISTS ix_events_correction ON device_events (correction_of_event_id)",
                 "CREATE INDEX IF NOT EXISTS ix_links_device ON attachment_links (device_id)",
                 "CREATE INDEX IF NOT EXISTS ix_links_event ON attachment_links (event_id)",
                 "CREATE INDEX IF NOT EXISTS ix_audit_entity ON audit_log (entity_kind, entity_id)",
                 "CREATE INDEX IF NOT EXISTS ix_audit_operation ON audit_log (operation_id)",
             }) {
            db_.execute(index);
        }
    }

    void toVersion6() {
        // A file of version 5 may hold a devices table made without some of its rules: adding the column
        // would keep it so, a rebuild gives it today's table.
        if (from_ == 5) rebuild("devices", frozen::kDevicesV6);
        // This must come first of the outbox work: it provides the entity_ids column that
        // fillEntityIds writes and turns the status values into the codes that completeLegacyDates
        // compares.
        rebuild("sync_outbox", frozen::kSyncOutboxV6, {{"status", legacyStatusMapping()}});
        createTable("held_changes", frozen::kHeldChangesV6);
        // Runs for the payloads as they are stored. completeLegacyDates may extend them
        // afterwards, but it adds only date entries under "changes".
        fillEntityIds();
        completeLegacyDates();
    }

    // Existing blobs start with uploaded_at NULL. The attachment payloads are completed here,
    // after step 4 has made sure of the link and blob tables and step 6 of the entity_ids column.
    void toVersion7() {
        db_.execute(R"(ALTER TABLE file_blobs ADD COLUMN "uploaded_at" INTEGER NULL)");
        completeLegacyAttachments();
    }

    // A file older than version 8 gets an empty projects table here and has it rebuilt at once by
    // toVersion9. The detour keeps each step equal for all files that pass through it.
    void toVersion8() {
        createTable("projects", frozen::kProjectsV8);
        createTable("project_device_links", frozen::kProjectDeviceLinksV8);
        for (const char* index : {
                 "CREATE INDEX IF NOT EXISTS ix_projects_name ON projects (name_normalized)",
                 "CREATE INDEX IF NOT EXISTS ix_project_links_project ON project_device_links (project_id)",
                 "CREATE INDEX IF NOT EXISTS ix_project_links_device ON project_device_links (device_id)",
             }) {
            db_.execute(index);
        }
    }

    // The last step: after it the tables are today's.
    void toVersion9() { rebuild("projects", frozen::kProjectsV9); }

    // The body is the column list without its outer parentheses. There is no IF NOT EXISTS: a
    // table of that name already in the file makes the step fail, rather than being taken for the
    // right one.
    void createTable(const std::string& name, std::string_view body) {
        db_.execute("CREATE TABLE " + quotedName(name) + " (" + std::string(body) + ")");
    }

    std::set<std::string> columnsOf(const std::string& table) {
        std::set<std::string> names;
        for (const ResultRow& row : db_.select("SELECT name FROM pragma_table_info(?)", params(table))) {
            names.insert(row.text("name").value_or(""));
        }
        return names;
    }

    // Replaces the table by one of the given definition, copying every row: a column the old table lacks
    // takes its default, a column with an expression is computed from the old row.
    void rebuild(const std::string& name, std::string_view body,
                 const std::map<std::string, std::string>& expressions = {}) {
        const std::string copy = "tmp_for_copy_" + name;
        std::vector<std::string> dependents;
        // The statements are collected now because DROP TABLE deletes the table's indexes and
        // triggers from the schema. Indexes that SQLite makes itself for PRIMARY KEY have no sql
        // text; they are left out, since the new table brings its own.
        for (const ResultRow& row : db_.select(
                 "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger', 'view') "
                 "AND sql IS NOT NULL",
                 params(name))) {
            dependents.push_back(row.text("sql").value_or(""));
        }
        // A copy left behind by a build that did not run its upgrade atomically must not receive our rows.
        db_.execute("DROP TABLE IF EXISTS " + quotedName(copy));
        createTable(copy, body);

        // The new table decides the column list. A column found only in the old table is not in
        // it, so its values end with the old table.
        const std::set<std::string> old = columnsOf(name);
        std::string targets;
        std::string sources;
        for (const ResultRow& column :
             db_.select("SELECT name FROM pragma_table_info(?) ORDER BY cid", params(copy))) {
            const std::string columnName = column.text("name").value_or("");
            const auto expression = expressions.find(columnName);
            // Leaving the column out of the INSERT is what gives it its default: in the rebuild of
            // projects for version 9, parent_id is absent from the old table and becomes NULL in
            // each row.
            if (expression == expressions.end() && !old.contains(columnName)) continue;
            if (!targets.empty()) {
                targets += ", ";
                sources += ", ";
            }
            // Both lists grow in step, so position n of the targets matches position n of the
            // sources. For the outbox they read "id", ..., "status" on one side and "id", ...,
            // CASE status WHEN ... END on the other.
            targets += quotedName(columnName);
            sources += expression != expressions.end() ? expression->second : quotedName(columnName);
        }
        const std::string copyRows = "INSERT INTO " + quotedName(copy) + " (" + targets + ") SELECT " +
                                     sources + " FROM " + quotedName(name);
        // A failed INSERT undoes its own rows, so the copy is empty again when reportRefusedRow
        // starts. That call normally ends in a more telling exception; if it finds no row to
        // blame, the original one goes on.
        try {
            db_.execute(copyRows);
        } catch (const DatabaseError&) {
            reportRefusedRow(name, copy, copyRows);
            throw;
        }
        // With foreign keys on, SQLite would first delete the rows of the table, and the cascade
        // would empty tables that refer to it, such as project_device_links when projects is
        // rebuilt.
        db_.execute("DROP TABLE " + quotedName(name));
        // The old table is dropped and the copy takes over its name, so the REFERENCES clauses of
        // other tables, which name the table by text, fit again. Renaming the old table away first
        // could make SQLite rewrite those clauses to follow it.
        db_.execute("ALTER TABLE " + quotedName(copy) + " RENAME TO " + quotedName(name));
        // Runs after the rename because the stored statements name the table by its final name.
        // They must be valid for the new definition: an index on a column that the new table lacks
        // would fail here and undo the upgrade.
        for (const std::string& statement : dependents) db_.execute(statement);
    }

    // The bulk copy stopped at some row; copy row by row to name the first one the new table refuses.
    void reportRefusedRow(const std::string& name, const std::string& copy, const std::string& copyRows) {
        // Rows accepted on the way stay in the copy, so a row that only clashes with an earlier
        // one, such as a duplicate id, is found as well. They vanish when the exception rolls the
        // transaction back.
        for (const ResultRow& row :
             db_.select("SELECT rowid AS r, id FROM " + quotedName(name) + " ORDER BY rowid")) {
            try {
                // The condition can simply be appended because copyRows ends with the table name;
                // it would no longer work if that statement got a WHERE of its own.
                db_.execute(copyRows + " WHERE rowid = ?", params(row.integer("r").value_or(0)));
            } catch (const DatabaseError&) {
                // SQLite's own text of the broken rule stays as the technical detail after the Russian
                // sentence.
                std::string reason = sqlite().errmsg(db_.connection().rawHandle());
                // SQLite names the temporary table, as in tmp_for_copy_devices.display_name, and
                // the user should see devices.display_name. The loop ends because the real name is
                // shorter than the copy's and so cannot contain it.
                for (size_t at = reason.find(copy); at != std::string::npos; at = reason.find(copy, at)) {
                    reason.replace(at, copy.size(), name);
                }
                throw DatabaseError("запись «" + row.text("id").value_or("") + "» таблицы " + name +
                                        " не соответствует правилам текущей версии (" + reason + ")",
                                    DatabaseFault::constraint);
            }
        }
    }

    // The normalised form is computed by normalizeName, not by SQL, so each row is read, converted
    // and written back by its id. A NULL name is treated as empty text.
    void fillNormalizedNames() {
        const auto rows = db_.select("SELECT id, display_name FROM devices");
        db_.transaction([&] {
            for (const ResultRow& row : rows) {
                db_.execute("UPDATE devices SET display_name_normalized = ? WHERE id = ?",
                            params(normalizeName(row.text("display_name").value_or("")), row["id"]));
            }
        });
    }

    void fillEntityIds() {
        for (const ResultRow& row : db_.select("SELECT id, payload FROM sync_outbox")) {
            const auto payload = parseJson(row.text("payload").value_or(""));
            // A payload that cannot be parsed keeps the value the rebuild left, which is '[]' when
            // the old table had no such column.
            if (!payload) continue;
            db_.execute("UPDATE sync_outbox SET entity_ids = ? WHERE id = ?",
                        params(dumpJson(Json(entityIdsOf(*payload))), row["id"]));
        }
    }

    // Partial date edits carry all four date values, the added ones unchanged, as the device had them then.
    void completeLegacyDates() {
        // The order matters: index i means the same value here, in the arrays of standing and in
        // the row that seeds them.
        static const std::array<const char*, 4> keys = {"manufactured_year", "manufactured_month",
                                                        "manufactured_day", "manufactured_date_is_estimated"};
        // Per device: the four values as they stood right after the edit being looked at.
        std::map<std::string, std::array<Json, 4>> standing;
        // Newest first, since only the present state of a device is stored and earlier states are
        // found by undoing its edits one at a time. rowid settles edits with the same created_at.
        for (const ResultRow& row : db_.select("SELECT id, payload, status FROM sync_outbox WHERE kind = ? "
                                               "ORDER BY created_at DESC, rowid DESC",
                                               params(codeOf(OutboxKind::updateDevice)))) {
            auto payload = parseJson(row.text("payload").value_or(""));
            if (!payload || !payload->is_object()) continue;
            const auto changesAt = payload->find("changes");
            const auto deviceAt = payload->find("device_id");
            if (changesAt == payload->end() || !changesAt->is_object()) continue;
            if (deviceAt == payload->end() || !deviceAt->is_string()) continue;
            const std::string deviceId = deviceAt->get<std::string>();
            Json& changes = *changesAt;

            // The newest edit of a device starts from the values in devices. The test has to come
            // before standing[deviceId], which would insert an entry of nulls. Edits of a device
            // that is no longer stored are left as they are.
            if (!standing.contains(deviceId)) {
                const auto device = db_.selectFirst(
                    "SELECT manufactured_year, manufactured_month, manufactured_day, "
                    "manufactured_date_is_estimated "
                    "FROM devices WHERE id = ?",
                    params(deviceId));
                if (!device) continue;
                // The flag is stored as 0 or 1 but goes into the payload as a JSON boolean, while
                // the other three values keep their stored type or null.
                standing[deviceId] = {
                    sqlToJson((*device)["manufactured_year"]), sqlToJson((*device)["manufactured_month"]),
                    sqlToJson((*device)["manufactured_day"]),
                    Json(device->integer("manufactured_date_is_estimated").value_or(0) != 0)};
            }
            auto& values = standing[deviceId];

            // With 0 keys present the edit does not touch the date, and with 4 it is already
            // complete; only 1 to 3 call for filling. Confirmed rows are not rewritten, though
            // they still take part in the walk back below.
            size_t present = 0;
            for (const char* key : keys) present += changes.contains(key) ? 1 : 0;
            if (present > 0 && present < keys.size() &&
                outboxStatusOf(row.text("status").value_or("")) != OutboxStatus::confirmed) {
                for (size_t i = 0; i < keys.size(); ++i) {
                    if (changes.contains(keys[i])) continue;
                    // The edit did not change this value, so what stood after it also stood before
                    // it: old and new are the same.
                    Json unchanged = Json::object();
                    unchanged["old"] = values[i];
                    unchanged["new"] = values[i];
                    changes[keys[i]] = std::move(unchanged);
                }
                db_.execute("UPDATE sync_outbox SET payload = ? WHERE id = ?",
                            params(dumpJson(*payload), row["id"]));
            }
            // Steps back to the state before this edit, for confirmed ones too. Say the device now
            // has year 2015 and month 3, the newest edit set the month from 2 to 3 and an older
            // one the year from 2010 to 2015. The newest gets year 2015 as both old and new, then
            // the month here becomes 2; the older edit is therefore filled with month 2, not 3. An
            // entry without "old" counts as null before the edit.
            for (size_t i = 0; i < keys.size(); ++i) {
                const auto entry = changes.find(keys[i]);
                if (entry == changes.end() || !entry->is_object()) continue;
                const auto old = entry->find("old");
                values[i] = old != entry->end() ? *old : Json(nullptr);
            }
        }
    }

    // Unconfirmed attachment operations that name no target get the target and file details of their link.
    void completeLegacyAttachments() {
        static const std::array<const char*, 4> targets = {"device_id", "event_id", "device_type_id",
                                                           "location_id"};
        for (const ResultRow& row :
             db_.select("SELECT id, payload FROM sync_outbox WHERE kind = ? AND status != ?",
                        params(codeOf(OutboxKind::attachment), codeOf(OutboxStatus::confirmed)))) {
            auto parsed = parseJson(row.text("payload").value_or(""));
            if (!parsed || !parsed->is_object()) continue;
            Json& payload = *parsed;
            // One target given as a string is enough to leave the operation alone; a key that is
            // present but null does not count.
            bool named = false;
            for (const char* key : targets)
                named = named || (payload.contains(key) && payload[key].is_string());
            if (named) continue;
            if (!payload.contains("link_id") || !payload["link_id"].is_string()) continue;
            // The link row is the only source for the target, so an operation whose link is not
            // stored stays unchanged.
            const auto link = db_.selectFirst(
                "SELECT device_type_id, device_id, event_id, location_id, caption FROM attachment_links "
                "WHERE id = ?",
                params(payload["link_id"].get<std::string>()));
            if (!link) continue;
            // The table allows a link exactly one target, so this writes one key. Skipping the
            // NULL columns keeps the other three from being added as nulls.
            for (const char* key : targets) {
                if (!link->isNull(key)) payload[key] = sqlToJson((*link)[key]);
            }
            if (!link->isNull("caption")) payload["caption"] = sqlToJson((*link)["caption"]);
            if (payload.contains("blob_id") && payload["blob_id"].is_string()) {
                const auto blob =
                    db_.selectFirst("SELECT original_filename, mime_type FROM file_blobs WHERE id = ?",
                                    params(payload["blob_id"].get<std::string>()));
                if (blob) {
                    // File details already in the payload win over those of the blob; only an
                    // absent or null value is filled. The stored value may itself be NULL and then
                    // arrives as JSON null.
                    if (!payload.contains("file_name") || payload["file_name"].is_null()) {
                        payload["file_name"] = sqlToJson((*blob)["original_filename"]);
                    }
                    if (!payload.contains("mime_type") || payload["mime_type"].is_null()) {
                        payload["mime_type"] = sqlToJson((*blob)["mime_type"]);
                    }
                }
            }
            // entity_ids is computed again because the payload now names a target it did not name
            // when fillEntityIds ran. Both columns change in one statement and so stay in
            // agreement.
            db_.execute("UPDATE sync_outbox SET payload = ?, entity_ids = ? WHERE id = ?",
                        params(dumpJson(payload), dumpJson(Json(entityIdsOf(payload))), row["id"]));
        }
    }

    AppDatabase& db_;
    int from_;
};

// A refusal before the upgrade began (no copy could be kept, a newer build got there first): its message
// passes unchanged.
class NotStarted : public DatabaseError {
  public:
    using DatabaseError::DatabaseError;
};

// Shared by the failures of backUp. It throws NotStarted, so upgradeDatabase passes this message
// on instead of wrapping it in its own; the detail carries the library's text beside the Russian
// sentence.
[[noreturn]] void failBackup(Database& database, const fs::path& target, const std::string& reason,
                             DatabaseFault fault, int code, std::string detail) {
    throw NotStarted("Не удалось сохранить копию базы данных «" + utf8OfPath(database.file()) + "» в «" +
                         utf8OfPath(target) + "» перед её обновлением: " + reason +
                         ". Файл оставлен без изменений.",
                     fault, code, std::move(detail));
}

// SHA-256 of the database file, read through the connection's own file handle: opening and closing a second
// handle of the file would drop the connection's locks on POSIX systems.
std::string digestOfDatabaseFile(Database& database) {
    // From here on the first failure is kept in code, and each later step runs only while it is
    // SQLITE_OK, so a single throw near the end serves them all.
    sqlite3_file* file = nullptr;
    sqlite3* handle = database.rawHandle();
    int code = sqlite().file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    sqlite3_int64 size = 0;
    // SQLite marks a file object that is not open by leaving pMethods null; calling through it
    // would crash.
    if (code == SQLITE_OK && (!file || !file->pMethods)) code = SQLITE_CANTOPEN;
    if (code == SQLITE_OK) code = file->pMethods->xFileSize(file, &size);
    std::optional<Sha256> hash;
    // A hash that cannot be set up is turned into a result code as well, unless an earlier failure
    // is already recorded. After this block SQLITE_OK implies that hash holds a value, which the
    // loop and the return rely on.
    try {
        hash.emplace();
    } catch (const NorvaneError&) {
        if (code == SQLITE_OK) code = SQLITE_NOMEM;
    }
    std::vector<unsigned char> buffer(1 << 20);
    for (sqlite3_int64 offset = 0; code == SQLITE_OK && offset < size;) {
        // The remainder is compared in 64 bits before the cast to int, so files above 2 GiB do not
        // overflow it. A file of 2,500,000 bytes is read as 1,048,576, 1,048,576 and 402,848
        // bytes. Asking for no more than is left matters because SQLite reports a short read as an
        // error.
        const int chunk = int(std::min<sqlite3_int64>(sqlite3_int64(buffer.size()), size - offset));
        code = file->pMethods->xRead(file, buffer.data(), chunk, offset);
        if (code == SQLITE_OK) hash->update(buffer.data(), size_t(chunk));
        offset += chunk;
    }
    if (code != SQLITE_OK) {
        throw NotStarted("Не удалось прочитать базу данных «" + utf8OfPath(database.file()) +
                             "» перед её обновлением: " + sqliteReason(code) +
                             ". Файл оставлен без изменений.",
                         sqliteFault(code), code, sqlite().errstr(code));
    }
    return hash->hexDigest();
}

// The record beside a copy: the digest of the database file it was made from and the copy's size.
fs::path recordPathOf(const fs::path& copy) {
    // += extends the file name itself, giving for example "a.db.v5.bak.record". The name no longer
    // ends in ".bak", so reusableCopy does not take a record for a copy.
    fs::path record = copy;
    record += ".record";
    return record;
}

// Written by backUp and compared as a whole by reusableCopy. Changing the wording makes existing
// records stop matching, which leads to a fresh copy.
std::string recordText(const std::string& sourceDigest, std::uintmax_t copySize) {
    return "source-sha256 " + sourceDigest + "\ncopy-size " + std::to_string(copySize) + "\n";
}

// A copy of the version that an earlier attempt made of the file as it is now, still whole beside it.
std::optional<fs::path> reusableCopy(const fs::path& file, int version, const std::string& sourceDigest) {
    // The final dot keeps versions apart: "a.db.v1." does not match "a.db.v10.bak". Both name
    // forms of backupPathFor begin with this prefix.
    const std::string prefix = utf8OfPath(file.filename()) + ".v" + std::to_string(version) + ".";
    std::error_code error;
    // A directory that cannot be read ends the loop without an exception; the caller then makes a
    // new copy, so the cost is disk space and time.
    for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = utf8OfPath(it->path().filename());
        if (!name.starts_with(prefix) || !name.ends_with(".bak")) continue;
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(it->path(), sizeError);
        if (sizeError) continue;
        std::ifstream in(recordPathOf(it->path()), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // A missing or unreadable record leaves the stream failed, and such a copy is passed over.
        // The digest ties the copy to the present content of the database, and the size, taken
        // from the copy now, rules out one that was cut short.
        if (in && content.str() == recordText(sourceDigest, size)) return it->path();
    }
    return std::nullopt;
}

// "<file>.v<version>.bak", or "<file>.v<version>.<n>.bak" with the first free n from 1 on.
fs::path backupPathFor(const fs::path& file, int version) {
    // For "a.db" of version 5 the names tried are "a.db.v5.bak", "a.db.v5.1.bak", "a.db.v5.2.bak"
    // and so on, so an existing copy is not overwritten.
    const std::string stem = utf8OfPath(file.filename()) + ".v" + std::to_string(version);
    fs::path candidate = file.parent_path() / pathOfUtf8(stem + ".bak");
    for (int counter = 1;; ++counter) {
        std::error_code error;
        // symlink_status looks at the link itself. With a check that follows links, a link to a
        // missing file would look like a free name and the copy would be written to wherever it
        // points.
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
        candidate = file.parent_path() / pathOfUtf8(stem + "." + std::to_string(counter) + ".bak");
    }
}

// A page-by-page copy through SQLite, so that a journal or write-ahead log of the file is taken into account,
// then its record. The copy reads through a second, read-only connection: the upgrade's own connection holds
// the write lock already, and SQLite copies from no connection that has a write transaction open.
void backUp(Database& database, const fs::path& target, const std::string& sourceDigest) {
    sqlite3* source = nullptr;
    sqlite3* copy = nullptr;
    // This connection sees the last committed state. The upgrade has changed nothing yet at this
    // point, and its write lock keeps other processes from committing between the digest and the
    // copy.
    int code = sqlite().open_v2(utf8OfPath(database.file()).c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite().open_v2(utf8OfPath(target).c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr);
    }
    if (code == SQLITE_OK) {
        sqlite().extended_result_codes(copy, 1);
        // backup_init returns null on failure and leaves the error in the destination connection,
        // which is why the code is read from copy. A step of -1 copies all pages in one call and
        // reports success as SQLITE_DONE, not SQLITE_OK. The code is taken again after
        // backup_finish, so that an error raised while finishing is not lost.
        if (sqlite3_backup* backup = sqlite().backup_init(copy, "main", source, "main")) {
            const int step = sqlite().backup_step(backup, -1);
            sqlite().backup_finish(backup);
            code = step == SQLITE_DONE ? sqlite().extended_errcode(copy) : step;
        } else {
            code = sqlite().extended_errcode(copy);
        }
    }
    // Copied into a string before the connections close, because the text belongs to them. SQLite
    // hands out a connection even when opening fails, unless memory ran out, so the last one that
    // exists holds the reason.
    const std::string message = copy     ? sqlite().errmsg(copy)
                                : source ? sqlite().errmsg(source)
                                         : sqlite().errstr(code);
    sqlite().close_v2(copy);
    sqlite().close_v2(source);
    std::error_code ignored;
    if (code != SQLITE_OK) {
        // A partly written copy must not stay behind and look like a usable one.
        fs::remove(target, ignored);
        failBackup(database, target, sqliteReason(code), sqliteFault(code), code, message);
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(target, error);
    // A record left without its copy belongs to nothing and is replaced, never written through.
    fs::remove(recordPathOf(target), ignored);
    // The record is written last, so a copy whose making was interrupted has none and reusableCopy
    // ignores it. Binary mode keeps the line ends as recordText has them, which the exact
    // comparison needs.
    if (!error) {
        std::ofstream out(recordPathOf(target), std::ios::binary | std::ios::trunc);
        out << recordText(sourceDigest, size);
        out.close();
        // Tested after close, so that failures to open, to write and to flush all show up here.
        if (!out) error = std::make_error_code(std::errc::io_error);
    }
    if (error) {
        // Copy and record go together: without its record the copy could not be matched to the
        // database again.
        fs::remove(target, ignored);
        fs::remove(recordPathOf(target), ignored);
        failBackup(database, target, russianReason(error), databaseFaultOf(error), 0, error.message());
    }
}

// The upgrade's wait for the write lock, back to the usual one when it ends in any way.
class LongerBusyWait {
  public:
    // usualMilliseconds has to be read before this object is made, since the constructor replaces
    // the value on the connection.
    LongerBusyWait(sqlite3* handle, int usualMilliseconds) : handle_(handle), usual_(usualMilliseconds) {
        sqlite().busy_timeout(handle_, kUpgradeWaitMilliseconds);
    }
    ~LongerBusyWait() { sqlite().busy_timeout(handle_, usual_); }
    // Not copyable, because the end of a copy would put the usual wait back while the original is
    // still needed.
    LongerBusyWait(const LongerBusyWait&) = delete;
    LongerBusyWait& operator=(const LongerBusyWait&) = delete;

  private:
    sqlite3* handle_;
    int usual_;
};

// SQLite keeps user_version in the file header and reports 0 for a file where it was never set;
// for 0, as for 1, Upgrade::run takes all the steps.
int storedVersionOf(AppDatabase& database) {
    const auto row = database.selectFirst("PRAGMA user_version");
    return row ? int(row->integer("user_version").value_or(0)) : 0;
}

}  // namespace

void upgradeDatabase(AppDatabase& database, int storedVersion) {
    Database& connection = database.connection();
    // Foreign keys stay off for the whole upgrade: dropping a rebuilt table must not cascade. The pragma
    // has no effect inside a transaction, so it is set before the transaction begins.
    connection.execute("PRAGMA foreign_keys = OFF");
    // Another process may be upgrading the same file; its upgrade takes as long as the register is large.
    const auto timeout = connection.selectFirst("PRAGMA busy_timeout");
    const LongerBusyWait wait(connection.rawHandle(),
                              timeout ? int(timeout->integer("timeout").value_or(5000)) : 5000);
    // Starts with the caller's number so that the message still names a version when the
    // transaction fails before the new reading.
    int from = storedVersion;
    try {
        // One transaction, the new version number included: the file is either upgraded and labelled as
        // such, or left exactly as it was, so every later opening starts from the same state.
        database.transaction([&] {
            // Read again under the write lock: another process may have upgraded the file meanwhile.
            from = storedVersionOf(database);
            // Another process has finished the same upgrade while this one waited for the lock;
            // the transaction ends with nothing changed and no copy made.
            if (from == AppDatabase::schemaVersion) return;
            if (from > AppDatabase::schemaVersion) {
                throw NotStarted("База данных «" + utf8OfPath(connection.file()) +
                                 "» обновлена более новой версией программы (версия схемы " +
                                 std::to_string(from) +
                                 "). Обновите программу; файл оставлен без изменений.");
            }
            std::error_code error;
            // No copy is made when the connection's path is not a regular file; the steps then run
            // without one.
            if (fs::is_regular_file(connection.file(), error)) {
                const std::string digest = digestOfDatabaseFile(connection);
                // The digest lets repeated attempts on an unchanged file share one copy, so an
                // upgrade that fails at each start does not fill the disk with copies.
                if (!reusableCopy(connection.file(), from, digest)) {
                    backUp(connection, backupPathFor(connection.file(), from), digest);
                }
            }
            Upgrade(database, from).run();
            database.execute("PRAGMA user_version = " + std::to_string(AppDatabase::schemaVersion));
        });
    } catch (const NotStarted&) {
        // This handler has to stand before the general one, which would otherwise catch NotStarted
        // too and wrap its complete message in a second one.
        throw;
    } catch (const std::exception& failure) {
        // The program's own errors carry a message fit for the user, such as the refused row named
        // by reportRefusedRow, and it is built into the sentence. Any other exception gets a
        // general phrase there and keeps its what() text as the detail. Fault and result code
        // survive only from a DatabaseError.
        const auto* known = dynamic_cast<const NorvaneError*>(&failure);
        const auto* fromDatabase = dynamic_cast<const DatabaseError*>(&failure);
        throw DatabaseError("Не удалось обновить базу данных «" + utf8OfPath(connection.file()) +
                                "» со схемы версии " + std::to_string(from) + ": " +
                                (known ? known->message() : std::string("непредвиденная ошибка программы")) +
                                ". Файл оставлен без изменений.",
                            fromDatabase ? fromDatabase->fault() : DatabaseFault::other,
                            fromDatabase ? fromDatabase->resultCode() : 0,
                            fromDatabase ? fromDatabase->detail() : std::string(failure.what()));
    }
}

}  // namespace norvane
