/*
 * Turns JSON rows from the server into change records and writes them to the local tables.
 * upsertServerRow picks a converter by table name; the converter runs serverRowOf, which visits
 * the slots of the record, reads each value through RowReader and then lets a table-specific step
 * fill the derived columns. File records take another path: upsertServerBlob looks up the stored
 * record first, then inserts a new one or fills gaps in the old. locationsParentsFirst touches no
 * database and only orders rows so that parents can be stored before children. Conversion throws
 * before the write of its row, so a malformed row changes nothing in its table.
 */
#include "data/server_rows.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/errors.h"
#include "data/app_database.h"
#include "data/identifiers.h"

namespace norvane {

namespace {

// Reads the keys of one server row of one table; every failure names the table, the key and the expected
// type, never the value (a row may carry anything a user typed).
class RowReader {
  public:
    // The reader keeps a reference to the row and the bare name pointer, so both must outlive it.
    // The object check belongs here because find() on a JSON value of another type reports "no
    // such key", which would make a bad row look like an empty one.
    RowReader(const Json& row, const char* table) : row_(row), table_(table) {
        if (!row.is_object()) throw ValueTypeError(prefix() + " должна быть объектом JSON");
    }

    // A missing key, a null and a value of the wrong type give the same error, since find()
    // already folds the first two into nullptr. An empty string passes.
    std::string required(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr || !value->is_string()) {
            throw ValueTypeError(prefix() + ": обязательное значение \"" + key + "\" должно быть текстом");
        }
        return value->get<std::string>();
    }

    // Missing and null come back as nullopt, which leaves the choice between NULL and a default to
    // the caller. An empty string is a value here, unlike in jsonText.
    std::optional<std::string> text(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) typeError(key, "текстом");
        return value->get<std::string>();
    }

    std::optional<std::int64_t> integer(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        // The type test lets floating-point numbers through as well as integers. jsonToInt64 then
        // decides, and an empty result is reported as a format error, not a type error.
        if (!value->is_number()) typeError(key, "числом");
        const auto number = jsonToInt64(*value);
        if (!number) {
            throw ValueFormatError(prefix() + ": число в \"" + key + "\" не помещается в 64-битное целое");
        }
        return number;
    }

    std::optional<bool> boolean(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        // Only JSON true and false pass; 0 and 1 are rejected here although the SQL column stores
        // flags as integers.
        if (!value->is_boolean()) typeError(key, "true или false");
        return value->get<bool>();
    }

