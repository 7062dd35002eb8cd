/*
 * Defines the tableOf specialization that schema.h declares for each record, and the copy function
 * of the device change record. Each NORVANE_TABLE_SPEC entry becomes a function holding one static
 * TableSpec, built on the first call and returned by reference from then on. It joins the SQL
 * name, the record and change record names as text, the columns from Row::columnSpecs, the key
 * columns and the table-level constraints. A record declared in schema.h without an entry here
 * fails to link wherever its tableOf is used.
 */
#include "data/schema.h"

namespace norvane {

// The table specs are laid out by hand.
// clang-format off
#define NORVANE_TABLE_SPEC(Row, Companion, sqlName, COLUMNS, KEY, CONSTRAINTS)                         \
    template <>                                                                                        \
    const TableSpec& tableOf<Row>() {                                                                  \
        static const char* const key[] = KEY;                                                          \
        static const std::vector<const char*> constraints = CONSTRAINTS;                               \
        static const TableSpec table{sqlName, #Row, #Companion, Row::columnSpecs, key, constraints};   \
        return table;                                                                                  \
    }

// Carries a braced list through a macro argument. The preprocessor splits arguments at commas
// inside braces but not inside parentheses, so the two-column key of held_changes has to be
// written as NORVANE_LIST("kind", "entity_id"). With no arguments it gives {}, an empty constraint
// list; a key needs at least one column, because it initializes a plain array.
#define NORVANE_LIST(...) {__VA_ARGS__}

// The constraints are SQL text, so a mistake in one shows up only when SQLite reads it. SQLite
// counts a comparison as 0 or 1, which several rules use. An attachment link adds up four IS NOT
// NULL tests and needs exactly 1: a link with both a device and an event gives 2 and is refused. A
// date and its precision must agree: no date goes with 'unknown', and a date with anything else.
// Ranges are strict, so an end equal to its start is refused. The day limit follows the Gregorian
// leap rule: February has 29 days in 2000 but 28 in 1900.
NORVANE_TABLE_SPEC(DeviceType, DeviceTypesCompanion, "device_types", NORVANE_DEVICE_TYPES_COLUMNS,
                   NORVANE_LIST("id"), NORVANE_LIST())
NORVANE_TABLE_SPEC(Location, LocationsCompanion, "locations", NORVANE_LOCATIONS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST())
NORVANE_TABLE_SPEC(
    Device, DevicesCompanion, "devices", NORVANE_DEVICES_COLUMNS, NORVANE_LIST("id"),
    NORVANE_LIST(
        "CHECK (length(trim(display_name)) > 0)", "CHECK (version >= 1)",
        "CHECK (technical_status IN ('unknown', 'serviceable', 'limited', 'faulty', 'under_repair'))",
        "CHECK (manufactured_year IS NULL OR manufactured_year BETWEEN 1900 AND 2200)",
        "CHECK (manufactured_month IS NULL OR manufactured_month BETWEEN 1 AND 12)",
        "CHECK (manufactured_day IS NULL OR manufactured_day BETWEEN 1 AND 31)",
        "CHECK ((manufactured_month IS NULL OR manufactured_year IS NOT NULL) AND (manufactured_day IS NULL OR "
        "manufactured_month IS NOT NULL))",
        "CHECK (manufactured_day IS NULL OR manufactured_day <= CASE manufactured_month WHEN 2 THEN CASE WHEN "
        "(manufactured_year % 4 = 0 AND (manufactured_year % 100 <> 0 OR manufactured_year % 400 = 0)) THEN 29 "
        "ELSE 28 END WHEN 4 THEN 30 WHEN 6 THEN 30 WHEN 9 THEN 30 WHEN 11 THEN 30 ELSE 31 END)",
        "CHECK (NOT manufactured_date_is_estimated OR manufactured_year IS NOT NULL)"))
NORVANE_TABLE_SPEC(DeviceIdentifier, DeviceIdentifiersCompanion, "device_identifiers",
                   NORVANE_DEVICE_IDENTIFIERS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK (length(trim(code_original)) > 0)",
                                "CHECK (valid_to IS NULL OR valid_from IS NULL OR valid_to > valid_from)",
                                "CHECK (NOT (is_superseded AND valid_to IS NOT NULL))"))
NORVANE_TABLE_SPEC(AssemblyMembership, AssemblyMembershipsCompanion, "assembly_memberships",
                   NORVANE_ASSEMBLY_MEMBERSHIPS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK (parent_device_id <> child_device_id)",
                                "CHECK (removed_at IS NULL OR installed_at IS NULL OR removed_at > installed_at)",
                                "CHECK ((installed_at IS NULL) = (installed_date_precision = 'unknown'))",
                                "CHECK ((removed_at IS NULL) = (removed_date_precision = 'unknown'))",
                                "CHECK (slot_label IS NULL OR length(trim(slot_label)) > 0)",
                                "CHECK (NOT (is_removed AND removed_at IS NOT NULL))"))
