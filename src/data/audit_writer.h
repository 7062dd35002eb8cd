#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/instant.h"
#include "common/json.h"

namespace norvane {

class AppDatabase;

// The optional arguments of AuditWriter::write.
struct AuditOptions {
    std::optional<std::int64_t> baseVersion;
    // The values before the change; a key it lacks counts as changed and gets no old value.
    const Json* oldValues = nullptr;
};

// Writes one audit_log record per changed row, inside the caller's transaction (refused outside one).
class AuditWriter {
public:
    using Options = AuditOptions;

    explicit AuditWriter(AppDatabase& db) : db_(&db) {}

    // A key is unchanged when the old values hold it with the same JSON text. An update with no changed
    // key writes nothing; an "insert" always writes its record.
    void write(const std::optional<std::string>& actorText, Instant time, const std::string& entityId,
               const std::string& entityKind, const Json& newValues, const std::string& operation,
               const std::string& operationId, const Options& options = {});

private:
    AppDatabase* db_;
};

}  // namespace norvane
