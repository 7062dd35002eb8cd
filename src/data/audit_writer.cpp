#include "data/audit_writer.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/transaction_guard.h"

namespace norvane {

void AuditWriter::write(const std::optional<std::string>& actorText, Instant time, const std::string& entityId,
                        const std::string& entityKind, const Json& newValues, const std::string& operation,
                        const std::string& operationId, const Options& options) {
    requireOpenTransaction(*db_, "Запись в журнал изменений");
    if (!newValues.is_object()) throw std::invalid_argument("Новые значения аудита должны быть объектом JSON");
    const Json* oldValues = options.oldValues;
    if (oldValues != nullptr && !oldValues->is_object()) {
        throw std::invalid_argument("Старые значения аудита должны быть объектом JSON");
    }

    Json changed = Json::array();
    Json oldOut = Json::object();
    Json newOut = Json::object();
    for (const auto& [key, value] : newValues.items()) {
        const Json* old = nullptr;
        if (oldValues != nullptr) {
            if (auto found = oldValues->find(key); found != oldValues->end()) old = &*found;
        }
        if (old != nullptr && dumpJson(*old) == dumpJson(value)) continue;
        changed.push_back(key);
        if (old != nullptr) oldOut[key] = *old;
        newOut[key] = value;
    }
    if (changed.empty() && operation != "insert") return;

    auto row = AuditLogCompanion::insert(newUuid(), entityKind, entityId, operation, time);
    row.changedFields = dumpJson(changed);
    row.oldValues = dumpJson(oldOut);
    row.newValues = dumpJson(newOut);
    row.actorText = actorText;
    row.operationId = operationId;
    if (options.baseVersion) row.baseVersion = *options.baseVersion;
    db_->auditLog().insert(row);
}

}  // namespace norvane
