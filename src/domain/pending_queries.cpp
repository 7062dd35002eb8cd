#include "domain/pending_queries.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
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

std::optional<std::string> nameOf(AppDatabase& db, const std::string& deviceId) {
    const auto row = db.selectFirst("SELECT display_name FROM devices WHERE id = ?", params(deviceId));
    if (!row) return std::nullopt;
    return row->text("display_name");
}

std::optional<std::string> projectNameOf(AppDatabase& db, const std::optional<std::string>& projectId) {
    if (!projectId) return std::nullopt;
    const auto row = db.selectFirst("SELECT name FROM projects WHERE id = ?", params(*projectId));
    if (!row) return std::nullopt;
    return row->text("name");
}

std::optional<std::string> summaryOf(AppDatabase& db, const SyncOutboxData& row) {
    const auto parsed = parseJson(row.payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& payload = *parsed;
    // A kind this build does not know gets the device summary, when the payload names a device.
    const std::optional<OutboxKind> kind = outboxKindOf(row.kind);

    if (kind == OutboxKind::replace) {
        const auto oldChild = textMemberOf(payload, "old_child_device_id");
        const auto newChild = textMemberOf(payload, "new_child_device_id");
        if (oldChild && newChild) {
            const auto oldName = nameOf(db, *oldChild);
            const auto newName = nameOf(db, *newChild);
            if (oldName && newName) return *oldName + " → " + *newName;
        }
    } else if (kind == OutboxKind::createProject) {
        return textMemberOf(payload, "name");
    } else if (kind == OutboxKind::updateProject) {
        if (auto name = projectNameOf(db, textMemberOf(payload, "project_id"))) return name;
        return textMemberOf(payload, "name");
    } else if (kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject) {
        std::optional<ProjectDeviceLink> link;
        if (const auto linkId = textMemberOf(payload, "link_id")) {
            link = db.projectDeviceLinks().selectOne("id = ?", params(*linkId));
        }
        auto projectId = textMemberOf(payload, "project_id");
        if (!projectId && link) projectId = link->projectId;
        auto deviceId = textMemberOf(payload, "device_id");
        if (!deviceId && link) deviceId = link->deviceId;
        const auto projectName = projectNameOf(db, projectId);
        const auto deviceName = nameOf(db, deviceId.value_or(std::string()));
        if (deviceName && projectName) return *deviceName + " → " + *projectName;
        return deviceName ? deviceName : projectName;
    }

    auto deviceId = textMemberOf(payload, "device_id");
    if (!deviceId) deviceId = textMemberOf(payload, "child_device_id");
    if (!deviceId) deviceId = textMemberOf(payload, "parent_device_id");
    if (!deviceId) return std::nullopt;
    const auto name = nameOf(db, *deviceId);
    const auto detail = detailOf(kind, payload);
    if (!name) return detail;
    if (detail) return *name + ": " + *detail;
    return name;
}

}  // namespace

PendingState PendingQueries::load() {
    PendingState state;
    // created_at holds whole seconds; rowid puts the later of two rows of one second first.
    for (const auto& row :
         db_->syncOutbox().select(sql::unconfirmedOperation, {}, "created_at DESC, rowid DESC")) {
        state.operations.push_back(
            PendingOperation{row.kind, row.createdAt, row.status, row.lastError, summaryOf(*db_, row)});
    }
    state.drafts = db_->drafts().select({}, {}, "updated_at DESC, rowid DESC");
    state.fileIssues = db_->fileSaveJournal().select("state = 'needs_attention'");
    return state;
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
