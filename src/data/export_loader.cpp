/*
 * Turns the text of an export into rows of six tables. The text is parsed and its format and
 * version are checked before the database is touched; a text that fails to parse is scanned again
 * just to word the error. Inside one transaction each list is then checked for shape, converted
 * and inserted, table by table, and the row counts are gathered along with the lists that were not
 * loaded. An exception at any point leaves through the transaction, so tables already filled are
 * undone with it.
 */
#include "data/export_loader.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json.h"
#include "data/app_database.h"
#include "data/server_rows.h"

namespace norvane {

namespace {

constexpr std::string_view formatMarker = "norvane-export";
constexpr int formatVersion = 1;

// Given both to the parser and to the fault scan; with different limits, a text refused for its
// depth could be reported as damaged.
constexpr int maxExportDepth = 64;
// Must name the same tables as the loadRows calls in loadExport. A table loaded but missing here
// would also be reported as left out, and one listed but not loaded would go unreported.
constexpr std::string_view loadedTables[] = {"device_types",       "locations",     "devices",
                                             "device_identifiers", "device_events", "assembly_memberships"};

// Why the text is no export, told from what the JSON reader saw.
std::string unreadableText(std::string_view text) {
    // When the scan finds no fault of its own, the text still counts as malformed, since the
    // parser has already refused it.
    switch (jsonFaultOf(text, maxExportDepth).value_or(JsonFault::malformed)) {
        case JsonFault::empty:
            return "Файл выгрузки пуст";
        case JsonFault::cutOff:
            return "Файл выгрузки оборван: он записан или скачан не до конца";
        case JsonFault::tooDeep:
            return "Файл выгрузки не читается: данные в нём вложены слишком глубоко";
        case JsonFault::malformed:
            break;
    }
    return "Файл выгрузки не читается: его текст повреждён";
}

// The lists of the file the load leaves out, with their rows.
std::vector<std::pair<std::string, std::int64_t>> listsLeftOut(const Json& tables) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [name, list] : tables.items()) {
        // Empty lists and values that are not lists lose no rows, so they go unreported: an
        // unknown table with 3 rows gives its name and 3, one with [] gives nothing.
        if (!list.is_array() || list.empty()) continue;
        if (std::find(std::begin(loadedTables), std::end(loadedTables), name) != std::end(loadedTables))
            continue;
        out.emplace_back(name, static_cast<std::int64_t>(list.size()));
    }
    return out;
}

// The list of one table: missing or null is no rows; anything but a list of objects fails the load.
const Json& listOf(const Json& tables, const char* table) {
    // Static because the function returns a reference, which must outlive the call.
    static const Json none = Json::array();
    const auto it = tables.find(table);
    if (it == tables.end() || it->is_null()) return none;
    // A table without a title is shown in the messages under its raw name.
    const std::string title = "«" + tableTitleOf(table).value_or(table) + "»";
    if (!it->is_array())
        throw ValueTypeError("Выгрузка повреждена: таблица " + title + " записана не списком");
    for (const Json& row : *it) {
        if (!row.is_object())
            throw ValueTypeError("Выгрузка повреждена: в таблице " + title + " есть запись неверного вида");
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

LoadResult loadExport(AppDatabase& database, std::string_view text, const Clock& clock) {
    const auto decoded = parseJson(text, maxExportDepth);
    if (!decoded) throw ValueFormatError(unreadableText(text));
    const Json& file = *decoded;
    // For a file that is not an object, end() stands in for the lookup; the condition below tests
    // is_object first, so that iterator is never dereferenced.
    const auto format = file.is_object() ? file.find("format") : file.end();
    if (!file.is_object() || format == file.end() || !format->is_string() ||
        format->get_ref<const std::string&>() != formatMarker) {
        throw LoadRefused("Файл не похож на выгрузку Norvane");
    }
    const auto version = file.find("format_version");
    // JSON numbers compare by value, so 1 and 1.0 both pass, while the string "1" is refused.
    const bool knownVersion =
        version != file.end() && version->is_number() && *version == Json(formatVersion);
    if (!knownVersion) {
        const std::string shown = version == file.end() ? "null" : dumpJson(*version);
        throw LoadRefused("Версия формата выгрузки " + shown + " не поддерживается (ожидается " +
                          std::to_string(formatVersion) + ")");
    }
    // Points into decoded, which lives until the function returns, so the transaction body can use
    // it.
    const auto tablesEntry = file.find("tables");

    return database.transaction([&] {
        // Tested inside the load's own transaction, so that no other write (or a second load) can come
        // between the test and the inserts.
        if (!database.isEmpty()) {
            throw LoadRefused(
                "Локальная база не пуста. Загрузка поверх существующих данных слила бы две истории в одну");
        }
        const Json none = Json::object();
        // A missing or null "tables" entry is an empty export: the load succeeds with every count
        // at 0.
        const bool hasTables = tablesEntry != file.end() && !tablesEntry->is_null();
        if (hasTables && !tablesEntry->is_object()) {
            throw ValueTypeError("Выгрузка повреждена: её таблицы записаны в неверном виде");
        }
        const Json& tables = hasTables ? *tablesEntry : none;
        LoadResult result;
        // Types and locations go in before devices, and devices before identifiers, events and
        // memberships, so that a row can refer to one from an earlier table.
        result.counts.emplace_back(
            "device_types", loadRows(database.deviceTypes(), listOf(tables, "device_types"), deviceTypeOf));
        // The rows are copied into a vector for reordering. Locations dropped there are not
        // counted: of 5 in the file with 1 lacking its parent, the count is 4.
        result.counts.emplace_back(
            "locations", loadRows(database.locations(),
                                  locationsParentsFirst(listOf(tables, "locations").get<std::vector<Json>>()),
                                  locationOf));
        result.counts.emplace_back("devices",
                                   loadRows(database.devices(), listOf(tables, "devices"), deviceOf));
        result.counts.emplace_back(
            "device_identifiers",
            loadRows(database.deviceIdentifiers(), listOf(tables, "device_identifiers"), identifierOf));
        // The lambda passes the caller's clock on to eventOf, which takes it besides the row.
        result.counts.emplace_back("device_events",
                                   loadRows(database.deviceEvents(), listOf(tables, "device_events"),
                                            [&](const Json& row) { return eventOf(row, clock); }));
        result.counts.emplace_back(
            "assembly_memberships",
            loadRows(database.assemblyMemberships(), listOf(tables, "assembly_memberships"), membershipOf));
        result.notLoaded = listsLeftOut(tables);
        return result;
    });
}

}  // namespace norvane
