#include "data/server_rows.h"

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

// Reads the keys of one server row of one table; every failure names the table and the key.
class RowReader {
  public:
    RowReader(const Json& row, const char* table) : row_(row), table_(table) {
        if (!row.is_object()) throw ValueTypeError(prefix() + " должна быть объектом JSON");
    }

    std::string required(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr || !value->is_string()) {
            throw ValueTypeError(prefix() + ": обязательное значение \"" + key + "\" должно быть текстом");
        }
        return value->get<std::string>();
    }

    std::optional<std::string> text(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) typeError(key, "текстом");
        return value->get<std::string>();
    }
    std::string text(const char* key, std::string fallback) const {
        return text(key).value_or(std::move(fallback));
    }

    std::optional<std::int64_t> integer(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) typeError(key, "числом");
        const auto number = jsonToInt64(*value);
        if (!number) {
            throw ValueFormatError(prefix() + ": число в \"" + key +
                                   "\" не помещается в 64-битное целое: " + excerpt(*value));
        }
        return number;
    }

    bool boolean(const char* key, bool fallback) const {
        const Json* value = find(key);
        if (value == nullptr) return fallback;
        if (!value->is_boolean()) typeError(key, "true или false");
        return value->get<bool>();
    }

    std::optional<Instant> time(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) typeError(key, "текстом даты ISO-8601");
        const auto instant = parseInstant(value->get_ref<const std::string&>());
        if (!instant) {
            throw ValueFormatError(prefix() + ": значение \"" + key +
                                   "\" не является датой ISO-8601: " + excerpt(*value));
        }
        return instant;
    }

    // A string is kept as it is (an empty one is no value); any other JSON value as its compact text.
    std::optional<std::string> jsonText(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) return std::nullopt;
        if (value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            if (text.empty()) return std::nullopt;
            return text;
        }
        return dumpJson(*value);
    }

  private:
    const Json* find(const char* key) const {
        const auto it = row_.find(key);
        if (it == row_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    std::string prefix() const { return std::string("Строка таблицы ") + table_; }
    [[noreturn]] void typeError(const char* key, const char* expected) const {
        throw ValueTypeError(prefix() + ": значение \"" + key + "\" должно быть " + expected);
    }
    // A long value from the file is cut so that a message stays readable.
    static std::string excerpt(const Json& value) {
        if (!value.is_string()) return dumpJson(value);
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() <= 80) return dumpJson(value);
        // A character cut in two is replaced by dumpJson.
        return dumpJson(Json(text.substr(0, 80))) + "…";
    }

    const Json& row_;
    const char* table_;
};

