#pragma once

// What has not reached the server or needs the user: unconfirmed outbox operations with a one-line summary
// each, unsaved drafts, and file saves that stopped. Reads only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "records/outbox_vocabulary.h"
#include "records/rows.h"

namespace norvane {

class AppDatabase;

// Kind and status as stored: a row synced or written by another build may hold a text this build does not
// know.
struct PendingOperation {
    std::string kind;
    Instant createdAt;
    std::string status;
    std::optional<std::string> lastError;
    std::optional<std::string> summary;  // none when nothing can be said

    // The states in which the user has to act.
    bool needsPerson() const;
    bool operator==(const PendingOperation&) const = default;
};

struct PendingState {
    std::vector<PendingOperation> operations;     // newest created_at first
    std::vector<Draft> drafts;                    // newest updated_at first
    std::vector<FileSaveJournalData> fileIssues;  // journal rows in needs_attention

    std::size_t total() const { return operations.size() + drafts.size() + fileIssues.size(); }
    bool isEmpty() const { return total() == 0; }
};

class PendingQueries {
  public:
    explicit PendingQueries(AppDatabase& db) : db_(&db) {}

    PendingState load();
    // The total of a full load.
    std::size_t count();

  private:
    AppDatabase* db_;
};

// Russian texts of outbox statuses and kinds; a stored text this build does not know is returned unchanged.
std::string pendingStatusLabel(OutboxStatus status);
std::string pendingKindLabel(OutboxKind kind);
std::string pendingStatusLabel(std::string_view status);
std::string pendingKindLabel(std::string_view kind);

}  // namespace norvane