    std::optional<Instant> time(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) typeError(key, "текстом даты ISO-8601");
        const auto instant = parseInstant(value->get_ref<const std::string&>());
        if (!instant) {
            throw ValueFormatError(prefix() + ": значение \"" + key + "\" не является датой ISO-8601");
        }
        return instant;
    }

    // A string is kept as it is (an empty one is no value); any other JSON value as its compact text.
    std::optional<std::string> jsonText(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        // Dumping a string would wrap it in quotes and escape its content. With this branch, a
        // string holding {"a":1} and an object {"a":1} both end up as the text {"a":1}.
        if (value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            if (text.empty()) return std::nullopt;
            return text;
        }
        return dumpJson(*value);
    }

  private:
    // The returned pointer leads into the row itself, so it is valid only while the row lives and
    // is not changed. The typed readers above all go through here, which is what makes a missing
    // key and null alike for them.
    const Json* find(const char* key) const {
        const auto it = row_.find(key);
        if (it == row_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    std::string prefix() const { return std::string("Строка таблицы ") + table_; }
    // Being [[noreturn]], it lets the readers go on to use the value right after a failed type
    // test without a return of their own.
    [[noreturn]] void typeError(const char* key, const char* expected) const {
        throw ValueTypeError(prefix() + ": значение \"" + key + "\" должно быть " + expected);
    }

    const Json& row_;
    const char* table_;
};

// The member, or nullptr when the row lacks it or holds null there.
const Json* presentMember(const Json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return nullptr;
    return &*it;
}

// What a table's converter does beyond reading each column from the key of its name.
struct ServerRowRules {
    // Columns the table's own step sets; their keys are never read.
    std::initializer_list<std::string_view> derived;
    // Text columns that take any JSON value (RowReader::jsonText).
    std::initializer_list<std::string_view> jsonText;
};

// Compares the characters, not the pointers, so a column name from a table's spec matches an equal
// literal in the rules. A linear search is enough for lists of one or two names.
bool listed(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The identity of a row and its links to other rows cannot be made up: such a key must be there.
bool requiredKey(const TableSpec& table, const ColumnSpec& column) {
    // A constraint text on a text column is taken as the sign of a link. A NOT NULL text column
    // that is neither key nor constrained falls back to defaultText, and number, flag and time
    // columns never count as required here.
    return column.kind == ColumnKind::Text && column.requiredOnInsert() &&
           (table.inPrimaryKey(column) || column.constraint != nullptr);
}

// The value of a column's SQL default, for a missing key; a column without one takes its kind's zero value.
std::string defaultText(const ColumnSpec& column) {
    if (column.defaultSql == nullptr) return {};
    std::string_view literal = column.defaultSql;
    // The default is SQL source text, so a text literal still has its quotes: 'active' is 8
    // characters long and substr(1, 6) leaves active. The size test keeps a single quote character
    // from counting as both the opening and the closing one.
    if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'') {
        literal = literal.substr(1, literal.size() - 2);
    }
    return std::string(literal);
}
std::int64_t defaultInteger(const ColumnSpec& column) {
    // The default must start with an integer literal; std::stoll throws for other text.
    return column.defaultSql == nullptr ? 0 : std::stoll(column.defaultSql);
}

// The overload is chosen by the type of the slot. All four share one parameter list, some of it
// unused, so that the generic lambda in serverRowOf can call them in the same way.
void readColumn(const RowReader& read, const TableSpec& table, const ColumnSpec& column,
                const ServerRowRules& rules, const Clock&, Value<std::string>& slot) {
    const char* key = column.sqlName;
    // This test comes first because the other branches accept strings only and would fail a column
    // that may hold an object or array.
    if (listed(rules.jsonText, key)) {
        slot = read.jsonText(key);
    } else if (requiredKey(table, column)) {
        slot = read.required(key);
    } else if (column.nullable) {
        slot = read.text(key);
    } else {
        slot = read.text(key).value_or(defaultText(column));
    }
}
void readColumn(const RowReader& read, const TableSpec&, const ColumnSpec& column, const ServerRowRules&,
                const Clock&, Value<std::int64_t>& slot) {
    const auto number = read.integer(column.sqlName);
    // A nullable column becomes NULL for a missing key even if it has an SQL default; the default
    // is used only where NULL is not allowed.
    if (column.nullable) {
        slot = number;
    } else {
        // The argument of value_or is evaluated even when the row has the number, so the default
        // of each NOT NULL integer column must be parseable for every row.
        slot = number.value_or(defaultInteger(column));
    }
}
void readColumn(const RowReader& read, const TableSpec&, const ColumnSpec& column, const ServerRowRules&,
                const Clock&, Value<bool>& slot) {
    const auto flag = read.boolean(column.sqlName);
    if (column.nullable) {
        slot = flag;
    } else {
        // The SQL default of a flag is a number: "1" gives true, "0" or no default gives false.
        slot = flag.value_or(defaultInteger(column) != 0);
    }
}
// A time that a row needs and does not give is the time of the conversion.
void readColumn(const RowReader& read, const TableSpec&, const ColumnSpec& column, const ServerRowRules&,
                const Clock& clock, Value<Instant>& slot) {
    const auto time = read.time(column.sqlName);
    if (column.nullable) {
        slot = time;
    } else {
        // The clock is asked only when the time is missing, and once for each such column.
        slot = time ? *time : clock();
    }
}

// The change record of one server row with every column present: each column read from the key of its name
// (missing keys give the column's default or NULL), then the table's own step for the derived columns.
template <class Companion, class Step>
Companion serverRowOf(const Json& row, const ServerRowRules& rules, const Clock& clock, Step step) {
    // The spec supplies both the table name for error texts and the column descriptions that go
    // with the slots of the record.
    const TableSpec& table = Companion::spec();
    const RowReader read(row, table.name);
    Companion change;
    forEachSlot(change, [&](const ColumnSpec& column, auto& slot) {
        // A derived column is skipped even if the server sends a key of that name, so the value
        // computed locally is the one stored. Its slot stays unset until the step below runs.
        if (!listed(rules.derived, column.sqlName)) readColumn(read, table, column, rules, clock, slot);
    });
    // The step has to come after the loop because it computes from columns already read. It must
    // set each column named in rules.derived, or the record would lack that column.
    step(read, change);
    return change;
}

template <class Companion>
Companion serverRowOf(const Json& row) {
    // The form for tables without derived or free-form JSON columns; times missing from the row
    // come from the system clock.
    return serverRowOf<Companion>(row, {}, systemClock(), [](const RowReader&, Companion&) {});
}

}  // namespace

