#include "data/migrations.h"

#include <sqlite3.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "data/app_database.h"
#include "data/identifiers.h"
#include "data/outbox_vocabulary.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Files before version 6 stored "sent" and "error", and a row caught "sending" was never answered.
std::string legacyStatusMapping() {
    const auto quoted = [](OutboxStatus status) { return "'" + std::string(codeOf(status)) + "'"; };
    return "CASE status WHEN 'sent' THEN " + quoted(OutboxStatus::confirmed) + " WHEN 'error' THEN " +
           quoted(OutboxStatus::failedRetryable) + " WHEN 'sending' THEN " + quoted(OutboxStatus::pending) +
           " ELSE status END";
}

Json sqlToJson(const SqlValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return nullptr;
}

class Upgrade {
  public:
    Upgrade(AppDatabase& database, int from) : db_(database), from_(from) {}

    void run() {
        if (from_ < 2) {
            db_.execute("ALTER TABLE devices ADD COLUMN display_name_normalized TEXT NOT NULL DEFAULT ''");
            fillNormalizedNames();
        }
        if (from_ < 3) {
            addColumn(DeviceEvent::spec(), "details_json");
            addColumn(DeviceEvent::spec(), "actor_text");
            addColumn(AssemblyMembership::spec(), "install_event_id");
            addColumn(AssemblyMembership::spec(), "remove_event_id");
        }
        if (from_ < 4) {
            createTable(FileBlob::spec());
            createTable(AttachmentLink::spec());
            createTable(FileSaveJournalData::spec());
        }
        if (from_ < 5) {
            rebuild(Device::spec(), {"version", "server_version"});
            rebuild(DeviceEvent::spec(), {"correction_of_event_id"});
            rebuild(DeviceIdentifier::spec(), {});
            rebuild(AssemblyMembership::spec(), {});
            createTable(AuditLogData::spec());
            createTable(IntegrityIssue::spec());
            createTable(AppSetting::spec());
        }
        if (from_ < 6) {
            if (from_ == 5) rebuild(Device::spec(), {"server_version"});
            rebuild(SyncOutboxData::spec(), {"entity_ids", "attempts", "updated_at", "response"},
                    {{"status", legacyStatusMapping()}});
            createTable(HeldChange::spec());
            fillEntityIds();
            completeLegacyDates();
        }
        // Files older than 4 got the table with this column when it was created above.
        if (from_ >= 4 && from_ < 7) addColumn(FileBlob::spec(), "uploaded_at");
        if (from_ < 7) completeLegacyAttachments();
        if (from_ < 8) {
            createTable(Project::spec());
            createTable(ProjectDeviceLink::spec());
        }
        if (from_ == 8) rebuild(Project::spec(), {"parent_id"});
        db_.createPlainIndexes();
    }

