/*
 * Lists the outbox rows in conflict and carries out the user's decision on one of them. Each
 * writing method runs in journaledWrite, loads the row afresh and refuses with ConflictNotOpen
 * unless its status is still conflict; resolve then branches on the case's support and withdraw on
 * the operation's kind. Where the server's value wins, local tables are changed to match. The row
 * is either requeued, with its old values moved to what the server holds now, or deleted when
 * nothing is left to send. Decisions other than a retry end in writeAudit.
 */
#include "sync/conflict_resolver.h"

#include <set>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "data/app_database.h"
#include "data/audit_writer.h"
#include "data/column_json.h"
#include "data/identifiers.h"
#include "data/outbox.h"
#include "data/sql_rules.h"
#include "data/write_context.h"
#include "domain/partial_dates.h"
#include "domain/register_storage.h"
#include "domain/vocabulary.h"
#include "records/outbox_vocabulary.h"

namespace norvane {

namespace {

const char* const notOpenText = "Конфликт уже решён или операция ушла дальше";
// The fields of a project as its editing dialog heads them.
const char* const projectNameLabel = "Название";
const char* const projectCodeLabel = "Шифр";
const char* const projectDescriptionLabel = "Описание";
const char* const projectParentLabel = "Входит в проект";

// The field is named by its label, as the user's screen names it.
[[noreturn]] void refuseValue(const std::string& label) {
    throw ConflictNotOpen("Значение поля «" + label + "» не подходит для записи: решение не применено");
}

// A missing row and one with another status are refused alike, which catches a conflict decided or
// sent on since the screen listed it.
ConflictCase loadCase(AppDatabase& db, const std::string& rowId) {
    auto row = db.syncOutbox().selectOne("id = ?", params(rowId));
    if (!row || row->status != codeOf(OutboxStatus::conflict)) throw ConflictNotOpen(notOpenText);
    return ConflictCase::parse(*row);
}

// Runs before any write of a resolution and makes the unchecked lookup in choiceOf valid. Choices
// for names that are not disputed are ignored.
void checkChoices(const ConflictCase& conflict, const std::map<std::string, ConflictChoice>& choices) {
    for (const ConflictField& field : conflict.fields) {
        if (!choices.contains(field.field))
            throw ConflictNotOpen("Не выбран исход для поля «" + field.field + "»");
    }
}

ConflictChoice choiceOf(const ConflictField& field, const std::map<std::string, ConflictChoice>& choices) {
    return choices.at(field.field);
}

// A nullable text column: a text or null.
void setText(Value<std::string>& slot, const Json& value, const std::string& label) {
    if (value.is_null()) {
        slot = std::nullopt;
    } else if (value.is_string()) {
        slot = value.get<std::string>();
    } else {
        refuseValue(label);
    }
}

// A server value for a card field, by the column's kind, with the field's own rule where it has one; false
// for a value the field cannot take. A card field of a kind without a rule here does not compile.
bool takeServerValue(const Json& value, const ColumnSpec& column, Value<std::string>& slot) {
    // The status is checked against the vocabulary here, so a word this client does not know is
    // refused instead of stored.
    if (column.sqlName == std::string_view("technical_status")) {
        // A status the server cleared is the column's default.
        const Json status = value.is_null() ? Json("unknown") : value;
        if (!status.is_string() || !isTechnicalStatus(status.get_ref<const std::string&>())) return false;
        slot = status.get<std::string>();
        return true;
    }
    // The blank test below is skipped for columns other than display_name, so for those
    // slotFromJson alone decides.
    if (!slotFromJson(value, column, slot)) return false;
    // A name may not be blank.
    return column.sqlName != std::string_view("display_name") || !isBlank(slot.value());
}

// A whole number, a number cut towards zero, or null where the column allows it.
bool takeServerValue(const Json& value, const ColumnSpec& column, Value<std::int64_t>& slot) {
    if (value.is_null()) {
        if (!column.nullable) return false;
        slot = std::nullopt;
        return true;
    }
    // A numeric text such as "5" is no JSON number and is refused, as is a number jsonToInt64
    // gives no value for.
    const std::optional<std::int64_t> number = value.is_number() ? jsonToInt64(value) : std::nullopt;
    if (!number) return false;
    slot = *number;
    return true;
}

// A flag is set only by the JSON value true.
bool takeServerValue(const Json& value, const ColumnSpec&, Value<bool>& slot) {
    // Null, 1 and "true" all become false, so a flag cannot cause a refusal.
    slot = value.is_boolean() && value.get<bool>();
    return true;
}

template <class T>
bool takeServerValue(const Json&, const ColumnSpec&, Value<T>&) {
    // The condition depends on T, so it fails only when this overload is instantiated for a
    // column, not when the template is merely parsed.
    static_assert(sizeof(T) == 0, "a card field of this kind needs its rule for the server's values");
    return false;
}

static_assert(isCardColumn("display_name") && isCardColumn("technical_status"),
              "the fields with rules of their own are card fields");

// Writes the server values taken into the device, and its server version. Every value is checked first, so
// a value the database would refuse fails naming its field and nothing is written. Columns that are no card
// field are left alone.
void writeDevice(AppDatabase& db, const std::string& deviceId, const Json& values,
                 const std::map<std::string, std::string>& fieldOfColumn,
                 const std::optional<std::int64_t>& serverVersion) {
    DevicesCompanion update;
    // Set even when `values` is empty: a user who keeps every own value still moves the device to
    // the server's version.
    if (serverVersion) update.serverVersion = *serverVersion;
    std::optional<std::string> dateField;
    // Visits the card columns and fills a slot only for those present in `values`; slots left
    // unset are not part of the update.
    forEachCardSlot([&](const ColumnSpec& column, auto slot) {
        const Json* value = memberOf(values, column.sqlName);
        if (value == nullptr) return;
        const auto named = fieldOfColumn.find(column.sqlName);
        // Refusals and the date check use the field the user chose, so a date column is reported
        // as "manufactured"; a column without an entry goes by its own name.
        const std::string field = named == fieldOfColumn.end() ? column.sqlName : named->second;
        if (!takeServerValue(*value, column, update.*slot)) refuseValue(conflictFieldLabel(field));
        if (isManufacturedDateColumn(column.sqlName)) dateField = field;
    });
    if (update.displayName.hasValue())
        update.displayNameNormalized = normalizeName(update.displayName.value());

    if (dateField) {
        // The date as the device will hold it must be a date, with the parts the device keeps.
        if (auto device = db.devices().selectOne("id = ?", params(deviceId))) {
            // The taken parts are laid over the stored row before checking, since they may be
            // valid alone but not together: a stored day 31 with a taken month 4 is no date. The
            // row in memory serves the check only.
            update.applyTo(*device);
            try {
                // Built for its check alone and thrown away; its refusal is turned into one that
                // names the disputed field.
                ManufacturedDate(device->manufacturedYear, device->manufacturedMonth, device->manufacturedDay,
                                 device->manufacturedDateIsEstimated);
            } catch (const OperationRefused&) {
                refuseValue(conflictFieldLabel(*dateField));
            }
        }
    }
    db.devices().update(update, "id = ?", params(deviceId));
}

// The operation is sent again as a new one (requeueOutboxRow).
void rewriteRow(AppDatabase& db, const SyncOutboxData& row, const Json& payload, Instant at) {
    requeueOutboxRow(db, row.id, &payload, at);
}

void deleteRow(AppDatabase& db, const SyncOutboxData& row) {
    db.syncOutbox().deleteWhere("id = ?", params(row.id));
}

void writeAudit(const WriteContext& context, const ConflictCase& conflict, std::string_view entityKind,
                const std::optional<std::string>& entityId, const Json& oldValues, const Json& newValues) {
    // Without an entity id there is nothing to file the record under, so it is skipped while the
    // decision itself stands.
    if (!entityId) return;
    AuditWriter::write(context, {.entityKind = entityKind,
                                 .entityId = *entityId,
                                 .newValues = newValues,
                                 .operation = "conflict_resolution",
                                 .oldValues = &oldValues,
                                 .operationId = conflict.row.operationId,
                                 .valuesAsGiven = true});
}

// Sorts the payload's changes into those to send again and server values to take into the device.
// Say the name was changed from A to B and the server holds C. Choosing mine sends {old C, new B}
// again and leaves the local name at B; choosing the server writes C into the device and drops the
// change. The device is written before the outbox row, so a refused server value throws before the
// row is touched.
void resolveCard(const WriteContext& context, const ConflictCase& conflict,
                 const std::map<std::string, ConflictChoice>& choices) {
    AppDatabase& db = context.db();
    checkChoices(conflict, choices);
    const Json& changes = memberOrNull(conflict.payload, "changes");
    // Holds pointers into conflict.fields, which outlives this map.
    std::map<std::string, const ConflictField*> fieldOf;
    std::map<std::string, std::string> fieldNameOf;
    for (const ConflictField& field : conflict.fields) {
        for (const std::string& column : field.columns) {
            fieldOf[column] = &field;
            fieldNameOf[column] = field.field;
        }
    }
    const std::optional<std::int64_t> serverVersion = conflict.serverVersion();

    Json sendAgain = Json::object();
    Json taken = Json::object();
    Json oldValues = Json::object();
    Json newValues = Json::object();
    for (const auto& [column, change] : changes.items()) {
        const auto disputed = fieldOf.find(column);
        if (disputed == fieldOf.end()) {
            // An undisputed change goes out again exactly as it was, with the old value this
            // client saw.
            sendAgain[column] = change;
            continue;
        }
        const ConflictField& field = *disputed->second;
        const Json& server = memberOrNull(field.server, column);
        const Json& wanted = memberOrNull(change, "new");
        if (choiceOf(field, choices) == ConflictChoice::mine) {
            // The old value becomes what the server holds now, because sending the former one
            // would meet the same disagreement again.
            sendAgain[column] = Json::object({{"old", server}, {"new", wanted}});
            newValues[column] = wanted;
        } else {
            taken[column] = server;
            // This client's value was already in the local row, so for the audit it is the old
            // value and the server's is the new one.
            oldValues[column] = wanted;
            newValues[column] = server;
        }
    }

    const std::optional<std::string> deviceId = conflict.deviceId();
    if (deviceId) writeDevice(db, *deviceId, taken, fieldNameOf, serverVersion);
    const bool statusTaken = taken.contains("technical_status");
    // The journal entry made for the status change goes when the change itself is given up.
    if (statusTaken) {
        if (auto eventId = textMemberOf(conflict.payload, "status_event_id"))
            db.deviceEvents().deleteWhere("id = ?", params(*eventId));
    }

    // With every change given up and none undisputed, the operation has nothing left to do and is
    // deleted instead of being sent empty.
    if (sendAgain.empty()) {
        deleteRow(db, conflict.row);
    } else {
        Json payload = conflict.payload;
        payload["changes"] = sendAgain;
        // The version has to move together with the old values above, since both describe the
        // state the change is based on.
        if (serverVersion) payload["base_version"] = *serverVersion;
        // The entry was deleted above, so the payload must no longer point to it.
        if (statusTaken) payload["status_event_id"] = nullptr;
        rewriteRow(db, conflict.row, payload, context.at());
    }
    writeAudit(context, conflict, "devices", deviceId, oldValues, newValues);
}

// Decides the status change carried by a journal entry. The entry is sent in both outcomes:
// keeping mine moves the change onto the server's status, while taking the server's strips the
// change and leaves a plain entry.
void resolveEntryStatus(const WriteContext& context, const ConflictCase& conflict,
                        const std::map<std::string, ConflictChoice>& choices) {
    AppDatabase& db = context.db();
    checkChoices(conflict, choices);
    // parse gives this support only together with exactly one field, so front() is valid.
    const ConflictField& field = conflict.fields.front();
    const Json& server = memberOrNull(field.server, "technical_status");
    const Json& wanted = memberOrNull(field.mine, "technical_status");
    const std::optional<std::int64_t> serverVersion = conflict.serverVersion();
    const std::optional<std::string> deviceId = conflict.deviceId();

    if (choiceOf(field, choices) == ConflictChoice::mine) {
        Json payload = conflict.payload;
        // With a change from "a" to "b" and the server now at "c", this sends {old "c", new "b"}.
        // The device row is not written in this branch.
        payload["status_change"] = Json::object({{"old", server}, {"new", wanted}});
        if (serverVersion) payload["base_version"] = *serverVersion;
        rewriteRow(db, conflict.row, payload, context.at());
        writeAudit(context, conflict, "devices", deviceId, Json::object(),
                   Json::object({{"technical_status", wanted}}));
        return;
    }

    if (deviceId) {
        // Done first because an unacceptable status throws here, before the entry and the outbox
        // row are changed.
        writeDevice(db, *deviceId, Json::object({{"technical_status", server}}),
                    {{"technical_status", field.field}}, serverVersion);
    }
    if (auto eventId = textMemberOf(conflict.payload, "event_id")) {
        if (auto event = db.deviceEvents().selectOne("id = ?", params(*eventId))) {
            std::optional<Json> details = event->detailsJson ? parseJson(*event->detailsJson) : std::nullopt;
            // Details that are missing, unreadable or no object are replaced by a fresh object, so
            // the line below has something to write into.
            if (!details || !details->is_object()) details = Json::object();
            (*details)["status_change"] = nullptr;
            DeviceEventsCompanion update;
            update.detailsJson = dumpJson(*details);
            db.deviceEvents().update(update, "id = ?", params(*eventId));
        }
    }
    // The entry itself is sent again as a plain entry.
    Json payload = conflict.payload;
    // The base version goes with the status change, as the plain entry no longer alters the
    // device's status.
    payload.erase("status_change");
    payload.erase("base_version");
    rewriteRow(db, conflict.row, payload, context.at());
    writeAudit(context, conflict, "devices", deviceId, Json::object({{"technical_status", wanted}}),
               Json::object({{"technical_status", server}}));
}

// Settles a correction as a whole. Keeping mine sends it again with the disputed old values
// replaced by the server's; taking the server's deletes both the local correction entry and the
// outbox row, so nothing is sent.
void resolveCorrection(const WriteContext& context, const ConflictCase& conflict,
                       const std::map<std::string, ConflictChoice>& choices) {
    AppDatabase& db = context.db();
    checkChoices(conflict, choices);
    bool allMine = true;
    bool allServer = true;
    for (const ConflictField& field : conflict.fields) {
        const bool mine = choiceOf(field, choices) == ConflictChoice::mine;
        // One differing choice clears a flag for good: mine for one field and server for another
        // leaves both false, which is refused below before anything is written.
        allMine = allMine && mine;
        allServer = allServer && !mine;
    }
    if (!allMine && !allServer)
        throw ConflictNotOpen("Корректировка решается целиком: либо моя, либо серверная");

    Json oldValues = Json::object();
    Json newValues = Json::object();
    if (allMine) {
        std::map<std::string, const ConflictField*> fieldOf;
        for (const ConflictField& field : conflict.fields) fieldOf[field.field] = &field;
        Json fields = Json::object();
        // The whole correction is rebuilt, not just its disputed part: undisputed members are
        // copied as they are, and disputed ones keep this client's new value over the server's
        // current one.
        for (const auto& [name, member] : memberOrNull(conflict.payload, "fields").items()) {
            const auto disputed = fieldOf.find(name);
            fields[name] = disputed == fieldOf.end()
                               ? member
                               : Json::object({{"old", memberOrNull(disputed->second->server, name)},
                                               {"new", memberOrNull(member, "new")}});
        }
        Json payload = conflict.payload;
        payload["fields"] = fields;
        rewriteRow(db, conflict.row, payload, context.at());
        for (const ConflictField& field : conflict.fields)
            newValues[field.field] = memberOrNull(field.mine, field.field);
    } else {
        // The local entry stands for a correction that will not be made, so it goes together with
        // its operation.
        if (auto correctionId = textMemberOf(conflict.payload, "correction_event_id"))
            db.deviceEvents().deleteWhere("id = ?", params(*correctionId));
        deleteRow(db, conflict.row);
        for (const ConflictField& field : conflict.fields) {
            oldValues[field.field] = memberOrNull(field.mine, field.field);
            newValues[field.field] = memberOrNull(field.server, field.field);
        }
    }
    writeAudit(context, conflict, "device_events", conflict.deviceId(), oldValues, newValues);
}

// Changes only the letters A to Z, so bytes of UTF-8 text stay as they are and the locale plays no
// part.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Deletes every unconfirmed operation but the withdrawn one that names the id among its entity ids (an
// exact element of the list: a short or empty id from a damaged payload must not match every row).
std::vector<SyncOutboxData> dropDependents(AppDatabase& db, const std::string& id,
                                           const SyncOutboxData& withdrawn) {
    // The withdrawn row is left out because withdraw deletes it itself as its last step on the
    // outbox.
    static constexpr std::string_view other = "id <> ? AND ";
    // SQLite's json_each raises an error on malformed JSON, which would fail the whole query; the
    // CASE makes an unreadable list count as an empty one.
    static constexpr std::string_view naming =
        " AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(entity_ids) THEN entity_ids ELSE '[]' "
        "END) "
        "WHERE value = ?)";
    // Only the given id is brought to lower case, so a match needs the list to hold it in lower
    // case too.
    const auto rows = db.syncOutbox().select(sql::joined<other, sql::unconfirmedOperation, naming>,
                                             params(withdrawn.id, lowerAscii(id)));
    for (const SyncOutboxData& row : rows) deleteRow(db, row);
    // The deleted rows are handed back because removeLocalProject still needs their payloads to
    // find orders created under the project.
    return rows;
}

// Removes a project created on this client, with what unsent operations built on it; an order of it whose
// own creation was among them could never reach the server, so it goes too, with its links and operations.
void removeLocalProject(AppDatabase& db, const std::string& projectId, const SyncOutboxData& withdrawn,
                        std::set<std::string>& removed) {
    // A project met a second time ends the recursion, so parent ids that form a loop cannot keep
    // it going.
    if (!removed.insert(projectId).second) return;
    // Say project P is withdrawn while the creation of O under P and a link of a device to P are
    // still unsent. Both operations are deleted here, and O's creation then leads to the same
    // removal for O, including the operations that name O.
    for (const SyncOutboxData& row : dropDependents(db, projectId, withdrawn)) {
        if (outboxKindOf(row.kind) != OutboxKind::createProject) continue;
        const std::optional<Json> payload = parseJson(row.payload);
        if (!payload) continue;
        const auto orderId = textMemberOf(*payload, "project_id");
        const auto parentId = textMemberOf(*payload, "parent_id");
        // Damaged payloads without either id are passed over, and so is a project that names
        // itself as its parent.
        if (orderId && parentId && *parentId == projectId && *orderId != projectId)
            removeLocalProject(db, *orderId, withdrawn, removed);
    }
    // Its device links go with it.
    db.projects().deleteWhere("id = ?", params(projectId));
}

// A nullable text restored from `was`.
void restoreText(Value<std::string>& slot, const Json& value, const std::string& label) {
    setText(slot, value, label);
}

// Puts back the values `was` recorded before the edit. A key absent from `was` leaves its column
// alone, while a key present with null clears a nullable one. All values are gathered into one
// update at the end, so a refusal on any of them leaves the project as it is.
void restoreProject(AppDatabase& db, const std::string& projectId, const Json& was, Instant at) {
    ProjectsCompanion update;
    if (was.contains("name")) {
        const Json& name = memberOrNull(was, "name");
        // The trimmed text is used for the test only; the name is restored with its spaces as
        // recorded.
        if (!name.is_string() || trimText(name.get<std::string>()).empty()) refuseValue(projectNameLabel);
        update.name = name.get<std::string>();
        update.nameNormalized = normalizeName(name.get<std::string>());
    }
    if (was.contains("code")) {
        const Json& code = memberOrNull(was, "code");
        if (code.is_null()) {
            // Assigning nullopt writes a null, which differs from leaving the slot unset. The
            // normalized code must be cleared along with the code.
            update.code = std::nullopt;
            update.codeNormalized = std::nullopt;
        } else if (code.is_string() && !trimText(code.get<std::string>()).empty()) {
            update.code = code.get<std::string>();
            update.codeNormalized = normalizeName(code.get<std::string>());
        } else {
            refuseValue(projectCodeLabel);
        }
    }
    if (was.contains("description"))
        restoreText(update.description, memberOrNull(was, "description"), projectDescriptionLabel);
    if (was.contains("parent_id"))
        restoreText(update.parentId, memberOrNull(was, "parent_id"), projectParentLabel);
    if (was.contains("archived")) {
        // `was` tells only whether the project was archived, so the time set is that of the
        // withdrawal. Any value other than true takes the project out of the archive.
        if (memberOrNull(was, "archived") == true) {
            update.archivedAt = at;
        } else {
            update.archivedAt = std::nullopt;
        }
    }
    db.projects().update(update, "id = ?", params(projectId));
}

}  // namespace

ConflictResolver::ConflictResolver(AppDatabase& db, Clock now) : db_(db), now_(std::move(now)) {}

ConflictResolver::ConflictResolver(const Register& reg, Clock now)
    : ConflictResolver(storageOf(reg), std::move(now)) {}

std::vector<ConflictCase> ConflictResolver::open() {
    std::vector<ConflictCase> cases;
    // Oldest first, with rowid settling equal creation times so that the order stays steady
    // between calls.
    for (const SyncOutboxData& row : db_.syncOutbox().select(
             "status = ?", params(std::string(codeOf(OutboxStatus::conflict))), "created_at, rowid"))
        cases.push_back(ConflictCase::parse(row));
    return cases;
}

void ConflictResolver::keepMine(const std::string& rowId) { chooseAll(rowId, ConflictChoice::mine); }

void ConflictResolver::acceptServer(const std::string& rowId) { chooseAll(rowId, ConflictChoice::server); }

void ConflictResolver::chooseAll(const std::string& rowId, ConflictChoice choice) {
    std::map<std::string, ConflictChoice> choices;
    // The range binds to a member of the temporary case, which keeps the whole case alive through
    // the loop. resolve loads the row again inside its write, so a change between the two reads is
    // caught there; a case of support `other` yields no choices and is refused by resolve.
    for (const ConflictField& field : loadCase(db_, rowId).fields) choices[field.field] = choice;
    resolve(rowId, choices);
}

void ConflictResolver::resolve(const std::string& rowId,
                               const std::map<std::string, ConflictChoice>& choices) {
    journaledWrite(db_, now_(), [&](WriteContext& context) {
        const ConflictCase conflict = loadCase(db_, rowId);
        switch (conflict.support) {
            case ConflictSupport::cardFields:
                resolveCard(context, conflict, choices);
                return;
            case ConflictSupport::entryStatus:
                resolveEntryStatus(context, conflict, choices);
                return;
            case ConflictSupport::correction:
                resolveCorrection(context, conflict, choices);
                return;
            case ConflictSupport::other:
                // Such a case has no disputed fields to choose between, so it falls out of the
                // switch to the refusal below.
                break;
        }
        throw ConflictNotOpen(
            "Этот конфликт решается только повтором: поправьте положение вещей и повторите");
    });
}

// Open to a conflict of any support. The payload keeps its old values and base version, so this
// helps when the obstacle itself has been removed.
void ConflictResolver::retry(const std::string& rowId) {
    journaledWrite(db_, now_(), [&](WriteContext& context) {
        const ConflictCase conflict = loadCase(db_, rowId);
        // The stored text is sent again as it is, also when it cannot be read as an object.
        requeueOutboxRow(db_, conflict.row.id, nullptr, context.at());
    });
}

// Undoes a project operation in the local tables, then deletes its outbox row so that it is not
// sent. When the payload lacks the id it needs, the local undo is skipped but the operation is
// still dropped and audited if either id is known.
void ConflictResolver::withdraw(const std::string& rowId) {
    journaledWrite(db_, now_(), [&](WriteContext& context) {
        const ConflictCase conflict = loadCase(db_, rowId);
        const std::optional<OutboxKind> kind = outboxKindOf(conflict.row.kind);
        if (!conflict.canWithdraw())
            throw ConflictNotOpen("Эту операцию отменить нельзя: решайте её повтором");
        const std::optional<std::string> projectId = textMemberOf(conflict.payload, "project_id");
        const std::optional<std::string> linkId = textMemberOf(conflict.payload, "link_id");
        // canWithdraw accepts only recognised kinds, so `kind` holds a value here.
        switch (*kind) {
            case OutboxKind::createProject:
                if (projectId) {
                    std::set<std::string> removed;
                    removeLocalProject(db_, *projectId, conflict.row, removed);
                }
                break;
            case OutboxKind::updateProject:
                if (const Json& was = memberOrNull(conflict.payload, "was"); projectId && was.is_object())
                    restoreProject(db_, *projectId, was, context.at());
                break;
            case OutboxKind::assignToProject:
                if (linkId) {
                    // Unsent operations that name the link, such as a later unassignment of it,
                    // would refer to a row that no longer exists, so they go first.
                    dropDependents(db_, *linkId, conflict.row);
                    db_.projectDeviceLinks().deleteWhere("id = ?", params(*linkId));
                }
                break;
            // The other three kinds canWithdraw admits have their own cases, so only
            // unassignFromProject arrives here.
            default:  // unassignment
                if (linkId) {
                    ProjectDeviceLinksCompanion update;
                    // Clearing the end of the link makes it open again; the assigned nullopt is
                    // written as null, not skipped.
                    update.linkedTo = std::nullopt;
                    db_.projectDeviceLinks().update(update, "id = ?", params(*linkId));
                }
                break;
        }
        // Comes after the undo because the steps above still need the case, and a refusal in
        // restoreProject leaves this row undeleted.
        deleteRow(db_, conflict.row);
        const bool ofProject = kind == OutboxKind::createProject || kind == OutboxKind::updateProject;
        writeAudit(context, conflict, ofProject ? "projects" : "project_device_links",
                   projectId ? projectId : linkId, Json::object({{"operation", conflict.row.kind}}),
                   Json::object({{"withdrawn", true}}));
    });
}

}  // namespace norvane