DeviceTypesCompanion deviceTypeOf(const Json& row) { return serverRowOf<DeviceTypesCompanion>(row); }

LocationsCompanion locationOf(const Json& row) { return serverRowOf<LocationsCompanion>(row); }

DevicesCompanion deviceOf(const Json& row) {
    // The step gets the reader as well as the record because server_version is filled from a key
    // of another name, "version". That optional is assigned as it was read, so a row without
    // "version" gives no server version instead of a default.
    return serverRowOf<DevicesCompanion>(row, {.derived = {"display_name_normalized", "server_version"}},
                                         systemClock(), [](const RowReader& read, DevicesCompanion& c) {
                                             c.displayNameNormalized = normalizeName(c.displayName.value());
                                             // The server's version is both the last known server version and
                                             // the local one.
                                             c.serverVersion = read.integer("version");
                                         });
}

DeviceIdentifiersCompanion identifierOf(const Json& row) {
    // The original code is stored as sent, and the normalised one is always computed from it, so
    // the two cannot disagree after a conversion.
    return serverRowOf<DeviceIdentifiersCompanion>(row, {.derived = {"code_normalized"}}, systemClock(),
                                                   [](const RowReader&, DeviceIdentifiersCompanion& c) {
                                                       c.codeNormalized =
                                                           normalizeCode(c.codeOriginal.value());
                                                   });
}

DeviceEventsCompanion eventOf(const Json& row, const Clock& clock) {
    // details_json may arrive as an object or array; naming it here sends it through
    // RowReader::jsonText instead of the string-only reader.
    return serverRowOf<DeviceEventsCompanion>(row, {.jsonText = {"details_json"}}, clock,
                                              [](const RowReader&, DeviceEventsCompanion&) {});
}

AssemblyMembershipsCompanion membershipOf(const Json& row) {
    return serverRowOf<AssemblyMembershipsCompanion>(row);
}

AttachmentLinksCompanion attachmentLinkOf(const Json& row, const Clock& clock) {
    return serverRowOf<AttachmentLinksCompanion>(row, {}, clock,
                                                 [](const RowReader&, AttachmentLinksCompanion&) {});
}

ProjectsCompanion projectOf(const Json& row, const Clock& clock) {
    return serverRowOf<ProjectsCompanion>(
        row, {.derived = {"name_normalized", "code_normalized"}}, clock,
        [](const RowReader&, ProjectsCompanion& c) {
            // Both normalised columns are computed from the values just read. A project may have
            // no code, so the code is tested before value() is called, and a missing code gives a
            // NULL normalised code.
            c.nameNormalized = normalizeName(c.name.value());
            // Project codes are compared like names, in lower case.
            c.codeNormalized =
                c.code.hasValue() ? std::optional<std::string>(normalizeName(c.code.value())) : std::nullopt;
        });
}

ProjectDeviceLinksCompanion projectLinkOf(const Json& row, const Clock& clock) {
    return serverRowOf<ProjectDeviceLinksCompanion>(row, {}, clock,
                                                    [](const RowReader&, ProjectDeviceLinksCompanion&) {});
}

std::optional<Instant> dateTimeOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // The rule is that of RowReader::time, but for a bare value: no table or key is known here, so
    // the error cannot name one.
    if (!value.is_string()) throw ValueTypeError("Время в строке сервера должно быть текстом даты ISO-8601");
    const auto instant = parseInstant(value.get_ref<const std::string&>());
    if (!instant) throw ValueFormatError("Время в строке сервера не является датой ISO-8601");
    return instant;
}

