#include "domain/pending_queries.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "data/app_database.h"
#include "domain/vocabulary.h"

namespace norvane {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

constexpr std::array<Label, 6> statusLabels = {{
    {"pending", "ожидает отправки"},
    {"sending", "отправляется"},
    {"confirmed", "подтверждено сервером"},
    {"conflict", "конфликт: нужно решение"},
    {"failed_retryable", "не отправлено, будет повтор"},
    {"failed_permanent", "отклонено сервером"},
}};

constexpr std::array<Label, 18> kindLabels = {{
    {"device_event", "Запись в журнале"},
    {"install", "Установка в сборку"},
    {"remove", "Снятие из сборки"},
    {"replace", "Замена в сборке"},
    {"create_device", "Новый экземпляр"},
    {"update_device", "Правка карточки"},
    {"add_identifier", "Новый код"},
    {"change_code", "Смена основного кода"},
    {"retire_identifier", "Код выведен из обращения"},
    {"correct_event", "Исправление записи"},
    {"archive_device", "Убрана в архив"},
    {"restore_device", "Возвращена из архива"},
    {"attachment", "Файл"},
    {"detach_attachment", "Открепление файла"},
    {"create_project", "Новый проект"},
    {"update_project", "Правка проекта"},
    {"assign_to_project", "Назначение проекту"},
    {"unassign_from_project", "Снятие назначения проекту"},
}};

template <size_t N>
std::string labelOf(const std::array<Label, N>& labels, std::string_view key) {
    for (const auto& [code, label] : labels) {
        if (code == key) return std::string(label);
    }
    return std::string(key);
}

// The text under the key; ids and names are texts, anything else counts as absent.
std::optional<std::string> textAt(const Json& payload, const char* key) {
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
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

std::string pendingStatusLabel(std::string_view status) { return labelOf(statusLabels, status); }

std::string pendingKindLabel(std::string_view kind) { return labelOf(kindLabels, kind); }

PendingState PendingQueries::load() {
    PendingState state;
    // created_at holds whole seconds; rowid puts the later of two rows of one second first.
    for (const auto& row : db_->syncOutbox().select("status NOT IN ('confirmed')", {}, "created_at DESC, rowid DESC")) {
        state.operations.push_back(PendingOperation{row.kind, row.createdAt, row.status, row.lastError, summaryOf(row)});
    }
    state.drafts = db_->drafts().select({}, {}, "updated_at DESC, rowid DESC");
    state.fileIssues = db_->fileSaveJournal().select("state = 'needs_attention'");
    return state;
}

std::size_t PendingQueries::count() { return load().total(); }

std::optional<std::string> PendingQueries::nameOf(const std::string& deviceId) {
    const auto row = db_->selectFirst("SELECT display_name FROM devices WHERE id = ?", params(deviceId));
    if (!row) return std::nullopt;
    return row->text("display_name");
}

std::optional<std::string> PendingQueries::projectNameOf(const std::optional<std::string>& projectId) {
    if (!projectId) return std::nullopt;
    const auto row = db_->selectFirst("SELECT name FROM projects WHERE id = ?", params(*projectId));
    if (!row) return std::nullopt;
    return row->text("name");
}

std::optional<std::string> PendingQueries::summaryOf(const SyncOutboxData& row) {
    const auto parsed = parseJson(row.payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& payload = *parsed;
    const std::string& kind = row.kind;

    if (kind == "replace") {
        const auto oldChild = textAt(payload, "old_child_device_id");
        const auto newChild = textAt(payload, "new_child_device_id");
        if (oldChild && newChild) {
            const auto oldName = nameOf(*oldChild);
            const auto newName = nameOf(*newChild);
            if (oldName && newName) return *oldName + " → " + *newName;
        }
    } else if (kind == "create_project") {
        return textAt(payload, "name");
    } else if (kind == "update_project") {
        if (auto name = projectNameOf(textAt(payload, "project_id"))) return name;
        return textAt(payload, "name");
    } else if (kind == "assign_to_project" || kind == "unassign_from_project") {
        std::optional<ProjectDeviceLink> link;
        if (const auto linkId = textAt(payload, "link_id")) {
            link = db_->projectDeviceLinks().selectOne("id = ?", params(*linkId));
        }
        auto projectId = textAt(payload, "project_id");
        if (!projectId && link) projectId = link->projectId;
        auto deviceId = textAt(payload, "device_id");
        if (!deviceId && link) deviceId = link->deviceId;
        const auto projectName = projectNameOf(projectId);
        const auto deviceName = nameOf(deviceId.value_or(std::string()));
        if (deviceName && projectName) return *deviceName + " → " + *projectName;
        return deviceName ? deviceName : projectName;
    }

    auto deviceId = textAt(payload, "device_id");
    if (!deviceId) deviceId = textAt(payload, "child_device_id");
    if (!deviceId) deviceId = textAt(payload, "parent_device_id");
    if (!deviceId) return std::nullopt;
    const auto name = nameOf(*deviceId);
    const auto detail = detailOf(kind, payload);
    if (!name) return detail;
    if (detail) return *name + ": " + *detail;
    return name;
}

std::optional<std::string> PendingQueries::detailOf(std::string_view kind, const Json& payload) {
    if (kind == "update_device") {
        if (!hasObject(payload, "changes")) return std::nullopt;
        std::vector<std::string> labels;
        for (const auto& [key, value] : payload.at("changes").items()) {
            std::string label = deviceFieldLabel(key);
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
        }
        if (labels.empty()) return std::nullopt;
        std::string text = "изменено: ";
        for (size_t i = 0; i < labels.size(); ++i) text += (i == 0 ? "" : ", ") + labels[i];
        return text;
    }
    if (kind == "change_code") {
        const auto newCode = valueText(payload, "new_code");
        if (!newCode) return std::nullopt;
        if (const auto oldCode = valueText(payload, "old_code")) return *oldCode + " → " + *newCode;
        return newCode;
    }
    if (kind == "add_identifier") {
        if (const auto code = valueText(payload, "code")) return "+ " + *code;
        return std::nullopt;
    }
    if (kind == "retire_identifier") return valueText(payload, "code");
    if (kind == "correct_event") {
        if (!hasObject(payload, "fields")) return std::nullopt;
        const Json& fields = payload.at("fields");
        const bool text = fields.contains("description");
        const bool date = fields.contains("occurred");
        if (text && date) return "текст и дата";
        if (text) return "текст";
        if (date) return "дата";
        return std::nullopt;
    }
    if (kind == "attachment" || kind == "detach_attachment") {
        const auto fileName = textAt(payload, "file_name");
        if (!fileName || fileName->empty()) return std::nullopt;
        return "файл «" + *fileName + "»";
    }
    if (kind == "device_event") {
        if (!hasObject(payload, "status_change")) return std::nullopt;
        const auto status = textAt(payload.at("status_change"), "new");
        if (!status) return std::nullopt;
        return "состояние → " + technicalStatusLabel(*status);
    }
    return std::nullopt;
}

}  // namespace norvane
