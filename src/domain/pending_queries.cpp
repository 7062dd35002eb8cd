#include "domain/pending_queries.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "data/app_database.h"
#include "data/read_frame.h"
#include "data/sql_rules.h"
#include "domain/vocabulary.h"

namespace norvane {

namespace {

std::string_view labelOf(OutboxStatus status) {
    switch (status) {
        case OutboxStatus::pending:
            return "ожидает отправки";
        case OutboxStatus::sending:
            return "отправляется";
        case OutboxStatus::confirmed:
            return "подтверждено сервером";
        case OutboxStatus::conflict:
            return "конфликт: нужно решение";
        case OutboxStatus::failedRetryable:
            return "не отправлено, будет повтор";
        case OutboxStatus::failedPermanent:
            return "отклонено сервером";
    }
    return {};
}

std::string_view labelOf(OutboxKind kind) {
    switch (kind) {
        case OutboxKind::deviceEvent:
            return "Запись в журнале";
        case OutboxKind::install:
            return "Установка в сборку";
        case OutboxKind::remove:
            return "Снятие из сборки";
        case OutboxKind::replace:
            return "Замена в сборке";
        case OutboxKind::createDevice:
            return "Новый экземпляр";
        case OutboxKind::updateDevice:
            return "Правка карточки";
        case OutboxKind::addIdentifier:
            return "Новый код";
        case OutboxKind::changeCode:
            return "Смена основного кода";
        case OutboxKind::retireIdentifier:
            return "Код выведен из обращения";
        case OutboxKind::correctEvent:
            return "Исправление записи";
        case OutboxKind::archiveDevice:
            return "Убрана в архив";
        case OutboxKind::restoreDevice:
            return "Возвращена из архива";
        case OutboxKind::attachment:
            return "Файл";
        case OutboxKind::detachAttachment:
            return "Открепление файла";
        case OutboxKind::createProject:
            return "Новый проект";
        case OutboxKind::updateProject:
            return "Правка проекта";
        case OutboxKind::assignToProject:
            return "Назначение проекту";
        case OutboxKind::unassignFromProject:
            return "Снятие назначения проекту";
    }
    return {};
}

// A value that is present and not null, written as text: a text as it stands, anything else as JSON.
std::optional<std::string> valueText(const Json& payload, const char* key) {
    const auto found = payload.find(key);
    if (found == payload.end() || found->is_null()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : dumpJson(*found);
}

bool hasObject(const Json& payload, const char* key) {
    const auto found = payload.find(key);
    return found != payload.end() && found->is_object();
}

}  // namespace

bool PendingOperation::needsPerson() const {
    const auto known = outboxStatusOf(status);
    return known == OutboxStatus::conflict || known == OutboxStatus::failedPermanent;
}

std::string pendingStatusLabel(OutboxStatus status) { return std::string(labelOf(status)); }
std::string pendingKindLabel(OutboxKind kind) { return std::string(labelOf(kind)); }

std::string pendingStatusLabel(std::string_view status) {
    const auto known = outboxStatusOf(status);
    return known ? pendingStatusLabel(*known) : std::string(status);
}

std::string pendingKindLabel(std::string_view kind) {
    const auto known = outboxKindOf(kind);
    return known ? pendingKindLabel(*known) : std::string(kind);
}

namespace {

std::optional<std::string> detailOf(std::optional<OutboxKind> kind, const Json& payload) {
    if (kind == OutboxKind::updateDevice) {
        if (!hasObject(payload, "changes")) return std::nullopt;
        std::vector<std::string> labels;
        for (const auto& [key, value] : payload.at("changes").items()) {
            std::string label = deviceFieldLabel(key);
            if (std::find(labels.begin(), labels.end(), label) == labels.end())
                labels.push_back(std::move(label));
        }
        if (labels.empty()) return std::nullopt;
        std::string text = "изменено: ";
        for (size_t i = 0; i < labels.size(); ++i) text += (i == 0 ? "" : ", ") + labels[i];
        return text;
    }
    if (kind == OutboxKind::changeCode) {
        const auto newCode = valueText(payload, "new_code");
        if (!newCode) return std::nullopt;
        if (const auto oldCode = valueText(payload, "old_code")) return *oldCode + " → " + *newCode;
        return newCode;
    }
    if (kind == OutboxKind::addIdentifier) {
        if (const auto code = valueText(payload, "code")) return "+ " + *code;
        return std::nullopt;
    }
    if (kind == OutboxKind::retireIdentifier) return valueText(payload, "code");
    if (kind == OutboxKind::correctEvent) {
        if (!hasObject(payload, "fields")) return std::nullopt;
        const Json& fields = payload.at("fields");
        const bool text = fields.contains("description");
        const bool date = fields.contains("occurred");
        if (text && date) return "текст и дата";
        if (text) return "текст";
        if (date) return "дата";
        return std::nullopt;
    }
    if (kind == OutboxKind::attachment || kind == OutboxKind::detachAttachment) {
        const auto fileName = textMemberOf(payload, "file_name");
        if (!fileName || fileName->empty()) return std::nullopt;
        return "файл «" + *fileName + "»";
    }
    if (kind == OutboxKind::deviceEvent) {
        if (!hasObject(payload, "status_change")) return std::nullopt;
        const auto status = textMemberOf(payload.at("status_change"), "new");
        if (!status) return std::nullopt;
        return "состояние → " + technicalStatusLabel(*status);
    }
    return std::nullopt;
}

// The names and links the summaries need, each kind read in one statement whatever the number of rows.
struct Names {
    std::unordered_map<std::string, std::string> devices;
    std::unordered_map<std::string, std::string> projects;
    std::unordered_map<std::string, ProjectDeviceLink> links;