std::optional<std::int64_t> intOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // As in RowReader::integer, a wrong type and a number that does not convert are separate kinds
    // of error.
    if (!value.is_number()) throw ValueTypeError("Число в строке сервера должно быть числом JSON");
    const auto number = jsonToInt64(value);
    if (!number) throw ValueFormatError("Число в строке сервера не помещается в 64-битное целое");
    return number;
}

std::optional<std::string> jsonTextOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // Follows RowReader::jsonText: a string must not be dumped, since that would add quotes around
    // it.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    return dumpJson(value);
}

const std::vector<std::string_view>& serverTables() {
    // Built on the first call and shared afterwards; the views point at literals, so they stay
    // valid. The names must match the branches of upsertServerRow: one added here without a branch
    // there ends in its exception.
    static const std::vector<std::string_view> tables = {"device_types",  "locations",
                                                         "devices",       "device_identifiers",
                                                         "device_events", "assembly_memberships",
                                                         "file_blobs",    "attachment_links",
                                                         "projects",      "project_device_links"};
    return tables;
}

// The converters for device types, locations, devices, identifiers and memberships take no clock,
// so a time they have to fill in comes from systemClock() and not from the clock passed here.
void upsertServerRow(AppDatabase& db, std::string_view table, const Json& row, const Clock& clock) {
    // The SQL table comes from this fixed map, never from the text of a row or change.
    if (table == "device_types") return db.deviceTypes().insertOrUpdate(deviceTypeOf(row));
    if (table == "locations") return db.locations().insertOrUpdate(locationOf(row));
    if (table == "devices") return db.devices().insertOrUpdate(deviceOf(row));
    if (table == "device_identifiers") return db.deviceIdentifiers().insertOrUpdate(identifierOf(row));
    if (table == "device_events") return db.deviceEvents().insertOrUpdate(eventOf(row, clock));
    if (table == "assembly_memberships") return db.assemblyMemberships().insertOrUpdate(membershipOf(row));
    // File records bypass insertOrUpdate because it would overwrite what this device knows about
    // its own copy, such as the storage key and the availability.
    if (table == "file_blobs") return upsertServerBlob(db, row, clock);
    if (table == "attachment_links") return db.attachmentLinks().insertOrUpdate(attachmentLinkOf(row, clock));
    if (table == "projects") return db.projects().insertOrUpdate(projectOf(row, clock));
    if (table == "project_device_links")
        return db.projectDeviceLinks().insertOrUpdate(projectLinkOf(row, clock));
    throw std::invalid_argument("Неизвестная таблица сервера: " + std::string(table));
}

// The lookup and the following write are separate statements, so the caller's transaction has to
// cover both.
void upsertServerBlob(AppDatabase& db, const Json& row, const Clock& clock) {
    const RowReader read(row, "file_blobs");
    const std::string id = read.required("id");
    const Json* availability = presentMember(row, "availability_status");
    // Only the exact text "available" counts. A missing, null or differently typed status is
    // simply unequal and raises no error.
    const bool serverHoldsContent = availability != nullptr && *availability == "available";
    // Parsed for every row, so that a broken value fails the row even where it is not used.
    const std::optional<Instant> verifiedAt = read.time("verified_at");
    const std::optional<std::string> mimeType = read.text("mime_type");
    const std::optional<std::string> originalFilename = read.text("original_filename");

    const auto local = db.fileBlobs().selectOne("id = ?", params(id));
    if (!local) {
        FileBlobsCompanion record;
        record.id = id;
        // Hash and size are read only for a new record: they are never changed on a known one, and
        // a wrongly typed value in them fails only the insert. Missing ones are stored as an empty
        // text and 0.
        record.sha256 = read.text("sha256").value_or("");
        record.sizeBytes = read.integer("size_bytes").value_or(0);
        const auto createdAt = read.time("created_at");
        record.createdAt = createdAt ? *createdAt : clock();
        record.mimeType = mimeType;
        record.originalFilename = originalFilename;
        // The server's own status is not copied, because this column describes the content on this
        // device. For the same reason the storage key and the local verification time start as
        // NULL.
        record.availabilityStatus = std::string("metadata_only");
        record.storageKey = std::nullopt;
        record.verifiedAt = std::nullopt;
        // The server's verification time serves as the upload time: a row with "available" and
        // verified_at T gets uploaded_at T, while its own verified_at stays NULL. If the server
        // does not hold the content, T is ignored.
        record.uploadedAt =
            serverHoldsContent ? std::optional<Instant>(verifiedAt ? *verifiedAt : clock()) : std::nullopt;
        db.fileBlobs().insert(record);
        return;
    }
    // The change starts with no column set, and each line below sets one only where the stored
    // record has NULL. A stored type image/png therefore survives a row that says image/jpeg, and
    // applying the same row twice changes nothing more.
    FileBlobsCompanion change;
    if (!local->mimeType && mimeType) change.mimeType = mimeType;
    if (!local->originalFilename && originalFilename) change.originalFilename = originalFilename;
    if (!local->uploadedAt && serverHoldsContent) change.uploadedAt = verifiedAt ? *verifiedAt : clock();
    // A change that sets no column writes nothing.
    db.fileBlobs().update(change, "id = ?", params(id));
}