  private:
    // The column as today's table defines it.
    void addColumn(const TableSpec& table, std::string_view column) {
        for (const ColumnSpec& spec : table.columns) {
            if (spec.sqlName == column) {
                db_.execute("ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + spec.definition());
                return;
            }
        }
        throw DatabaseError("В таблице " + std::string(table.name) + " нет столбца " + std::string(column));
    }

    void createTable(const TableSpec& table) { db_.execute(table.createSql()); }

    // Replaces the table by one of today's definition, copying every row; the new columns take their
    // defaults, a column with an expression is computed from the old row.
    void rebuild(const TableSpec& table, const std::set<std::string>& newColumns,
                 const std::map<std::string, std::string>& expressions = {}) {
        const std::string name = table.name;
        const std::string copy = "tmp_for_copy_" + name;
        std::vector<std::string> dependents;
        for (const ResultRow& row : db_.select(
                 "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger', 'view') "
                 "AND sql IS NOT NULL",
                 params(name))) {
            dependents.push_back(row.text("sql").value_or(""));
        }
        // A copy left behind by a build that did not run its upgrade atomically must not receive our rows.
        db_.execute("DROP TABLE IF EXISTS " + quotedName(copy));
        db_.execute(table.createSql(copy));

        std::string targets;
        std::string sources;
        for (const ColumnSpec& column : table.columns) {
            if (newColumns.contains(column.sqlName)) continue;
            if (!targets.empty()) {
                targets += ", ";
                sources += ", ";
            }
            targets += quotedName(column.sqlName);
            const auto expression = expressions.find(column.sqlName);
            sources += expression != expressions.end() ? expression->second : quotedName(column.sqlName);
        }
        const std::string copyRows = "INSERT INTO " + quotedName(copy) + " (" + targets + ") SELECT " +
                                     sources + " FROM " + quotedName(name);
        try {
            db_.execute(copyRows);
        } catch (const DatabaseError&) {
            reportRefusedRow(table, copy, copyRows);
            throw;
        }
        db_.execute("DROP TABLE " + quotedName(name));
        db_.execute("ALTER TABLE " + quotedName(copy) + " RENAME TO " + quotedName(name));
        for (const std::string& statement : dependents) db_.execute(statement);
    }

    // The bulk copy stopped at some row; copy row by row to name the first one today's table refuses.
    void reportRefusedRow(const TableSpec& table, const std::string& copy, const std::string& copyRows) {
        const std::string name = table.name;
        for (const ResultRow& row :
             db_.select("SELECT rowid AS r, id FROM " + quotedName(name) + " ORDER BY rowid")) {
            try {
                db_.execute(copyRows + " WHERE rowid = ?", params(row.integer("r").value_or(0)));
            } catch (const DatabaseError&) {
                std::string reason = sqlite3_errmsg(db_.connection().rawHandle());
                for (size_t at = reason.find(copy); at != std::string::npos; at = reason.find(copy, at)) {
                    reason.replace(at, copy.size(), name);
                }
                throw DatabaseError("запись «" + row.text("id").value_or("") + "» таблицы " + name +
                                    " не соответствует правилам текущей версии (" + reason + ")");
            }
        }
    }

    void fillNormalizedNames() {
        const auto rows = db_.select("SELECT id, display_name FROM devices");
        db_.transaction([&] {
            for (const ResultRow& row : rows) {
                db_.execute("UPDATE devices SET display_name_normalized = ? WHERE id = ?",
                            params(normalizeName(row.text("display_name").value_or("")), row["id"]));
            }
        });
    }

    void fillEntityIds() {
        for (const ResultRow& row : db_.select("SELECT id, payload FROM sync_outbox")) {
            const auto payload = parseJson(row.text("payload").value_or(""));
            if (!payload) continue;
            db_.execute("UPDATE sync_outbox SET entity_ids = ? WHERE id = ?",
                        params(dumpJson(Json(entityIdsOf(*payload))), row["id"]));
        }
    }

    // Partial date edits carry all four date values, the added ones unchanged, as the device had them then.
    void completeLegacyDates() {
        static const std::array<const char*, 4> keys = {"manufactured_year", "manufactured_month",
                                                        "manufactured_day", "manufactured_date_is_estimated"};
        // Per device: the four values as they stood right after the edit being looked at.
        std::map<std::string, std::array<Json, 4>> standing;
        for (const ResultRow& row : db_.select("SELECT id, payload, status FROM sync_outbox WHERE kind = ? "
                                               "ORDER BY created_at DESC, rowid DESC",
                                               params(codeOf(OutboxKind::updateDevice)))) {
            auto payload = parseJson(row.text("payload").value_or(""));
            if (!payload || !payload->is_object()) continue;
            const auto changesAt = payload->find("changes");
            const auto deviceAt = payload->find("device_id");
            if (changesAt == payload->end() || !changesAt->is_object()) continue;
            if (deviceAt == payload->end() || !deviceAt->is_string()) continue;
            const std::string deviceId = deviceAt->get<std::string>();
            Json& changes = *changesAt;

            if (!standing.contains(deviceId)) {
                const auto device = db_.selectFirst(
                    "SELECT manufactured_year, manufactured_month, manufactured_day, "
                    "manufactured_date_is_estimated "
                    "FROM devices WHERE id = ?",
                    params(deviceId));
                if (!device) continue;
                standing[deviceId] = {
                    sqlToJson((*device)["manufactured_year"]), sqlToJson((*device)["manufactured_month"]),
                    sqlToJson((*device)["manufactured_day"]),
                    Json(device->integer("manufactured_date_is_estimated").value_or(0) != 0)};
            }
            auto& values = standing[deviceId];

            size_t present = 0;
            for (const char* key : keys) present += changes.contains(key) ? 1 : 0;
            if (present > 0 && present < keys.size() &&
                outboxStatusOf(row.text("status").value_or("")) != OutboxStatus::confirmed) {
                for (size_t i = 0; i < keys.size(); ++i) {
                    if (changes.contains(keys[i])) continue;
                    Json unchanged = Json::object();
                    unchanged["old"] = values[i];
                    unchanged["new"] = values[i];
                    changes[keys[i]] = std::move(unchanged);
                }
                db_.execute("UPDATE sync_outbox SET payload = ? WHERE id = ?",
                            params(dumpJson(*payload), row["id"]));
            }
            for (size_t i = 0; i < keys.size(); ++i) {
                const auto entry = changes.find(keys[i]);
                if (entry == changes.end() || !entry->is_object()) continue;
                const auto old = entry->find("old");
                values[i] = old != entry->end() ? *old : Json(nullptr);
            }
        }
    }

    // Unconfirmed attachment operations that name no target get the target and file details of their link.
    void completeLegacyAttachments() {
        static const std::array<const char*, 4> targets = {"device_id", "event_id", "device_type_id",
                                                           "location_id"};
        for (const ResultRow& row :
             db_.select("SELECT id, payload FROM sync_outbox WHERE kind = ? AND status != ?",
                        params(codeOf(OutboxKind::attachment), codeOf(OutboxStatus::confirmed)))) {
            auto parsed = parseJson(row.text("payload").value_or(""));
            if (!parsed || !parsed->is_object()) continue;
            Json& payload = *parsed;
            bool named = false;
            for (const char* key : targets)
                named = named || (payload.contains(key) && payload[key].is_string());
            if (named) continue;
            if (!payload.contains("link_id") || !payload["link_id"].is_string()) continue;
            const auto link = db_.selectFirst(
                "SELECT device_type_id, device_id, event_id, location_id, caption FROM attachment_links "
                "WHERE id = ?",
                params(payload["link_id"].get<std::string>()));
            if (!link) continue;
            for (const char* key : targets) {
                if (!link->isNull(key)) payload[key] = sqlToJson((*link)[key]);
            }
            if (!link->isNull("caption")) payload["caption"] = sqlToJson((*link)["caption"]);
            if (payload.contains("blob_id") && payload["blob_id"].is_string()) {
                const auto blob =
                    db_.selectFirst("SELECT original_filename, mime_type FROM file_blobs WHERE id = ?",
                                    params(payload["blob_id"].get<std::string>()));
                if (blob) {
                    if (!payload.contains("file_name") || payload["file_name"].is_null()) {
                        payload["file_name"] = sqlToJson((*blob)["original_filename"]);
                    }
                    if (!payload.contains("mime_type") || payload["mime_type"].is_null()) {
                        payload["mime_type"] = sqlToJson((*blob)["mime_type"]);
                    }
                }
            }
            db_.execute("UPDATE sync_outbox SET payload = ?, entity_ids = ? WHERE id = ?",
                        params(dumpJson(payload), dumpJson(Json(entityIdsOf(payload))), row["id"]));
        }
    }

    AppDatabase& db_;
    int from_;
};

// "<file>.v<version>.bak", or "<file>.v<version>.<n>.bak" with the first free n from 1 on.
fs::path backupPathFor(const fs::path& file, int version) {
    const std::string stem = file.filename().string() + ".v" + std::to_string(version);
    fs::path candidate = file.parent_path() / (stem + ".bak");
    for (int counter = 1;; ++counter) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
        candidate = file.parent_path() / (stem + "." + std::to_string(counter) + ".bak");
    }
}