NORVANE_TABLE_SPEC(DeviceEvent, DeviceEventsCompanion, "device_events", NORVANE_DEVICE_EVENTS_COLUMNS,
                   NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK ((occurred_at IS NULL) = (occurred_date_precision = 'unknown'))",
                                "CHECK (NOT occurred_date_is_estimated OR occurred_date_precision <> 'unknown')",
                                "CHECK (correction_of_event_id IS NULL OR correction_of_event_id <> id)"))
NORVANE_TABLE_SPEC(Draft, DraftsCompanion, "drafts", NORVANE_DRAFTS_COLUMNS, NORVANE_LIST("id"), NORVANE_LIST())
NORVANE_TABLE_SPEC(SyncOutboxData, SyncOutboxCompanion, "sync_outbox", NORVANE_SYNC_OUTBOX_COLUMNS,
                   NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK (status IN ('pending', 'sending', 'confirmed', 'conflict', "
                                "'failed_retryable', 'failed_permanent'))"))
NORVANE_TABLE_SPEC(HeldChange, HeldChangesCompanion, "held_changes", NORVANE_HELD_CHANGES_COLUMNS,
                   NORVANE_LIST("kind", "entity_id"), NORVANE_LIST())
NORVANE_TABLE_SPEC(FileBlob, FileBlobsCompanion, "file_blobs", NORVANE_FILE_BLOBS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST())
NORVANE_TABLE_SPEC(AttachmentLink, AttachmentLinksCompanion, "attachment_links",
                   NORVANE_ATTACHMENT_LINKS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK ((device_type_id IS NOT NULL) + (device_id IS NOT NULL) + (event_id IS NOT "
                                "NULL) + (location_id IS NOT NULL) = 1)"))
NORVANE_TABLE_SPEC(Project, ProjectsCompanion, "projects", NORVANE_PROJECTS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK (length(trim(name)) > 0)", "CHECK (code IS NULL OR length(trim(code)) > 0)",
                                "CHECK (parent_id IS NULL OR parent_id <> id)"))
NORVANE_TABLE_SPEC(ProjectDeviceLink, ProjectDeviceLinksCompanion, "project_device_links",
                   NORVANE_PROJECT_DEVICE_LINKS_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST("CHECK (linked_to IS NULL OR linked_from IS NULL OR linked_to > linked_from)"))
NORVANE_TABLE_SPEC(FileSaveJournalData, FileSaveJournalCompanion, "file_save_journal",
                   NORVANE_FILE_SAVE_JOURNAL_COLUMNS, NORVANE_LIST("id"), NORVANE_LIST())
NORVANE_TABLE_SPEC(AuditLogData, AuditLogCompanion, "audit_log", NORVANE_AUDIT_LOG_COLUMNS, NORVANE_LIST("id"),
                   NORVANE_LIST())
NORVANE_TABLE_SPEC(IntegrityIssue, NoChangeRecord, "integrity_issues", NORVANE_INTEGRITY_ISSUES_COLUMNS,
                   NORVANE_LIST("id"), NORVANE_LIST())
NORVANE_TABLE_SPEC(AppSetting, AppSettingsCompanion, "app_settings", NORVANE_APP_SETTINGS_COLUMNS,
                   NORVANE_LIST("key"), NORVANE_LIST())

// clang-format on

#define NORVANE_REPLACE(field) \
    if (r.field) c.field = *r.field;

DevicesCompanion DevicesCompanion::copyWith(const Replacements& r) const {
    // Starting from a full copy means that a slot without a replacement keeps its state, whether
    // absent, null or set.
    DevicesCompanion c = *this;
    // The copy does not carry a rowid over. As the defaulted comparison includes rowid, a record
    // that had one differs from its copy even when nothing is replaced.
    c.rowid = Value<std::int64_t>::absent();
    // Expands to one test per card field. A replacement has two layers: an empty optional keeps
    // the slot, while a filled one overwrites it with whatever Value it holds, so it can also set
    // a slot to null or make it absent. The normalized name is not derived from displayName here;
    // a caller that replaces only displayName keeps the old normalized text, so the two have to be
    // passed together.
    NORVANE_DEVICE_CARD_FIELDS(NORVANE_REPLACE)
    if (r.displayNameNormalized) c.displayNameNormalized = *r.displayNameNormalized;
    return c;
}

#undef NORVANE_REPLACE

}  // namespace norvane
