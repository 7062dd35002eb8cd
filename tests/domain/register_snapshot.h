#pragma once

#include <string>

#include "data/app_database.h"

namespace norvane::test {

// Every row of the tables an operation writes, as text: equal before and after a refused operation when
// the refusal left nothing behind.
inline std::string registerSnapshot(AppDatabase& db) {
    std::string out;
    for (const char* table : {"devices", "device_identifiers", "assembly_memberships", "device_events",
                              "projects", "project_device_links", "audit_log", "sync_outbox"}) {
        out += std::string(table) + ":\n";
        for (const auto& row : db.select(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
            for (size_t i = 0; i < row.size(); ++i) out += table_detail::valueText(row.at(i)) + "|";
            out += "\n";
        }
    }
    return out;
}

}  // namespace norvane::test
