/*
 * Turns a stored outbox row into a case the user can decide. ConflictCase::parse decodes the
 * payload and the response, then pairs the operation's kind with the server's code to pick one of
 * three readers of the disputed fields. The card and status readers take the server's value from
 * the conflict list and this client's values from the payload, while the correction reader finds
 * all three in the list. A reader that meets another shape returns nothing, and the case stays at
 * `other` with no fields. The other methods work their answers out of the decoded row on each
 * call.
 */
#include "sync/conflict_case.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "domain/partial_dates.h"
#include "records/outbox_vocabulary.h"

namespace norvane {

namespace {

constexpr std::string_view manufactured = "manufactured";

// A text as it is, anything else as compact JSON ("null" for null).
std::string textForm(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dumpJson(value);
}

// The objects of the details' `fields` list in order; nothing when it is missing, no list or empty.
std::optional<std::vector<Json>> conflictListOf(const Json& details) {
    const Json& fields = memberOrNull(details, "fields");
    if (!fields.is_array() || fields.empty()) return std::nullopt;
    // The items are copied because parse passes a temporary. Items that are no objects are
    // dropped, so [1, 2] gives an empty vector, which callers tell apart from nothing.
    std::vector<Json> items;
    for (const Json& item : fields) {
        if (item.is_object()) items.push_back(item);
    }
    return items;
}

// Groups the disputed columns into fields, folding the manufactured date columns into one so that
// the date is decided as a whole. One column that cannot be decided makes the whole result
// nothing, and parse then leaves the case at `other`.
std::optional<std::vector<ConflictField>> cardFieldsOf(const std::vector<Json>& conflicts,
                                                       const Json& payload) {
    const Json& changes = memberOrNull(payload, "changes");
    if (!changes.is_object()) return std::nullopt;

    Json serverValues = Json::object();
    for (const Json& item : conflicts)
        serverValues[textForm(memberOrNull(item, "field"))] = memberOrNull(item, "server");

    std::vector<std::string> names;
    for (const auto& [name, value] : serverValues.items()) {
        const std::string field = isManufacturedDateColumn(name) ? std::string(manufactured) : name;
        // Two disputed date columns both map to "manufactured", so the name is added once.
        if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(field);
    }

    std::vector<ConflictField> fields;
    for (const std::string& name : names) {
        ConflictField field{.field = name};
        if (name == manufactured) {
            for (std::string_view column : manufacturedDateColumns) {
                // Each date part this client changed joins the field, even when the server
                // disputes just one of them.
                if (changes.contains(column)) field.columns.emplace_back(column);
            }
        } else {
            field.columns.push_back(name);
        }
        for (const std::string& column : field.columns) {
            // Only a card column can be decided: the resolver writes nothing else into a device.
            if (!isCardColumn(column)) return std::nullopt;
            const Json& change = memberOrNull(changes, column);
            if (!change.is_object()) return std::nullopt;
            field.mine[column] = memberOrNull(change, "new");
            field.base[column] = memberOrNull(change, "old");
            // A date part the server did not dispute is taken to hold what this client saw. With
            // the year disputed as 2020 and a month changed from 5 to 6 without dispute, the
            // server side reads year 2020, month 5.
            field.server[column] =
                serverValues.contains(column) ? serverValues[column] : memberOrNull(change, "old");
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

// Looks for the first conflict item named technical_status and pairs its server value with the
// payload's status change. Other items are passed over, so a conflict without that name yields
// nothing.
std::optional<ConflictField> entryStatusFieldOf(const std::vector<Json>& conflicts, const Json& payload) {
    const Json& statusChange = memberOrNull(payload, "status_change");
    if (!statusChange.is_object()) return std::nullopt;
    for (const Json& item : conflicts) {
        const Json& name = memberOrNull(item, "field");
        if (!name.is_string() || name.get<std::string>() != "technical_status") continue;
        ConflictField field{.field = "technical_status", .columns = {"technical_status"}};
        field.server["technical_status"] = memberOrNull(item, "server");
        field.mine["technical_status"] = memberOrNull(statusChange, "new");
        field.base["technical_status"] = memberOrNull(statusChange, "old");
        return field;
    }
    return std::nullopt;
}

std::optional<std::vector<ConflictField>> correctionFieldsOf(const std::vector<Json>& conflicts,
                                                             const Json& payload) {
    // The payload is only checked for its shape here; the resolver walks this object when it
    // builds the correction to send again.
    if (!memberOrNull(payload, "fields").is_object()) return std::nullopt;
    std::vector<ConflictField> fields;
    for (const Json& item : conflicts) {
        const std::string name = textForm(memberOrNull(item, "field"));
        ConflictField field{.field = name, .columns = {name}};
        field.server[name] = memberOrNull(item, "server");
        field.mine[name] = memberOrNull(item, "client_new");
        field.base[name] = memberOrNull(item, "client_old");
        fields.push_back(std::move(field));
    }
    return fields;
}

}  // namespace

ConflictCase ConflictCase::parse(const SyncOutboxData& row) {
    ConflictCase result{.row = row};
    // A payload that is not JSON ends the reading: the response is not read either.
    if (auto payload = parseJson(row.payload)) {
        // JSON of another type leaves the payload empty but still lets the response be read: "[1]"
        // gives an empty payload and a decoded response, while "{" leaves both empty.
        if (payload->is_object()) result.payload = std::move(*payload);
        if (row.response) {
            if (auto response = parseJson(*row.response); response && response->is_object())
                result.response = std::move(*response);
        }
    }

    const Json& codeValue = memberOrNull(result.response, "code");
    // A missing code becomes empty text and matches no branch below. In the same way a kind that
    // is not recognised equals none of the enumerators.
    const std::string code = codeValue.is_null() ? std::string() : textForm(codeValue);
    const std::optional<std::vector<Json>> conflicts = conflictListOf(result.details());
    const std::optional<OutboxKind> kind = outboxKindOf(row.kind);

    if (kind == OutboxKind::updateDevice && code == "fields_changed" && conflicts) {
        // With no disputed field named, "take the server's" would send every change again unchanged.
        if (auto fields = cardFieldsOf(*conflicts, result.payload); fields && !fields->empty()) {
            result.support = ConflictSupport::cardFields;
            result.fields = std::move(*fields);
        }
    } else if (kind == OutboxKind::deviceEvent && code == "fields_changed" && conflicts) {
        if (auto field = entryStatusFieldOf(*conflicts, result.payload)) {
            result.support = ConflictSupport::entryStatus;
            result.fields.push_back(std::move(*field));
        }
    } else if (kind == OutboxKind::correctEvent && code == "event_changed" && conflicts) {
        if (auto fields = correctionFieldsOf(*conflicts, result.payload)) {
            result.support = ConflictSupport::correction;
            result.fields = std::move(*fields);
        }
    }
    return result;
}

bool ConflictCase::canPickFields() const {
    return support == ConflictSupport::cardFields && fields.size() >= 2;
}

bool ConflictCase::canWithdraw() const {
    const std::optional<OutboxKind> kind = outboxKindOf(row.kind);
    return kind == OutboxKind::createProject || kind == OutboxKind::updateProject ||
           kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject;
}

// A null or missing id moves on to the next key, but one of another type ends the search: a null
// device_id with parent_device_id "p1" gives "p1", while device_id 5 gives nothing.
std::optional<std::string> ConflictCase::deviceId() const {
    for (std::string_view key : {"device_id", "parent_device_id", "child_device_id"}) {
        const Json& value = memberOrNull(payload, key);
        if (value.is_null()) continue;
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    }
    return std::nullopt;
}

Json ConflictCase::details() const {
    const Json& details = memberOrNull(response, "details");
    return details.is_object() ? details : Json::object();
}

// A message that is not text is shown as compact JSON; only a missing or null one gets the fixed
// wording.
std::string ConflictCase::message() const {
    const Json& message = memberOrNull(response, "message");
    return message.is_null() ? std::string("Операция спорит с чужим действием") : textForm(message);
}

std::optional<std::int64_t> ConflictCase::serverVersion() const {
    return integerMemberOf(details(), "server_version");
}

}  // namespace norvane