const Json* memberOf(const Json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

DeviceTypesCompanion deviceTypeOf(const Json& row) {
    const RowReader read(row, "device_types");
    DeviceTypesCompanion c;
    c.id = read.required("id");
    c.name = read.text("name", "");
    c.designNumber = read.text("design_number");
    c.revision = read.text("revision");
    return c;
}

LocationsCompanion locationOf(const Json& row) {
    const RowReader read(row, "locations");
    LocationsCompanion c;
    c.id = read.required("id");
    c.name = read.text("name", "");
    c.parentLocationId = read.text("parent_location_id");
    return c;
}

DevicesCompanion deviceOf(const Json& row) {
    const RowReader read(row, "devices");
    DevicesCompanion c;
    c.id = read.required("id");
    const std::string displayName = read.text("display_name", "");
    c.displayNameNormalized = normalizeName(displayName);
    c.displayName = displayName;
    // The server's version is both the last known server version and the local one.
    const auto version = read.integer("version");
    c.serverVersion = version;
    c.version = version.value_or(1);
    c.deviceTypeId = read.text("device_type_id");
    c.technicalStatus = read.text("technical_status", "unknown");
    c.manufacturedYear = read.integer("manufactured_year");
    c.manufacturedMonth = read.integer("manufactured_month");
    c.manufacturedDay = read.integer("manufactured_day");
    c.manufacturedDateIsEstimated = read.boolean("manufactured_date_is_estimated", false);
    c.currentLocationId = read.text("current_location_id");
    c.notes = read.text("notes");
    c.individualRestrictions = read.text("individual_restrictions");
    c.legacySetupText = read.text("legacy_setup_text");
    c.legacyStateText = read.text("legacy_state_text");
    c.legacySoftwareText = read.text("legacy_software_text");
    c.legacyHistoryText = read.text("legacy_history_text");
    c.legacyManufacturedText = read.text("legacy_manufactured_text");
    c.manufacturerText = read.text("manufacturer_text");
    c.archivedAt = read.time("archived_at");
    return c;
}

DeviceIdentifiersCompanion identifierOf(const Json& row) {
    const RowReader read(row, "device_identifiers");
    DeviceIdentifiersCompanion c;
    c.id = read.required("id");
    c.deviceId = read.required("device_id");
    const std::string code = read.text("code_original", "");
    c.codeNormalized = normalizeCode(code);
    c.codeOriginal = code;
    c.namespace_ = read.text("namespace", "internal");
    c.kind = read.text("kind", "code");
    c.isPrimary = read.boolean("is_primary", false);
    c.isSuperseded = read.boolean("is_superseded", false);
    c.validFrom = read.time("valid_from");
    c.validTo = read.time("valid_to");
    return c;
}

DeviceEventsCompanion eventOf(const Json& row, const Clock& clock) {
    const RowReader read(row, "device_events");
    DeviceEventsCompanion c;
    c.id = read.required("id");
    c.deviceId = read.required("device_id");
    c.eventType = read.text("event_type", "");
    c.title = read.text("title");
    c.description = read.text("description");
    c.occurredAt = read.time("occurred_at");
    c.occurredDatePrecision = read.text("occurred_date_precision", "unknown");
    c.occurredDateIsEstimated = read.boolean("occurred_date_is_estimated", false);
    const auto recordedAt = read.time("recorded_at");
    c.recordedAt = recordedAt ? *recordedAt : clock();
    c.status = read.text("status", "draft");
    c.sourceKind = read.text("source_kind", "manual");
    c.detailsJson = read.jsonText("details_json");
    c.actorText = read.text("actor_text");
    c.correctionOfEventId = read.text("correction_of_event_id");
    return c;
}

AssemblyMembershipsCompanion membershipOf(const Json& row) {
    const RowReader read(row, "assembly_memberships");
    AssemblyMembershipsCompanion c;
    c.id = read.required("id");
    c.parentDeviceId = read.required("parent_device_id");
    c.childDeviceId = read.required("child_device_id");
    c.slotLabel = read.text("slot_label");
    c.installedAt = read.time("installed_at");
    c.removedAt = read.time("removed_at");
    c.installedDatePrecision = read.text("installed_date_precision", "unknown");
    c.removedDatePrecision = read.text("removed_date_precision", "unknown");
    c.isVerified = read.boolean("is_verified", true);
    c.isRemoved = read.boolean("is_removed", false);
    c.sourceKind = read.text("source_kind", "manual");
    c.installEventId = read.text("install_event_id");
    c.removeEventId = read.text("remove_event_id");
    return c;
}

AttachmentLinksCompanion attachmentLinkOf(const Json& row, const Clock& clock) {
    const RowReader read(row, "attachment_links");
    AttachmentLinksCompanion c;
    c.id = read.required("id");
    c.blobId = read.required("blob_id");
    c.deviceTypeId = read.text("device_type_id");
    c.deviceId = read.text("device_id");
    c.eventId = read.text("event_id");
    c.locationId = read.text("location_id");
    c.caption = read.text("caption");
    const auto createdAt = read.time("created_at");
    c.createdAt = createdAt ? *createdAt : clock();
    c.removedAt = read.time("removed_at");
    return c;
}

ProjectsCompanion projectOf(const Json& row, const Clock& clock) {
    const RowReader read(row, "projects");
    ProjectsCompanion c;
    c.id = read.required("id");
    const std::string name = read.text("name", "");
    c.nameNormalized = normalizeName(name);
    c.name = name;
    const auto code = read.text("code");
    c.code = code;
    // Project codes are compared like names, in lower case.
    c.codeNormalized = code ? std::optional<std::string>(normalizeName(*code)) : std::nullopt;
    c.description = read.text("description");
    c.archivedAt = read.time("archived_at");
    const auto createdAt = read.time("created_at");
    c.createdAt = createdAt ? *createdAt : clock();
    c.parentId = read.text("parent_id");
    return c;
}

ProjectDeviceLinksCompanion projectLinkOf(const Json& row, const Clock& clock) {
    const RowReader read(row, "project_device_links");
    ProjectDeviceLinksCompanion c;
    c.id = read.required("id");
    c.projectId = read.required("project_id");
    c.deviceId = read.required("device_id");
    c.linkedFrom = read.time("linked_from");
    c.linkedTo = read.time("linked_to");
    c.description = read.text("description");
    const auto createdAt = read.time("created_at");
    c.createdAt = createdAt ? *createdAt : clock();
    return c;
}

std::optional<Instant> dateTimeOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw ValueTypeError("Время в строке сервера должно быть текстом даты ISO-8601");
    const auto instant = parseInstant(value.get_ref<const std::string&>());
    if (!instant) throw ValueFormatError("Время в строке сервера не является датой ISO-8601");
    return instant;
}

std::optional<std::int64_t> intOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) throw ValueTypeError("Число в строке сервера должно быть числом JSON");
    const auto number = jsonToInt64(value);
    if (!number) throw ValueFormatError("Число в строке сервера не помещается в 64-битное целое");
    return number;
}

std::optional<std::string> jsonTextOf(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    return dumpJson(value);
}