std::vector<Json> locationsParentsFirst(const std::vector<Json>& rows) {
    constexpr int maxPasses = 64;
    // Pointers into the caller's rows keep the passes from copying JSON; a row is copied once,
    // when it is placed in the result.
    std::vector<const Json*> remaining;
    remaining.reserve(rows.size());
    for (const Json& row : rows) {
        // All elements are checked before the first pass, so a wrong one fails the call even if
        // its position would never be reached.
        if (!row.is_object()) throw ValueTypeError("Строка таблицы locations должна быть объектом JSON");
        remaining.push_back(&row);
    }
    // Gives nullptr for a missing, null or non-string id, and leaves it to the caller whether that
    // is an error.
    auto idOf = [](const Json& row) -> const std::string* {
        const Json* id = presentMember(row, "id");
        return id != nullptr && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
    };

    std::vector<Json> result;
    std::unordered_set<std::string> placed;
    std::vector<const Json*> taken;
    // For the rows C (parent B), B (parent A) and A (no parent), pass 0 takes A, pass 1 takes B
    // and pass 2 takes C, so the result is A, B, C. Rows of the same level keep their input order.
    for (int pass = 0; pass < maxPasses && !remaining.empty(); ++pass) {
        // Only parents placed in earlier passes count: a child of a row taken now waits for the next pass.
        taken.clear();
        for (const Json* row : remaining) {
            const Json* parent = presentMember(*row, "parent_location_id");
            if (parent == nullptr) {
                taken.push_back(row);
            } else if (!parent->is_string()) {
                // Left out silently, a wrongly typed row would vanish from a load instead of failing it.
                throw ValueTypeError(
                    "Строка таблицы locations: значение \"parent_location_id\" должно быть текстом");
            } else if (placed.contains(parent->get_ref<const std::string&>())) {
                taken.push_back(row);
            }
        }
        // Nothing new was placed, so another pass would find the same. What remains has a parent
        // outside the rows or belongs to, or hangs from, a cycle.
        if (taken.empty()) break;
        // Ids enter the set only after the scan is over, which keeps each pass to one level. The
        // id is demanded here and not earlier, so a row that is never placed does not fail for
        // lacking one.
        for (const Json* row : taken) {
            const std::string* id = idOf(*row);
            if (id == nullptr) {
                throw ValueTypeError(
                    "Строка таблицы locations: обязательное значение \"id\" должно быть текстом");
            }
            placed.insert(*id);
            result.push_back(*row);
        }
        // Rows are removed by id, not by position. Two rows with the same id taken in one pass
        // both reach the result, while one still waiting for its parent is dropped once its
        // namesake is placed.
        std::erase_if(remaining, [&](const Json* row) {
            const std::string* id = idOf(*row);
            return id != nullptr && placed.contains(*id);
        });
    }
    return result;
}

}  // namespace norvane
