/*
 * Expands column lists into plain row structs, compile-time column descriptions and field
 * visitors. NORVANE_ROW_RECORD runs the same list through several small macros, so the members,
 * columnSpecs and the order of visitFields stay in step by construction. A change to a list
 * therefore changes all of these together. The card-field list then picks a subset of Device by
 * C++ member name and finds the matching column descriptions through columnIndexOfField. Device
 * has to be declared before the card functions, which use its members and columnSpecs.
 */
#pragma once

// The records of the 17 tables of the local database as plain values. Each column list below is the only
// place a table's columns are written down: X(sql_name, field, kind, nullable, default SQL, column
// constraint). The tables themselves, their change records and their SQL are the storage floor's
// (data/schema.h).

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/instant.h"
#include "records/columns.h"

namespace norvane {

// The column lists and record macros are laid out by hand.
// clang-format off
#define NORVANE_DEVICE_TYPES_COLUMNS(X)               \
    X(id, id, Text, false, nullptr, nullptr)          \
    X(name, name, Text, false, nullptr, nullptr)      \
    X(design_number, designNumber, Text, true, nullptr, nullptr) \
    X(revision, revision, Text, true, nullptr, nullptr)

// A nullable Text column becomes std::optional<std::string>, so a location without a parent holds
// an empty optional, not "". The parent column has no REFERENCES clause, so this list does not tie
// it to an existing location.
#define NORVANE_LOCATIONS_COLUMNS(X)             \
    X(id, id, Text, false, nullptr, nullptr)     \
    X(name, name, Text, false, nullptr, nullptr) \
    X(parent_location_id, parentLocationId, Text, true, nullptr, nullptr)

// Defaults are SQL source text: 'unknown' carries its own inner quotes, while 0 and 1 are bare
// numbers. They do not reach the C++ record: a fresh Device has an empty technicalStatus and
// version 0, not 1. Without a default and not nullable, id, display_name and
// display_name_normalized are required on insert. Year, month and day are separate optionals, so a
// year can be held without a month or day.
#define NORVANE_DEVICES_COLUMNS(X)                                                            \
    X(id, id, Text, false, nullptr, nullptr)                                                  \
    X(device_type_id, deviceTypeId, Text, true, nullptr, nullptr)                             \
    X(display_name, displayName, Text, false, nullptr, nullptr)                               \
    X(display_name_normalized, displayNameNormalized, Text, false, nullptr, nullptr)          \
    X(technical_status, technicalStatus, Text, false, "'unknown'", nullptr)                   \
    X(manufactured_year, manufacturedYear, Integer, true, nullptr, nullptr)                   \
    X(manufactured_month, manufacturedMonth, Integer, true, nullptr, nullptr)                 \
    X(manufactured_day, manufacturedDay, Integer, true, nullptr, nullptr)                     \
    X(manufactured_date_is_estimated, manufacturedDateIsEstimated, Boolean, false, "0", nullptr) \
    X(current_location_id, currentLocationId, Text, true, nullptr, nullptr)                   \
    X(notes, notes, Text, true, nullptr, nullptr)                                             \
    X(individual_restrictions, individualRestrictions, Text, true, nullptr, nullptr)          \
    X(legacy_setup_text, legacySetupText, Text, true, nullptr, nullptr)                       \
    X(legacy_state_text, legacyStateText, Text, true, nullptr, nullptr)                       \
    X(legacy_software_text, legacySoftwareText, Text, true, nullptr, nullptr)                 \
    X(legacy_history_text, legacyHistoryText, Text, true, nullptr, nullptr)                   \
    X(legacy_manufactured_text, legacyManufacturedText, Text, true, nullptr, nullptr)         \
    X(manufacturer_text, manufacturerText, Text, true, nullptr, nullptr)                      \
    X(archived_at, archivedAt, DateTime, true, nullptr, nullptr)                              \
    X(version, version, Integer, false, "1", nullptr)                                         \
    X(server_version, serverVersion, Integer, true, nullptr, nullptr)

// The member is namespace_ because namespace is a C++ keyword; the SQL name stays plain, and
// fieldName() drops the underscore. The device reference has no ON DELETE action, so where foreign
// keys are enforced a device cannot be deleted while identifiers still point to it.
#define NORVANE_DEVICE_IDENTIFIERS_COLUMNS(X)                                \
    X(id, id, Text, false, nullptr, nullptr)                                 \
    X(device_id, deviceId, Text, false, nullptr, "REFERENCES devices (id)")  \
    X(namespace, namespace_, Text, false, "'internal'", nullptr)             \
    X(kind, kind, Text, false, "'code'", nullptr)                            \
    X(code_original, codeOriginal, Text, false, nullptr, nullptr)            \
    X(code_normalized, codeNormalized, Text, false, nullptr, nullptr)        \
    X(is_primary, isPrimary, Boolean, false, "0", nullptr)                   \
    X(is_superseded, isSuperseded, Boolean, false, "0", nullptr)             \
    X(valid_from, validFrom, DateTime, true, nullptr, nullptr)               \
    X(valid_to, validTo, DateTime, true, nullptr, nullptr)

// Both references cascade: where foreign keys are enforced, deleting either the parent or the
// child device deletes the membership row too. is_removed is stored apart from removed_at, so a
// row can be marked removed while its date is empty. The SQL default of is_verified is 1, yet a
// fresh C++ record starts with false, so code that writes the whole record must set it.
#define NORVANE_ASSEMBLY_MEMBERSHIPS_COLUMNS(X)                                                    \
    X(id, id, Text, false, nullptr, nullptr)                                                       \
    X(parent_device_id, parentDeviceId, Text, false, nullptr, "REFERENCES devices (id) ON DELETE CASCADE") \
    X(child_device_id, childDeviceId, Text, false, nullptr, "REFERENCES devices (id) ON DELETE CASCADE")   \
    X(slot_label, slotLabel, Text, true, nullptr, nullptr)                                         \
    X(installed_at, installedAt, DateTime, true, nullptr, nullptr)                                 \
    X(removed_at, removedAt, DateTime, true, nullptr, nullptr)                                     \
    X(installed_date_precision, installedDatePrecision, Text, false, "'unknown'", nullptr)         \
    X(removed_date_precision, removedDatePrecision, Text, false, "'unknown'", nullptr)             \
    X(is_verified, isVerified, Boolean, false, "1", nullptr)                                       \
    X(is_removed, isRemoved, Boolean, false, "0", nullptr)                                         \
    X(source_kind, sourceKind, Text, false, "'manual'", nullptr)                                   \
    X(install_event_id, installEventId, Text, true, nullptr, nullptr)                              \
    X(remove_event_id, removeEventId, Text, true, nullptr, nullptr)

// occurred_at may be empty, but recorded_at is neither nullable nor defaulted, so the writer has
// to supply it. correction_of_event_id is plain text without a REFERENCES clause; the list itself
// does not make the corrected event exist.
#define NORVANE_DEVICE_EVENTS_COLUMNS(X)                                                \
    X(id, id, Text, false, nullptr, nullptr)                                            \
    X(device_id, deviceId, Text, false, nullptr, "REFERENCES devices (id)")             \
    X(event_type, eventType, Text, false, nullptr, nullptr)                             \
    X(title, title, Text, true, nullptr, nullptr)                                       \
    X(description, description, Text, true, nullptr, nullptr)                           \
    X(occurred_at, occurredAt, DateTime, true, nullptr, nullptr)                        \
    X(occurred_date_precision, occurredDatePrecision, Text, false, "'unknown'", nullptr) \
    X(occurred_date_is_estimated, occurredDateIsEstimated, Boolean, false, "0", nullptr) \
    X(recorded_at, recordedAt, DateTime, false, nullptr, nullptr)                       \
    X(status, status, Text, false, "'draft'", nullptr)                                  \
    X(source_kind, sourceKind, Text, false, "'manual'", nullptr)                        \
    X(details_json, detailsJson, Text, true, nullptr, nullptr)                          \
    X(actor_text, actorText, Text, true, nullptr, nullptr)                              \
    X(correction_of_event_id, correctionOfEventId, Text, true, nullptr, nullptr)

// device_id is the one nullable column, so a draft can exist without a device. The remaining
// columns have no default, which makes updated_at required even on the first insert, alongside
// created_at.
#define NORVANE_DRAFTS_COLUMNS(X)                                 \
    X(id, id, Text, false, nullptr, nullptr)                      \
    X(device_id, deviceId, Text, true, nullptr, nullptr)          \
    X(kind, kind, Text, false, nullptr, nullptr)                  \
    X(payload, payload, Text, false, nullptr, nullptr)            \
    X(created_at, createdAt, DateTime, false, nullptr, nullptr)   \
    X(updated_at, updatedAt, DateTime, false, nullptr, nullptr)

// kind and status are stored as text, not as enums; outboxKindOf and outboxStatusOf read them
// back. The default 'pending' has to remain the code of OutboxStatus::pending, because changing
// one alone would make new rows unreadable as a status. A fresh C++ record has an empty status,
// which names no value, and an empty entityIds in place of the SQL default '[]', so both need
// setting before a full write.
#define NORVANE_SYNC_OUTBOX_COLUMNS(X)                              \
    X(id, id, Text, false, nullptr, nullptr)                        \
    X(operation_id, operationId, Text, false, nullptr, nullptr)     \
    X(kind, kind, Text, false, nullptr, nullptr)                    \
    X(payload, payload, Text, false, nullptr, nullptr)              \
    X(created_at, createdAt, DateTime, false, nullptr, nullptr)     \
    X(status, status, Text, false, "'pending'", nullptr)            \
    X(last_error, lastError, Text, true, nullptr, nullptr)          \
    X(entity_ids, entityIds, Text, false, "'[]'", nullptr)          \
    X(attempts, attempts, Integer, false, "0", nullptr)             \
    X(updated_at, updatedAt, DateTime, true, nullptr, nullptr)      \
    X(response, response, Text, true, nullptr, nullptr)

// No column here is nullable or defaulted, so requiredOnInsert() is true for all five. There is no
// id column either; a row is described by its own kind, entity_id and cursor values.
#define NORVANE_HELD_CHANGES_COLUMNS(X)                         \
    X(kind, kind, Text, false, nullptr, nullptr)                \
    X(entity_id, entityId, Text, false, nullptr, nullptr)       \
    X(row, row, Text, false, nullptr, nullptr)                  \
    X(cursor, cursor, Integer, false, nullptr, nullptr)         \
    X(reason, reason, Text, false, nullptr, nullptr)

// The hash and the size are mandatory, while storage_key, verified_at and uploaded_at may be
// empty, so a row can describe a file before those are known. The default status 'metadata_only'
// applies when an insert omits the column; a fresh C++ record holds "" instead.
#define NORVANE_FILE_BLOBS_COLUMNS(X)                                                \
    X(id, id, Text, false, nullptr, nullptr)                                         \
    X(sha256, sha256, Text, false, nullptr, nullptr)                                 \
    X(size_bytes, sizeBytes, Integer, false, nullptr, nullptr)                       \
    X(mime_type, mimeType, Text, true, nullptr, nullptr)                             \
    X(storage_key, storageKey, Text, true, nullptr, nullptr)                         \
    X(original_filename, originalFilename, Text, true, nullptr, nullptr)             \
    X(created_at, createdAt, DateTime, false, nullptr, nullptr)                      \
    X(verified_at, verifiedAt, DateTime, true, nullptr, nullptr)                     \
    X(availability_status, availabilityStatus, Text, false, "'metadata_only'", nullptr) \
    X(uploaded_at, uploadedAt, DateTime, true, nullptr, nullptr)

// The four possible targets (device type, device, event, location) are independent optionals. This
// list neither demands that one is set nor forbids several, and it gives a foreign key to blob_id
// alone.
#define NORVANE_ATTACHMENT_LINKS_COLUMNS(X)                                    \
    X(id, id, Text, false, nullptr, nullptr)                                   \
    X(blob_id, blobId, Text, false, nullptr, "REFERENCES file_blobs (id)")     \
    X(device_type_id, deviceTypeId, Text, true, nullptr, nullptr)              \
    X(device_id, deviceId, Text, true, nullptr, nullptr)                       \
    X(event_id, eventId, Text, true, nullptr, nullptr)                         \
    X(location_id, locationId, Text, true, nullptr, nullptr)                   \
    X(caption, caption, Text, true, nullptr, nullptr)                          \
    X(created_at, createdAt, DateTime, false, nullptr, nullptr)                \
    X(removed_at, removedAt, DateTime, true, nullptr, nullptr)

// In SQLite strftime('%s', ...) returns text, so the cast makes the stored value an integer count
// of seconds since 1970 in UTC: midnight of 2 January 1970 gives 86400. The outer parentheses are
// required, because DEFAULT takes an expression only in parentheses.
#define NORVANE_CURRENT_SECONDS_DEFAULT "(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))"

// The default for created_at works only when an insert leaves the column out. A statement that
// writes a value for it, even that of a fresh Project, bypasses the default. code and
// code_normalized are nullable separately, so code that sets or clears one has to treat the other
// the same way.
#define NORVANE_PROJECTS_COLUMNS(X)                                                       \
    X(id, id, Text, false, nullptr, nullptr)                                              \
    X(name, name, Text, false, nullptr, nullptr)                                          \
    X(name_normalized, nameNormalized, Text, false, nullptr, nullptr)                     \
    X(code, code, Text, true, nullptr, nullptr)                                           \
    X(code_normalized, codeNormalized, Text, true, nullptr, nullptr)                      \
    X(description, description, Text, true, nullptr, nullptr)                             \
    X(archived_at, archivedAt, DateTime, true, nullptr, nullptr)                          \
    X(created_at, createdAt, DateTime, false, NORVANE_CURRENT_SECONDS_DEFAULT, nullptr)   \
    X(parent_id, parentId, Text, true, nullptr, nullptr)

// A link disappears with either its project or its device where foreign keys are enforced.
// linked_from and linked_to can be empty independently, and the list puts no check on their order.
#define NORVANE_PROJECT_DEVICE_LINKS_COLUMNS(X)                                                    \
    X(id, id, Text, false, nullptr, nullptr)                                                       \
    X(project_id, projectId, Text, false, nullptr, "REFERENCES projects (id) ON DELETE CASCADE")   \
    X(device_id, deviceId, Text, false, nullptr, "REFERENCES devices (id) ON DELETE CASCADE")      \
    X(linked_from, linkedFrom, DateTime, true, nullptr, nullptr)                                   \
    X(linked_to, linkedTo, DateTime, true, nullptr, nullptr)                                       \
    X(description, description, Text, true, nullptr, nullptr)                                     \
    X(created_at, createdAt, DateTime, false, NORVANE_CURRENT_SECONDS_DEFAULT, nullptr)

// Unlike in file_blobs, sha256 and size_bytes are nullable here, so an entry can be written before
// the hash and size are known. From the start it needs an id, a state, a temp_path and both
// timestamps.
#define NORVANE_FILE_SAVE_JOURNAL_COLUMNS(X)                                 \
    X(id, id, Text, false, nullptr, nullptr)                                 \
    X(state, state, Text, false, nullptr, nullptr)                           \
    X(temp_path, tempPath, Text, false, nullptr, nullptr)                    \
    X(storage_key, storageKey, Text, true, nullptr, nullptr)                 \
    X(sha256, sha256, Text, true, nullptr, nullptr)                          \
    X(size_bytes, sizeBytes, Integer, true, nullptr, nullptr)                \
    X(mime_type, mimeType, Text, true, nullptr, nullptr)                     \
    X(original_filename, originalFilename, Text, true, nullptr, nullptr)     \
    X(device_id, deviceId, Text, true, nullptr, nullptr)                     \
    X(event_id, eventId, Text, true, nullptr, nullptr)                       \
    X(caption, caption, Text, true, nullptr, nullptr)                        \
    X(last_error, lastError, Text, true, nullptr, nullptr)                   \
    X(created_at, createdAt, DateTime, false, nullptr, nullptr)              \
    X(updated_at, updatedAt, DateTime, false, nullptr, nullptr)

// In C++ the old and new values are optional texts, so a missing value stays distinct from an
// empty string. recorded_at has no default and must come from the writer.
#define NORVANE_AUDIT_LOG_COLUMNS(X)                                  \
    X(id, id, Text, false, nullptr, nullptr)                          \
    X(entity_kind, entityKind, Text, false, nullptr, nullptr)         \
    X(entity_id, entityId, Text, false, nullptr, nullptr)             \
    X(operation, operation, Text, false, nullptr, nullptr)            \
    X(changed_fields, changedFields, Text, true, nullptr, nullptr)    \
    X(old_values, oldValues, Text, true, nullptr, nullptr)            \
    X(new_values, newValues, Text, true, nullptr, nullptr)            \
    X(actor_text, actorText, Text, true, nullptr, nullptr)            \
    X(operation_id, operationId, Text, true, nullptr, nullptr)        \
    X(base_version, baseVersion, Integer, true, nullptr, nullptr)     \
    X(recorded_at, recordedAt, DateTime, false, nullptr, nullptr)

// resolved_at is the one nullable column, so an issue can be inserted without it, while
// detected_at and the texts must be given.
#define NORVANE_INTEGRITY_ISSUES_COLUMNS(X)                          \
    X(id, id, Text, false, nullptr, nullptr)                         \
    X(rule, rule, Text, false, nullptr, nullptr)                     \
    X(subject_key, subjectKey, Text, false, nullptr, nullptr)        \
    X(details, details, Text, false, nullptr, nullptr)               \
    X(detected_at, detectedAt, DateTime, false, nullptr, nullptr)    \
    X(resolved_at, resolvedAt, DateTime, true, nullptr, nullptr)

// value is text and not nullable, so a number or flag has to be converted to text, and "no value"
// can be expressed by "" or by having no row, but not by NULL.
#define NORVANE_APP_SETTINGS_COLUMNS(X)          \
    X(key, key, Text, false, nullptr, nullptr)   \
    X(value, value, Text, false, nullptr, nullptr)

// The # operator turns names into strings, so X(device_type_id, deviceTypeId, Text, ...) yields
// "device_type_id", "deviceTypeId" and ColumnKind::Text. The default and constraint are passed
// without #, which lets NORVANE_CURRENT_SECONDS_DEFAULT expand to its SQL text. The trailing comma
// separates entries and is allowed after the last one.
#define NORVANE_COLUMN_SPEC(sql, field, kind, nullable, def, cons) \
    ColumnSpec{#sql, #field, ColumnKind::kind, nullable, def, cons},
// A nullable Integer becomes std::optional<std::int64_t>, a required one std::int64_t. The braces
// start numbers at 0, booleans at false and optionals empty; without them a default-initialised
// record would hold indeterminate numbers and booleans. The SQL default is ignored here.
#define NORVANE_ROW_FIELD(sql, field, kind, nullable, def, cons) FieldOf<ColumnKind::kind, nullable> field{};
// visit is the parameter of visitFields, so the two names must match. Fields are passed as
// lvalues: the non-const overload lets a visitor that takes references fill a record, the const
// one lets it read. The visitor must accept every field type of the record, which usually means a
// generic lambda.
#define NORVANE_VISIT_FIELD(sql, field, ...) visit(field);

// The row record: one field per column in column order, and value equality. Its table, text and column forms
// are the storage floor's (tableOf, rowToString, rowToColumns, rowHash in data/table.h).
#define NORVANE_ROW_RECORD(Row, COLUMNS)                                               \
    struct Row {                                                                       \
        COLUMNS(NORVANE_ROW_FIELD)                                                     \
        static constexpr ColumnSpec columnSpecs[] = {COLUMNS(NORVANE_COLUMN_SPEC)};    \
        template <class V>                                                             \
        void visitFields(V&& visit) {                                                  \
            COLUMNS(NORVANE_VISIT_FIELD)                                               \
        }                                                                              \
        template <class V>                                                             \
        void visitFields(V&& visit) const {                                            \
            COLUMNS(NORVANE_VISIT_FIELD)                                               \
        }                                                                              \
        bool operator==(const Row&) const = default;                                   \
    };

// Records are aggregates, so position matters: Location{"a", "Hall", std::nullopt} fills id, name
// and parentLocationId. Putting a column in the middle of a list shifts such initialisers, the
// columnSpecs indexes and the visiting order.
NORVANE_ROW_RECORD(DeviceType, NORVANE_DEVICE_TYPES_COLUMNS)
NORVANE_ROW_RECORD(Location, NORVANE_LOCATIONS_COLUMNS)
NORVANE_ROW_RECORD(Device, NORVANE_DEVICES_COLUMNS)
// The card fields a person edits, in the card's field order: X(field). Their SQL names and types come from
// the column list; display_name_normalized follows display_name wherever the name is set.
#define NORVANE_DEVICE_CARD_FIELDS(X)                                                           \
    X(displayName) X(deviceTypeId) X(currentLocationId) X(technicalStatus) X(manufacturedYear) \
    X(manufacturedMonth) X(manufacturedDay) X(manufacturedDateIsEstimated) X(notes)             \
    X(individualRestrictions)

// Calls visit(column, &Device::field) for each card field, in the card's field order.
#define NORVANE_VISIT_CARD_FIELD(field)                                                                \
    static_assert(columnIndexOfField(Device::columnSpecs, #field) < std::size(Device::columnSpecs),         \
                  "no devices column " #field);                                                          \
    visit(Device::columnSpecs[columnIndexOfField(Device::columnSpecs, #field)], &Device::field);
template <class V>
void forEachCardField(V&& visit) {
    // Expands to one compile-time check and one call per card field. displayName is found at index
    // 2 of columnSpecs and deviceTypeId at index 1, so calls do not follow column order. An
    // unknown name gives an index equal to the list size, and the assertion stops the build.
    // Member pointer types differ between fields, so visit has to be generic.
    NORVANE_DEVICE_CARD_FIELDS(NORVANE_VISIT_CARD_FIELD)
}
#undef NORVANE_VISIT_CARD_FIELD

// Whether the devices column of this SQL name is a card field.
constexpr bool isCardColumn(std::string_view sqlName) {
#define NORVANE_CARD_TOKEN(field) #field,
    // Built from the same list forEachCardField uses, so a field added there is known to both. The
    // entries are C++ member names, while the argument is an SQL name, which is why the search
    // goes through columnSpecs.
    constexpr std::string_view cardFields[] = {NORVANE_DEVICE_CARD_FIELDS(NORVANE_CARD_TOKEN)};
#undef NORVANE_CARD_TOKEN
    for (const ColumnSpec& column : Device::columnSpecs) {
        // sqlName is a C string, but comparing it with a string_view compares the characters,
        // case-sensitively.
        if (column.sqlName != sqlName) continue;
        // With display_name the column's member is displayName, which is in the list, so the
        // answer is true. With display_name_normalized the column is found, but
        // displayNameNormalized is not a card field, so the search falls through to false.
        for (const std::string_view field : cardFields) {
            if (field == column.fieldToken) return true;
        }
    }
    // An unknown column name and a real column outside the card, such as version, both end here;
    // the caller cannot tell them apart.
    return false;
}

// These records need nothing from the card functions. A further record needs its column list above
// and its line before the #undef below, after which the macro no longer exists.
NORVANE_ROW_RECORD(DeviceIdentifier, NORVANE_DEVICE_IDENTIFIERS_COLUMNS)
NORVANE_ROW_RECORD(AssemblyMembership, NORVANE_ASSEMBLY_MEMBERSHIPS_COLUMNS)
NORVANE_ROW_RECORD(DeviceEvent, NORVANE_DEVICE_EVENTS_COLUMNS)
NORVANE_ROW_RECORD(Draft, NORVANE_DRAFTS_COLUMNS)
NORVANE_ROW_RECORD(SyncOutboxData, NORVANE_SYNC_OUTBOX_COLUMNS)
NORVANE_ROW_RECORD(HeldChange, NORVANE_HELD_CHANGES_COLUMNS)
NORVANE_ROW_RECORD(FileBlob, NORVANE_FILE_BLOBS_COLUMNS)
NORVANE_ROW_RECORD(AttachmentLink, NORVANE_ATTACHMENT_LINKS_COLUMNS)
NORVANE_ROW_RECORD(Project, NORVANE_PROJECTS_COLUMNS)
NORVANE_ROW_RECORD(ProjectDeviceLink, NORVANE_PROJECT_DEVICE_LINKS_COLUMNS)
NORVANE_ROW_RECORD(FileSaveJournalData, NORVANE_FILE_SAVE_JOURNAL_COLUMNS)
NORVANE_ROW_RECORD(AuditLogData, NORVANE_AUDIT_LOG_COLUMNS)
NORVANE_ROW_RECORD(IntegrityIssue, NORVANE_INTEGRITY_ISSUES_COLUMNS)
NORVANE_ROW_RECORD(AppSetting, NORVANE_APP_SETTINGS_COLUMNS)

#undef NORVANE_ROW_RECORD
// clang-format on

}  // namespace norvane