// A page-by-page copy through SQLite, so that a journal or write-ahead log of the file is taken into account.
void backUp(Database& database, const fs::path& target) {
    sqlite3* copy = nullptr;
    int code =
        sqlite3_open_v2(target.string().c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code == SQLITE_OK) {
        if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", database.rawHandle(), "main")) {
            const int step = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            code = step == SQLITE_DONE ? sqlite3_errcode(copy) : step;
        } else {
            code = sqlite3_errcode(copy);
        }
    }
    const std::string message = copy ? sqlite3_errmsg(copy) : sqlite3_errstr(code);
    sqlite3_close_v2(copy);
    if (code != SQLITE_OK) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw DatabaseError("Не удалось сохранить копию базы данных «" + database.file().string() + "» в «" +
                            target.string() + "» перед её обновлением: " + message +
                            ". Файл оставлен без изменений.");
    }
}

}  // namespace

void upgradeDatabase(AppDatabase& database, int storedVersion) {
    Database& connection = database.connection();
    std::error_code error;
    if (fs::is_regular_file(connection.file(), error)) {
        backUp(connection, backupPathFor(connection.file(), storedVersion));
    }
    // Foreign keys stay off for the whole upgrade: dropping a rebuilt table must not cascade. The pragma
    // has no effect inside a transaction, so it is set before the transaction begins.
    connection.execute("PRAGMA foreign_keys = OFF");
    try {
        // One transaction, the new version number included: the file is either upgraded and labelled as
        // such, or left exactly as it was, so every later opening starts from the same state.
        database.transaction([&] {
            Upgrade(database, storedVersion).run();
            database.execute("PRAGMA user_version = " + std::to_string(AppDatabase::schemaVersion));
        });
    } catch (const std::exception& failure) {
        throw DatabaseError("Не удалось обновить базу данных «" + connection.file().string() +
                            "» со схемы версии " + std::to_string(storedVersion) + ": " + failure.what() +
                            ". Файл оставлен без изменений.");
    }
}

}  // namespace norvane