    std::optional<std::string> deviceName(const std::string& deviceId) const {
        const auto found = devices.find(deviceId);
        if (found == devices.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> projectName(const std::optional<std::string>& projectId) const {
        if (!projectId) return std::nullopt;
        const auto found = projects.find(*projectId);
        if (found == projects.end()) return std::nullopt;
        return found->second;
    }
};

// Ids looked up by the text a statement hands over, without a copy of it.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

SqlValue idListOf(const IdSet& ids) { return idList(std::vector<std::string>(ids.begin(), ids.end())); }

// The ids the summary of one payload may look up, by the same rules as summaryOf.
void wantedBy(std::optional<OutboxKind> kind, const Json& payload, IdSet& devices, IdSet& projects,
              IdSet& links) {
    const auto want = [&](IdSet& into, const char* key) {
        if (auto id = textMemberOf(payload, key)) into.insert(std::move(*id));
    };
    if (kind == OutboxKind::createProject) return;
    if (kind == OutboxKind::updateProject) return want(projects, "project_id");
    if (kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject) {
        want(links, "link_id");
        want(projects, "project_id");
        want(devices, "device_id");
        return;
    }
    if (kind == OutboxKind::replace) {
        want(devices, "old_child_device_id");
        want(devices, "new_child_device_id");
    }
    for (const char* key : {"device_id", "child_device_id", "parent_device_id"}) {
        if (auto id = textMemberOf(payload, key)) {
            devices.insert(std::move(*id));
            return;
        }
    }
}

Names namesOf(AppDatabase& db, const std::vector<std::optional<OutboxKind>>& kinds,
              const std::vector<std::optional<Json>>& payloads) {
    Names names;
    IdSet deviceIds;
    IdSet projectIds;
    IdSet linkIds;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (payloads[i] && payloads[i]->is_object())
            wantedBy(kinds[i], *payloads[i], deviceIds, projectIds, linkIds);
    }
    if (!linkIds.empty()) {
        static constexpr std::string_view idColumn = "id";
        for (ProjectDeviceLink& link :
             db.projectDeviceLinks().select(sql::joined<idColumn, inIdList>, {idListOf(linkIds)})) {
            projectIds.insert(link.projectId);
            deviceIds.insert(link.deviceId);
            std::string id = link.id;
            names.links.emplace(std::move(id), std::move(link));
        }
    }
    if (!deviceIds.empty()) {
        const auto keep = [&](const Database::RawRow& row) {
            const std::string_view id = row.text(0);
            if (deviceIds.contains(id)) names.devices.emplace(std::string(id), std::string(row.text(1)));
        };
        static constexpr std::string_view devices = "SELECT id, display_name FROM devices WHERE id";
        db.connection().scan(sql::joined<devices, inIdList>, {idListOf(deviceIds)}, keep);
    }
    if (!projectIds.empty()) {
        static constexpr std::string_view projects = "SELECT id, name FROM projects WHERE id";
        db.connection().scan(sql::joined<projects, inIdList>, {idListOf(projectIds)},
                             [&](const Database::RawRow& row) {
                                 names.projects.emplace(std::string(row.text(0)), std::string(row.text(1)));
                             });
    }
    return names;
}

// A kind this build does not know (none) gets the device summary, when the payload names a device.
std::optional<std::string> summaryOf(const Names& names, std::optional<OutboxKind> kind,
                                     const std::optional<Json>& parsed) {
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& payload = *parsed;

    if (kind == OutboxKind::replace) {
        const auto oldChild = textMemberOf(payload, "old_child_device_id");
        const auto newChild = textMemberOf(payload, "new_child_device_id");
        if (oldChild && newChild) {
            const auto oldName = names.deviceName(*oldChild);
            const auto newName = names.deviceName(*newChild);
            if (oldName && newName) return *oldName + " → " + *newName;
        }
    } else if (kind == OutboxKind::createProject) {
        return textMemberOf(payload, "name");
    } else if (kind == OutboxKind::updateProject) {
        if (auto name = names.projectName(textMemberOf(payload, "project_id"))) return name;
        return textMemberOf(payload, "name");
    } else if (kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject) {
        const ProjectDeviceLink* link = nullptr;
        if (const auto linkId = textMemberOf(payload, "link_id")) {
            const auto found = names.links.find(*linkId);
            if (found != names.links.end()) link = &found->second;
        }
        auto projectId = textMemberOf(payload, "project_id");
        if (!projectId && link) projectId = link->projectId;
        auto deviceId = textMemberOf(payload, "device_id");
        if (!deviceId && link) deviceId = link->deviceId;
        const auto projectName = names.projectName(projectId);
        const auto deviceName = names.deviceName(deviceId.value_or(std::string()));
        if (deviceName && projectName) return *deviceName + " → " + *projectName;
        return deviceName ? deviceName : projectName;
    }

    auto deviceId = textMemberOf(payload, "device_id");
    if (!deviceId) deviceId = textMemberOf(payload, "child_device_id");
    if (!deviceId) deviceId = textMemberOf(payload, "parent_device_id");
    if (!deviceId) return std::nullopt;
    const auto name = names.deviceName(*deviceId);
    const auto detail = detailOf(kind, payload);
    if (!name) return detail;
    if (detail) return *name + ": " + *detail;
    return name;
}

}  // namespace

namespace {

template <class Field>
void outboxColumn(const Database::RawRow& row, int index, const char* column, Field& field) {
    const TableSpec& spec = tableOf<SyncOutboxData>();
    table_detail::fieldFromSql(row.value(index), spec, *spec.column(column), field);
}

// The columns of an unconfirmed row the page shows, taken in place: the payload is read as JSON straight
// from the statement, and the server's answer, which may be long, not at all.
struct OutboxItem {
    std::int64_t rowid = 0;
    std::string kind;
    Instant createdAt;
    std::string status;
    std::optional<std::string> lastError;
    std::optional<Json> payload;
};

std::vector<OutboxItem> unconfirmedRows(AppDatabase& db) {
    static constexpr std::string_view columns =
        "SELECT rowid, kind, created_at, status, last_error, payload FROM sync_outbox WHERE ";
    // The kept table of unconfirmed rows spares a pass over every confirmed one.
    static constexpr std::string_view kept = "rowid IN (SELECT orow FROM temp.unconfirmed)";
    std::vector<OutboxItem> items;
    db.connection().scan(db.derived().searchTablesReady() ? sql::joined<columns, kept>
                                                          : sql::joined<columns, sql::unconfirmedOperation>,
                         {}, [&](const Database::RawRow& row) {
                             OutboxItem item;
                             item.rowid = row.integer(0);
                             outboxColumn(row, 1, "kind", item.kind);
                             outboxColumn(row, 2, "created_at", item.createdAt);
                             outboxColumn(row, 3, "status", item.status);
                             outboxColumn(row, 4, "last_error", item.lastError);
                             if (row.isText(5)) {
                                 item.payload = parseJson(row.text(5));
                             } else {
                                 std::string payload;
                                 outboxColumn(row, 5, "payload", payload);
                                 item.payload = parseJson(payload);
                             }
                             items.push_back(std::move(item));
                         });
    // created_at holds whole seconds; rowid puts the later of two rows of one second first.
    std::sort(items.begin(), items.end(), [](const OutboxItem& a, const OutboxItem& b) {
        return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.rowid > b.rowid;
    });
    return items;
}

}  // namespace

PendingState PendingQueries::load() {
    return db_->connection().hold([&] {
        db_->derived().beginRead();
        PendingState state;
        std::vector<OutboxItem> items = unconfirmedRows(*db_);
        std::vector<std::optional<OutboxKind>> kinds;
        std::vector<std::optional<Json>> payloads;
        kinds.reserve(items.size());
        payloads.reserve(items.size());
        for (OutboxItem& item : items) {
            kinds.push_back(outboxKindOf(item.kind));
            payloads.push_back(std::move(item.payload));
        }
        const Names names = namesOf(*db_, kinds, payloads);
        state.operations.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            OutboxItem& item = items[i];
            std::optional<std::string> summary = summaryOf(names, kinds[i], payloads[i]);
            state.operations.push_back(PendingOperation{std::move(item.kind), item.createdAt,
                                                        std::move(item.status), std::move(item.lastError),
                                                        std::move(summary)});
        }
        state.drafts = db_->drafts().select({}, {}, "updated_at DESC, rowid DESC");
        state.fileIssues = db_->fileSaveJournal().select("state = 'needs_attention'");
        return state;
    });
}

std::size_t PendingQueries::count() {
    return ReadFrame::run(*db_, [&](ReadFrame& frame) {
        // The total of load: it keeps every row of its three reads.
        const auto row = db_->selectFirst("SELECT (SELECT count(*) FROM " + frame.unconfirmedRows() +
                                          ") + (SELECT count(*) FROM drafts) + (SELECT count(*) FROM "
                                          "file_save_journal WHERE state = 'needs_attention') AS n");
        return static_cast<std::size_t>(row ? row->integer("n").value_or(0) : 0);
    });
}

}  // namespace norvane
