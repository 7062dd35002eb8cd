/*
 * Gives its pages blocking access to one AppDatabase, building a short-lived helper for the
 * integrity and signature calls. outboxCounts keys its map by stored status code, and
 * QueueSummary::of folds such a map into three totals. An export is read into memory whole before
 * the loader sees it.
 */
#include "domain/local_base.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "data/actor_setting.h"
#include "data/app_database.h"
#include "data/export_loader.h"
#include "data/integrity_guard.h"
#include "platform/utf8_path.h"
#include "records/outbox_vocabulary.h"

namespace norvane {
namespace {

std::int64_t countOf(const std::map<std::string, std::int64_t>& counts, OutboxStatus status) {
    auto found = counts.find(std::string(codeOf(status)));
    return found == counts.end() ? 0 : found->second;
}

}  // namespace

// Other statuses enter no total. Pending 2, sending 1 and failed_retryable 3 give waiting 6.
QueueSummary QueueSummary::of(const std::map<std::string, std::int64_t>& counts) {
    QueueSummary summary;
    summary.waiting = countOf(counts, OutboxStatus::pending) + countOf(counts, OutboxStatus::sending) +
                      countOf(counts, OutboxStatus::failedRetryable);
    summary.conflicts = countOf(counts, OutboxStatus::conflict);
    summary.rejected = countOf(counts, OutboxStatus::failedPermanent);
    return summary;
}

std::vector<std::pair<std::string, std::int64_t>> LocalBase::tableCounts() { return db_->counts(); }

std::optional<std::string> LocalBase::tableTitle(std::string_view table) { return tableTitleOf(table); }

std::map<std::string, std::int64_t> LocalBase::outboxCounts() {
    std::map<std::string, std::int64_t> counts;
    for (const ResultRow& row :
         db_->select("SELECT status, count(*) AS c FROM sync_outbox GROUP BY status")) {
        counts[row.text("status").value_or(std::string())] = row.integer("c").value_or(0);
    }
    return counts;
}

std::vector<IntegrityIssueView> LocalBase::openIssues() { return IntegrityGuard(*db_, clock_).openIssues(); }

std::int64_t LocalBase::recheckIntegrity() { return IntegrityGuard(*db_, clock_).ensure(); }

std::optional<std::string> LocalBase::actor() { return ActorSetting(*db_).read(); }

void LocalBase::setActor(std::string_view text) { ActorSetting(*db_).write(text); }

LoadResult LocalBase::loadExportFile(const std::string& path) {
    const std::filesystem::path file = pathOfUtf8(path);
    std::error_code error;
    // The error_code overload returns false on a file system failure instead of throwing, so that
    // case, like a directory, ends in LoadRefused.
    if (path.empty() || !std::filesystem::is_regular_file(file, error)) {
        throw LoadRefused("Файл не найден: " + path);
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // For an empty file this sets failbit on text, not on in, so the check below passes and the
    // loader receives an empty string.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        // Copied first, because building the message may overwrite errno.
        const int cause = errno;
        throw FileStoreError("файл " + path + " не прочитан: " +
                             russianReason(std::error_code(cause, std::generic_category())));
    }
    return loadExport(*db_, text.str(), clock_);
}

}  // namespace norvane
