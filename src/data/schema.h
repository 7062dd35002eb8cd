#pragma once

// The 17 tables of the local database: the table of each record of records/rows.h and its change record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/instant.h"
#include "data/table.h"
#include "records/rows.h"
#include "records/value.h"

namespace norvane {

// The record macros are laid out by hand.
// clang-format off
#define NORVANE_SLOT_MEMBER(sql, field, ...) &Self::field,
#define NORVANE_SLOT_FIELD(sql, field, kind, nullable, def, cons) Value<ColumnValue<ColumnKind::kind>> field;
#define NORVANE_SLOT_FROM_ROW(sql, field, ...) change_.field = from_.field;
#define NORVANE_SLOT_APPLY(sql, field, ...) table_detail::applySlot(field, into_.field);

// The change record: one absent-or-present slot per column, then rowid; extra members follow. insert takes
// the columns an insert needs, in column order (table_detail::InsertFactory); fromRow sets every slot from a
// row record, so a copy of a row keeps every column the list will ever have; applyTo sets a row record's
// fields from the present slots (a null slot of a NOT NULL column leaves the field as it was).
#define NORVANE_CHANGE_RECORD(Row, Companion, COLUMNS, ...)                                  \
    struct Companion {                                                                       \
        COLUMNS(NORVANE_SLOT_FIELD)                                                          \
        Value<std::int64_t> rowid;                                                           \
        using Self = Companion;                                                              \
        static const TableSpec& spec() { return tableOf<Row>(); }                            \
        static constexpr table_detail::InsertFactory<Companion, Row> insert{};               \
        static constexpr auto slotMembers() { return std::tuple{COLUMNS(NORVANE_SLOT_MEMBER)}; } \
        static Companion fromRow(const Row& from_) {                                         \
            Companion change_;                                                               \
            COLUMNS(NORVANE_SLOT_FROM_ROW)                                                   \
            return change_;                                                                  \
        }                                                                                    \
        void applyTo(Row& into_) const { COLUMNS(NORVANE_SLOT_APPLY) }                       \
        template <class V>                                                                   \
        void visitSlots(V&& visit) const {                                                   \
            COLUMNS(NORVANE_VISIT_FIELD)                                                     \
        }                                                                                    \
        template <class V>                                                                   \
        void visitSlots(V&& visit) {                                                         \
            COLUMNS(NORVANE_VISIT_FIELD)                                                     \
        }                                                                                    \
        table_detail::Slots slots() const { return companionSlots(*this); }                  \
        ColumnList toColumns() const { return companionToColumns(*this); }                   \
        std::string toString() const { return companionToString(*this); }                    \
        bool operator==(const Companion&) const = default;                                   \
        __VA_ARGS__                                                                          \
    };


#define NORVANE_TABLE_OF(Row) template <> const TableSpec& tableOf<Row>();
NORVANE_TABLE_OF(DeviceType)
NORVANE_TABLE_OF(Location)
NORVANE_TABLE_OF(Device)
NORVANE_TABLE_OF(DeviceIdentifier)
NORVANE_TABLE_OF(AssemblyMembership)
NORVANE_TABLE_OF(DeviceEvent)
NORVANE_TABLE_OF(Draft)
NORVANE_TABLE_OF(SyncOutboxData)
NORVANE_TABLE_OF(HeldChange)
NORVANE_TABLE_OF(FileBlob)
NORVANE_TABLE_OF(AttachmentLink)
NORVANE_TABLE_OF(Project)
NORVANE_TABLE_OF(ProjectDeviceLink)
NORVANE_TABLE_OF(FileSaveJournalData)
NORVANE_TABLE_OF(AuditLogData)
NORVANE_TABLE_OF(IntegrityIssue)
NORVANE_TABLE_OF(AppSetting)
#undef NORVANE_TABLE_OF

NORVANE_CHANGE_RECORD(DeviceType, DeviceTypesCompanion, NORVANE_DEVICE_TYPES_COLUMNS)

NORVANE_CHANGE_RECORD(Location, LocationsCompanion, NORVANE_LOCATIONS_COLUMNS)

#define NORVANE_REPLACEMENT_SLOT(field) std::optional<decltype(DevicesCompanion::field)> field;

NORVANE_CHANGE_RECORD(
    Device, DevicesCompanion, NORVANE_DEVICES_COLUMNS,
    // Replacement slots for the eleven card columns the application edits; every other slot is copied.
    struct Replacements {
        NORVANE_DEVICE_CARD_FIELDS(NORVANE_REPLACEMENT_SLOT)
        std::optional<Value<std::string>> displayNameNormalized;
    };
    DevicesCompanion copyWith(const Replacements& replacements) const;)

#undef NORVANE_REPLACEMENT_SLOT

// Calls visit(column, &DevicesCompanion::field) for each card field, in the card's field order.
#define NORVANE_VISIT_CARD_SLOT(field) visit(tableOf<Device>().columnOfField(#field), &DevicesCompanion::field);
template <class V>
void forEachCardSlot(V&& visit) {
    NORVANE_DEVICE_CARD_FIELDS(NORVANE_VISIT_CARD_SLOT)
}
#undef NORVANE_VISIT_CARD_SLOT

NORVANE_CHANGE_RECORD(DeviceIdentifier, DeviceIdentifiersCompanion, NORVANE_DEVICE_IDENTIFIERS_COLUMNS)

NORVANE_CHANGE_RECORD(AssemblyMembership, AssemblyMembershipsCompanion, NORVANE_ASSEMBLY_MEMBERSHIPS_COLUMNS)

NORVANE_CHANGE_RECORD(DeviceEvent, DeviceEventsCompanion, NORVANE_DEVICE_EVENTS_COLUMNS)

NORVANE_CHANGE_RECORD(Draft, DraftsCompanion, NORVANE_DRAFTS_COLUMNS)

NORVANE_CHANGE_RECORD(SyncOutboxData, SyncOutboxCompanion, NORVANE_SYNC_OUTBOX_COLUMNS)

NORVANE_CHANGE_RECORD(HeldChange, HeldChangesCompanion, NORVANE_HELD_CHANGES_COLUMNS)

NORVANE_CHANGE_RECORD(FileBlob, FileBlobsCompanion, NORVANE_FILE_BLOBS_COLUMNS)

NORVANE_CHANGE_RECORD(AttachmentLink, AttachmentLinksCompanion, NORVANE_ATTACHMENT_LINKS_COLUMNS)

NORVANE_CHANGE_RECORD(Project, ProjectsCompanion, NORVANE_PROJECTS_COLUMNS)

NORVANE_CHANGE_RECORD(ProjectDeviceLink, ProjectDeviceLinksCompanion, NORVANE_PROJECT_DEVICE_LINKS_COLUMNS)

NORVANE_CHANGE_RECORD(FileSaveJournalData, FileSaveJournalCompanion, NORVANE_FILE_SAVE_JOURNAL_COLUMNS)

NORVANE_CHANGE_RECORD(AuditLogData, AuditLogCompanion, NORVANE_AUDIT_LOG_COLUMNS)

// Integrity issues are written only by the raw statements of the integrity rules: no change record.
struct NoChangeRecord {
    static const TableSpec& spec() { return tableOf<IntegrityIssue>(); }
    table_detail::Slots slots() const { return {}; }
};

NORVANE_CHANGE_RECORD(AppSetting, AppSettingsCompanion, NORVANE_APP_SETTINGS_COLUMNS)

#undef NORVANE_CHANGE_RECORD
// clang-format on

using DeviceTypesTable = Table<DeviceType, DeviceTypesCompanion>;
using LocationsTable = Table<Location, LocationsCompanion>;
using DevicesTable = Table<Device, DevicesCompanion>;
using DeviceIdentifiersTable = Table<DeviceIdentifier, DeviceIdentifiersCompanion>;
using AssemblyMembershipsTable = Table<AssemblyMembership, AssemblyMembershipsCompanion>;
using DeviceEventsTable = Table<DeviceEvent, DeviceEventsCompanion>;
using DraftsTable = Table<Draft, DraftsCompanion>;
using SyncOutboxTable = Table<SyncOutboxData, SyncOutboxCompanion>;
using HeldChangesTable = Table<HeldChange, HeldChangesCompanion>;
using FileBlobsTable = Table<FileBlob, FileBlobsCompanion>;
using AttachmentLinksTable = Table<AttachmentLink, AttachmentLinksCompanion>;
using ProjectsTable = Table<Project, ProjectsCompanion>;
using ProjectDeviceLinksTable = Table<ProjectDeviceLink, ProjectDeviceLinksCompanion>;
using FileSaveJournalTable = Table<FileSaveJournalData, FileSaveJournalCompanion>;
using AuditLogTable = Table<AuditLogData, AuditLogCompanion>;
using IntegrityIssuesTable = Table<IntegrityIssue, NoChangeRecord>;
using AppSettingsTable = Table<AppSetting, AppSettingsCompanion>;

}  // namespace norvane
