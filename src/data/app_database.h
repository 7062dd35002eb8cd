#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/database.h"
#include "data/derived_tables.h"
#include "data/schema.h"
#include "records/reports.h"

namespace norvane {

// The one database object of the application: the 17 tables, transactions and whole-database queries.
// The file is opened by the first statement; creation or upgrade, foreign keys and the integrity rules
// run then, and only after them is the schema version stored.
class AppDatabase {
  public:
    static constexpr int schemaVersion = 9;
    // Connection settings for a register of some hundred megabytes, set at the end of the opening; nothing
    // of them goes into the file.
    static constexpr const char* connectionSettings[] = {
        "PRAGMA cache_size = -65536", "PRAGMA mmap_size = 1073741824", "PRAGMA temp_store = MEMORY"};

    explicit AppDatabase(std::filesystem::path file);
    AppDatabase(const AppDatabase&) = delete;
    AppDatabase& operator=(const AppDatabase&) = delete;

    Database& connection() { return database_; }
    // The TEMP tables the read models use; made at the opening.
    DerivedTables& derived() { return derived_; }
    const std::filesystem::path& file() const { return database_.file(); }

    // Opens now (the first statement would do the same); rethrows a failed opening.
    void open();

    DeviceTypesTable& deviceTypes() { return deviceTypes_; }
    LocationsTable& locations() { return locations_; }
    DevicesTable& devices() { return devices_; }
    DeviceIdentifiersTable& deviceIdentifiers() { return deviceIdentifiers_; }
    AssemblyMembershipsTable& assemblyMemberships() { return assemblyMemberships_; }
    DeviceEventsTable& deviceEvents() { return deviceEvents_; }
    DraftsTable& drafts() { return drafts_; }
    SyncOutboxTable& syncOutbox() { return syncOutbox_; }
    HeldChangesTable& heldChanges() { return heldChanges_; }
    FileBlobsTable& fileBlobs() { return fileBlobs_; }
    AttachmentLinksTable& attachmentLinks() { return attachmentLinks_; }
    ProjectsTable& projects() { return projects_; }
    ProjectDeviceLinksTable& projectDeviceLinks() { return projectDeviceLinks_; }
    FileSaveJournalTable& fileSaveJournal() { return fileSaveJournal_; }
    AuditLogTable& auditLog() { return auditLog_; }
    IntegrityIssuesTable& integrityIssues() { return integrityIssues_; }
    AppSettingsTable& appSettings() { return appSettings_; }

    // The 17 tables in creation order.
    std::vector<const TableBase*> allSchemaEntities() const;

    template <class Body>
    auto transaction(Body&& body) {
        return database_.transaction(std::forward<Body>(body));
    }
    std::int64_t execute(std::string_view sql, const SqlParams& values = {}) {
        return database_.execute(sql, values);
    }
    std::vector<ResultRow> select(std::string_view sql, const SqlParams& values = {}) {
        return database_.select(sql, values);
    }
    std::optional<ResultRow> selectFirst(std::string_view sql, const SqlParams& values = {}) {
        return database_.selectFirst(sql, values);
    }

    // Row counts of the 13 counted tables, in their fixed order.
    std::vector<std::pair<std::string, std::int64_t>> counts();
    bool isEmpty();

    // The 13 plain index statements, in order.
    static const std::vector<std::string>& plainIndexStatements();
    // Runs them; creation and the end of every upgrade both do.
    void createPlainIndexes();

  private:
    void onOpen(Database& database);
    void refuseForeignTables(Database& database);
    void create();

    Database database_;
    DerivedTables derived_;
    DeviceTypesTable deviceTypes_;
    LocationsTable locations_;
    DevicesTable devices_;
    DeviceIdentifiersTable deviceIdentifiers_;
    AssemblyMembershipsTable assemblyMemberships_;
    DeviceEventsTable deviceEvents_;
    DraftsTable drafts_;
    SyncOutboxTable syncOutbox_;
    HeldChangesTable heldChanges_;
    FileBlobsTable fileBlobs_;
    AttachmentLinksTable attachmentLinks_;
    ProjectsTable projects_;
    ProjectDeviceLinksTable projectDeviceLinks_;
    FileSaveJournalTable fileSaveJournal_;
    AuditLogTable auditLog_;
    IntegrityIssuesTable integrityIssues_;
    AppSettingsTable appSettings_;
};

}  // namespace norvane
