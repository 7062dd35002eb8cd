#pragma once

// What the local database page and the synchronisation page read and do on the database itself: the row
// counts of the tables and of the outbox by status, the open integrity issues and their re-check, the
// author's signature and the load of a server's export file. Blocking: runs in a job of the register.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/instant.h"
#include "records/reports.h"

namespace norvane {

class AppDatabase;

// The three rows of the synchronisation page's queue from the outbox counts per status.
struct QueueSummary {
    std::int64_t waiting = 0;    // pending, sending and failed_retryable
    std::int64_t conflicts = 0;  // conflict
    std::int64_t rejected = 0;   // failed_permanent

    static QueueSummary of(const std::map<std::string, std::int64_t>& counts);
};

class LocalBase {
  public:
    explicit LocalBase(AppDatabase& db, Clock clock = systemClock()) : db_(&db), clock_(std::move(clock)) {}

    // The counted tables in their fixed order, each with its number of rows.
    std::vector<std::pair<std::string, std::int64_t>> tableCounts();
    // The Russian title a user reads for one of those tables; nothing for any other name.
    static std::optional<std::string> tableTitle(std::string_view table);
    // Outbox operations per stored status; a status without rows is absent.
    std::map<std::string, std::int64_t> outboxCounts();
    std::vector<IntegrityIssueView> openIssues();
    // Runs the integrity rules again; returns the number of issues still open.
    std::int64_t recheckIntegrity();
    std::optional<std::string> actor();
    // Trims the text; a blank one removes the signature.
    void setActor(std::string_view text);
    // Loads the export file at path (UTF-8). Refuses with LoadRefused "Файл не найден: " and the path when no
    // file is there; a file that cannot be read fails with FileStoreError, and the loader's own failures
    // pass unchanged.
    LoadResult loadExportFile(const std::string& path);

  private:
    AppDatabase* db_;
    Clock clock_;
};

}  // namespace norvane
