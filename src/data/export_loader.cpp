#include "data/export_loader.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json.h"
#include "data/app_database.h"
#include "data/server_rows.h"

namespace norvane {

namespace {

constexpr std::string_view formatMarker = "norvane-export";
constexpr int formatVersion = 1;

// The list of one table: missing or null is no rows; anything but a list of objects fails the load.
const Json& listOf(const Json& tables, const char* table) {
    static const Json none = Json::array();
    const auto it = tables.find(table);
    if (it == tables.end() || it->is_null()) return none;
    if (!it->is_array()) {
        throw ValueTypeError(std::string("Выгрузка: таблица \"") + table + "\" должна быть списком строк");
    }
    for (const Json& row : *it) {
        if (!row.is_object()) {
            throw ValueTypeError(std::string("Выгрузка: строки таблицы \"") + table +
                                 "\" должны быть объектами JSON");
        }
    }
    return *it;
}

// Converts every row first, then inserts them all with plain inserts (a clash fails, nothing is replaced).
template <class TableType, class Rows, class Convert>
std::int64_t loadRows(TableType& table, const Rows& rows, Convert&& convert) {
    std::vector<typename TableType::CompanionType> records;
    records.reserve(rows.size());
    for (const Json& row : rows) records.push_back(convert(row));
    for (const auto& record : records) table.insert(record);
    return static_cast<std::int64_t>(records.size());
}

}  // namespace

std::int64_t LoadResult::total() const {
    std::int64_t sum = 0;
    for (const auto& [table, count] : counts) sum += count;
    return sum;
}

LoadResult loadExport(AppDatabase& database, std::string_view text, const Clock& clock) {
    const auto decoded = parseJson(text);
    if (!decoded) {
        throw ValueFormatError(
            "Файл выгрузки не читается как JSON: текст повреждён или вложен слишком глубоко");
    }
    const Json& file = *decoded;
    const auto format = file.is_object() ? file.find("format") : file.end();
    if (!file.is_object() || format == file.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != formatMarker) {
        throw LoadRefused("Файл не похож на выгрузку Norvane");
    }
    const auto version = file.find("format_version");
    const bool knownVersion =
        version != file.end() && version->is_number() && *version == Json(formatVersion);
    if (!knownVersion) {
        const std::string shown = version == file.end() ? "null" : dumpJson(*version);
        throw LoadRefused("Версия формата выгрузки " + shown + " не поддерживается (ожидается " +
                          std::to_string(formatVersion) + ")");
    }
    const auto tablesEntry = file.find("tables");

    return database.transaction([&] {
        // Tested inside the load's own transaction, so that no other write (or a second load) can come
        // between the test and the inserts.
        if (!database.isEmpty()) {
            throw LoadRefused(
                "Локальная база не пуста. Загрузка поверх существующих данных слила бы две истории в одну");
        }
        const Json none = Json::object();
        const bool hasTables = tablesEntry != file.end() && !tablesEntry->is_null();
        if (hasTables && !tablesEntry->is_object()) {
            throw ValueTypeError("Выгрузка: \"tables\" должно быть объектом JSON");
        }
        const Json& tables = hasTables ? *tablesEntry : none;
        LoadResult result;
        result.counts.emplace_back(
            "device_types", loadRows(database.deviceTypes(), listOf(tables, "device_types"), deviceTypeOf));
        result.counts.emplace_back(
            "locations", loadRows(database.locations(),
                                  locationsParentsFirst(listOf(tables, "locations").get<std::vector<Json>>()),
                                  locationOf));
        result.counts.emplace_back("devices",
                                   loadRows(database.devices(), listOf(tables, "devices"), deviceOf));
        result.counts.emplace_back(
            "device_identifiers",
            loadRows(database.deviceIdentifiers(), listOf(tables, "device_identifiers"), identifierOf));
        result.counts.emplace_back("device_events",
                                   loadRows(database.deviceEvents(), listOf(tables, "device_events"),
                                            [&](const Json& row) { return eventOf(row, clock); }));
        result.counts.emplace_back(
            "assembly_memberships",
            loadRows(database.assemblyMemberships(), listOf(tables, "assembly_memberships"), membershipOf));
        return result;
    });
}

}  // namespace norvane
