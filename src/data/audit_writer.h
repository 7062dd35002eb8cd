#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace norvane {

class WriteContext;

// One audit record: the changed row and its new values; the time, operation id and actor come from the
// context.
struct AuditRecord {
    std::string_view entityKind;  // the table name
    std::string_view entityId;
    const Json& newValues;       // an object
    std::string_view operation;  // "insert", "update", "archive", "correction", "conflict_resolution"
    std::optional<std::int64_t> baseVersion = std::nullopt;
    // The values before the change; a key it lacks counts as changed and gets no old value.
    const Json* oldValues = nullptr;
    // The record of a decision on an operation made earlier: it carries that operation's id, not the
    // context's.
    std::optional<std::string_view> operationId = std::nullopt;
    // The old and new values are written as given, none dropped as unchanged; the changed fields are the old
    // keys followed by the new keys not among them.
    bool valuesAsGiven = false;
};

// Writes one audit_log record per changed row, inside the transaction of the context.
class AuditWriter {
  public:
    // A key is unchanged when the old values hold it with the same JSON text. An update with no changed
    // key writes nothing; an "insert" always writes its record.
    static void write(const WriteContext& context, const AuditRecord& record);
};

}  // namespace norvane
