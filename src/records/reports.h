#pragma once

// What the storage floor reports to the screens, as plain values: the start-up repair of file saves, a load
// of an export file, the open integrity issues, and the counted tables with their Russian titles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/rows.h"

namespace norvane {

// What the start-up recovery did.
struct RecoveryReport {
    std::int64_t completed = 0;  // rows committed now
    std::int64_t removed = 0;    // rows abandoned plus stray files deleted from incoming and blobs
    std::vector<FileSaveJournalData> attention;  // rows marked needs_attention now

    bool isEmpty() const { return completed == 0 && removed == 0 && attention.empty(); }
};

struct LoadResult {
    // The six loaded tables in load order, each with the number of rows inserted (0 for none).
    std::vector<std::pair<std::string, std::int64_t>> counts;
    // The other lists of the file that hold rows (files, projects and their links, ...), in file order, each
    // with its number of rows: an export carries them, the load leaves them out.
    std::vector<std::pair<std::string, std::int64_t>> notLoaded;

    std::int64_t total() const;
    // What the user reads after the load: the total and, when the file held more, the tables left out by
    // their Russian titles.
    std::string summary() const;
};

// An open issue prepared for display: the rule's title and one text per row of the duplicate group.
struct IntegrityIssueView {
    std::string title;
    std::vector<std::string> rows;
    bool operator==(const IntegrityIssueView&) const = default;
};

// The counted tables in their fixed order, with the titles a user reads: a table's own name would be the
// only English word on a page.
inline constexpr std::pair<std::string_view, std::string_view> countedTables[] = {
    {"device_types", "Типы устройств"},
    {"devices", "Экземпляры"},
    {"device_identifiers", "Обозначения"},
    {"assembly_memberships", "Связи состава"},
    {"device_events", "События"},
    {"locations", "Места"},
    {"file_blobs", "Файлы"},
    {"attachment_links", "Привязки файлов"},
    {"projects", "Проекты"},
    {"project_device_links", "Оборудование в проектах"},
    {"audit_log", "Журнал изменений"},
    {"drafts", "Черновики"},
    {"sync_outbox", "Ожидают отправки"},
};

// The Russian title of one of the counted tables, as the local-database page shows it; nothing for any other
// name.
std::optional<std::string> tableTitleOf(std::string_view table);

}  // namespace norvane