const std::vector<std::string_view>& serverTables() {
    static const std::vector<std::string_view> tables = {"device_types",  "locations",
                                                         "devices",       "device_identifiers",
                                                         "device_events", "assembly_memberships",
                                                         "file_blobs",    "attachment_links",
                                                         "projects",      "project_device_links"};
    return tables;
}

void upsertServerRow(AppDatabase& db, std::string_view table, const Json& row, const Clock& clock) {
    // The SQL table comes from this fixed map, never from the text of a row or change.
    if (table == "device_types") return db.deviceTypes().insertOrUpdate(deviceTypeOf(row));
    if (table == "locations") return db.locations().insertOrUpdate(locationOf(row));
    if (table == "devices") return db.devices().insertOrUpdate(deviceOf(row));
    if (table == "device_identifiers") return db.deviceIdentifiers().insertOrUpdate(identifierOf(row));
    if (table == "device_events") return db.deviceEvents().insertOrUpdate(eventOf(row, clock));
    if (table == "assembly_memberships") return db.assemblyMemberships().insertOrUpdate(membershipOf(row));
    if (table == "file_blobs") return upsertServerBlob(db, row, clock);
    if (table == "attachment_links") return db.attachmentLinks().insertOrUpdate(attachmentLinkOf(row, clock));
    if (table == "projects") return db.projects().insertOrUpdate(projectOf(row, clock));
    if (table == "project_device_links")
        return db.projectDeviceLinks().insertOrUpdate(projectLinkOf(row, clock));
    throw std::invalid_argument("Неизвестная таблица сервера: " + std::string(table));
}

void upsertServerBlob(AppDatabase& db, const Json& row, const Clock& clock) {
    const RowReader read(row, "file_blobs");
    const std::string id = read.required("id");
    const Json* availability = memberOf(row, "availability_status");
    const bool serverHoldsContent = availability != nullptr && *availability == "available";
    // Parsed for every row, so that a broken value fails the row even where it is not used.
    const std::optional<Instant> verifiedAt = read.time("verified_at");
    const std::optional<std::string> mimeType = read.text("mime_type");
    const std::optional<std::string> originalFilename = read.text("original_filename");

    const auto local = db.fileBlobs().selectOne("id = ?", params(id));
    if (!local) {
        FileBlobsCompanion record;
        record.id = id;
        record.sha256 = read.text("sha256").value_or("");
        record.sizeBytes = read.integer("size_bytes").value_or(0);
        const auto createdAt = read.time("created_at");
        record.createdAt = createdAt ? *createdAt : clock();
        record.mimeType = mimeType;
        record.originalFilename = originalFilename;
        record.availabilityStatus = std::string("metadata_only");
        record.storageKey = std::nullopt;
        record.verifiedAt = std::nullopt;
        record.uploadedAt =
            serverHoldsContent ? std::optional<Instant>(verifiedAt ? *verifiedAt : clock()) : std::nullopt;
        db.fileBlobs().insert(record);
        return;
    }
    FileBlobsCompanion change;
    if (!local->mimeType && mimeType) change.mimeType = mimeType;
    if (!local->originalFilename && originalFilename) change.originalFilename = originalFilename;
    if (!local->uploadedAt && serverHoldsContent) change.uploadedAt = verifiedAt ? *verifiedAt : clock();
    // A change that sets no column writes nothing.
    db.fileBlobs().update(change, "id = ?", params(id));
}

std::vector<Json> locationsParentsFirst(const std::vector<Json>& rows) {
    constexpr int maxPasses = 64;
    std::vector<const Json*> remaining;
    remaining.reserve(rows.size());
    for (const Json& row : rows) {
        if (!row.is_object()) throw ValueTypeError("Строка таблицы locations должна быть объектом JSON");
        remaining.push_back(&row);
    }
    auto idOf = [](const Json& row) -> const std::string* {
        const Json* id = memberOf(row, "id");
        return id != nullptr && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
    };

    std::vector<Json> result;
    std::unordered_set<std::string> placed;
    std::vector<const Json*> taken;
    for (int pass = 0; pass < maxPasses && !remaining.empty(); ++pass) {
        // Only parents placed in earlier passes count: a child of a row taken now waits for the next pass.
        taken.clear();
        for (const Json* row : remaining) {
            const Json* parent = memberOf(*row, "parent_location_id");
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
        if (taken.empty()) break;
        for (const Json* row : taken) {
            const std::string* id = idOf(*row);
            if (id == nullptr) {
                throw ValueTypeError(
                    "Строка таблицы locations: обязательное значение \"id\" должно быть текстом");
            }
            placed.insert(*id);
            result.push_back(*row);
        }
        std::erase_if(remaining, [&](const Json* row) {
            const std::string* id = idOf(*row);
            return id != nullptr && placed.contains(*id);
        });
    }
    return result;
}

}  // namespace norvane
