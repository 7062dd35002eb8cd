/*
 * Turns one change into at most one audit row that holds the changed keys with their old and new
 * values as JSON text. It first checks the transaction and the shape of the values, then either
 * compares old with new or takes both as given, and fills the rest from the context. The row goes
 * through the context's database, so it commits or rolls back with the change it describes.
 */
#include "data/audit_writer.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/transaction_guard.h"
#include "data/write_context.h"

namespace norvane {

void AuditWriter::write(const WriteContext& context, const AuditRecord& record) {
    // A context kept past its transaction by reference is a fault of the calling code.
    requireOpenTransaction(context.db(), "Запись в журнал изменений");
    const Json& newValues = record.newValues;
    if (!newValues.is_object())
        throw std::invalid_argument("Новые значения аудита должны быть объектом JSON");
    const Json* oldValues = record.oldValues;
    if (oldValues != nullptr && !oldValues->is_object()) {
        throw std::invalid_argument("Старые значения аудита должны быть объектом JSON");
    }

    Json changed = Json::array();
    // Both start as objects, so a record without old values stores an empty object, not a JSON
    // null.
    Json oldOut = Json::object();
    Json newOut = Json::object();
    if (record.valuesAsGiven) {
        if (oldValues != nullptr) oldOut = *oldValues;
        newOut = newValues;
        // Old keys a, b and new keys b, c give a, b, c: a shared key is listed once.
        for (const auto& [key, value] : oldOut.items()) changed.push_back(key);
        for (const auto& [key, value] : newOut.items()) {
            if (!oldOut.contains(key)) changed.push_back(key);
        }
    } else {
        // Old {"a":1,"b":2} and new {"a":1,"b":3,"c":4} give the changed keys b and c, old {"b":2}
        // and new {"b":3,"c":4}. A key found only in the old values is not reported on this path.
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
    }
    if (changed.empty() && record.operation != "insert" && !record.valuesAsGiven) return;

    auto row =
        AuditLogCompanion::insert(newUuid(), std::string(record.entityKind), std::string(record.entityId),
                                  std::string(record.operation), context.at());
    row.changedFields = dumpJson(changed);
    row.oldValues = dumpJson(oldOut);
    row.newValues = dumpJson(newOut);
    row.actorText = context.actorText();
    row.operationId = record.operationId ? std::string(*record.operationId) : context.operationId();
    if (record.baseVersion) row.baseVersion = *record.baseVersion;
    context.db().auditLog().insert(row);
}

}  // namespace norvane
