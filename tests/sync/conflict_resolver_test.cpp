/*
 * Checks how a sync conflict is decided or withdrawn, against a real database but with no server:
 * a conflict is made by writing a conflict answer straight into the outbox row. The fixture
 * registers a device, a scenario queues a local edit and marks it disputed, and the resolver then
 * acts on the row id. The tests compare what is left in the outbox, the records and the audit log.
 * Refused or failed decisions are checked by comparing a text snapshot of the database before and
 * after. The withdrawal tests extend the same fixture with projects and links.
 */
#include "sync/conflict_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/uuid_form.h"
#include "data/column_json.h"
#include "data/identifiers.h"
#include "domain/operations.h"
#include "support/database_fixture.h"
#include "support/fixed_clock.h"
#include "support/raw_sqlite.h"

namespace norvane {
namespace {

// The one message expected both for a row already decided and for a row id that does not exist.
const char* const notOpen = "Конфликт уже решён или операция ушла дальше";

// The message of the ConflictNotOpen the action throws, or "" when it completes.
std::string refusalOf(const std::function<void()>& action) {
    // Just ConflictNotOpen is turned into text. Another exception type leaves this function and
    // fails the calling test, so a database error cannot pass for a refusal.
    try {
        action();
    } catch (const ConflictNotOpen& refused) {
        return refused.message();
    }
    return {};
}

// A register with one device known to the server at version 4, whose creation the server confirmed.
struct Register {
    // Declaration order matters here: members are initialized top to bottom, so the database and
    // the clock must stand before the operations and the resolver that are built from them.
    test::DatabaseFixture base;
    AppDatabase& db = base.db();
    test::FixedClock clock;
    Operations ops{db, clock.clock()};
    ConflictResolver resolver{db, clock.clock()};
    Device device;

    Register() {
        device = ops.createDevice("Блок питания", "БП-1", std::nullopt, std::nullopt,
                                  ManufacturedDate(2019, 3, std::nullopt));
        // Sets the version directly, as no server is there to assign one. Version 4 is the base
        // that later edits carry, and the expected payloads show it where a decision leaves the
        // version alone.
        db.execute("UPDATE devices SET server_version = 4 WHERE id = ?", params(device.id));
        confirmAll();
        // Separates the device's creation from whatever the test does next, so the two do not
        // share a timestamp.
        clock.advance(std::chrono::seconds(30));
    }

    // Touches pending rows alone. A row already marked as a conflict keeps its status, which lets
    // a test prepare a second scenario without closing the first.
    void confirmAll() { db.execute("UPDATE sync_outbox SET status = 'confirmed' WHERE status = 'pending'"); }

    // Reads the device afresh, since the copy in the fixture still holds the values from creation.
    // The device must exist: the result is dereferenced unchecked.
    Device stored() { return *db.devices().selectOne("id = ?", params(device.id)); }

    // An edit carries the full card, so it starts as a copy of the current values and the test
    // then alters what it needs. Missing notes and restrictions become empty strings; the expected
    // payloads still show null as the old value of the notes.
    DeviceEdit editOf(const Device& from) {
        return DeviceEdit{.displayName = from.displayName,
                          .deviceTypeId = from.deviceTypeId,
                          .currentLocationId = from.currentLocationId,
                          .manufactured = ManufacturedDate::of(from),
                          .technicalStatus = from.technicalStatus,
                          .notes = from.notes.value_or(""),
                          .individualRestrictions = from.individualRestrictions.value_or("")};
    }

    // The newest pending row of the kind answered as a conflict with these details; returns its id.
    std::string conflictOn(const std::string& kind, const std::string& details, const char* code) {
        // Descending rowid picks the latest insertion, so an earlier pending row of the same kind
        // is not taken by mistake.
        const auto row =
            db.syncOutbox().selectOne("kind = ? AND status = 'pending'", params(kind), "rowid DESC");
        EXPECT_TRUE(row.has_value()) << kind;
        // Built like a server's answer to one operation. The disputed fields and the server
        // version sit under "details", and the message is what an open case later reports.
        Json response = Json::object({{"operation_id", row->operationId},
                                      {"status", "conflict"},
                                      {"code", code},
                                      {"message", "Изменено на сервере"},
                                      {"details", *parseJson(details)}});
        // The attempts and the error are given non-empty values on purpose: a decision that
        // requeues the row must reset them to 0 and null, and that would not show if they started
        // that way.
        db.execute(
            "UPDATE sync_outbox SET status = 'conflict', attempts = 2, last_error = 'Изменено на сервере', "
            "response = ? WHERE id = ?",
            params(dumpJson(response), row->id));
        return row->id;
    }

    // For rows that must exist, as the result is dereferenced. Use findRow where the decision may
    // have deleted the row.
    SyncOutboxData rowOf(const std::string& id) { return *db.syncOutbox().selectOne("id = ?", params(id)); }
    std::optional<SyncOutboxData> findRow(const std::string& id) {
        return db.syncOutbox().selectOne("id = ?", params(id));
    }
    bool eventExists(const std::string& id) {
        return db.deviceEvents().selectOne("id = ?", params(id)).has_value();
    }
    std::vector<AuditLogData> resolutions() {
        // Filters by operation, so audit records written by ordinary edits do not count as
        // decisions.
        return db.auditLog().select("operation = 'conflict_resolution'", {}, "rowid");
    }

    // Everything a decision could touch, as text.
    std::string snapshot() {
        std::string out;
        // Rowid order makes the text repeatable, so two snapshots are equal when the rows are. The
        // audit log enters as a count alone: a new record shows, a changed one would not.
        for (const auto& row : db.syncOutbox().select({}, {}, "rowid")) out += rowToString(row) + "\n";
        for (const auto& row : db.devices().select({}, {}, "rowid")) out += rowToString(row) + "\n";
        for (const auto& row : db.deviceEvents().select({}, {}, "rowid")) out += rowToString(row) + "\n";
        for (const auto& row : db.projects().select({}, {}, "rowid")) out += rowToString(row) + "\n";
        for (const auto& row : db.projectDeviceLinks().select({}, {}, "rowid"))
            out += rowToString(row) + "\n";
        return out + std::to_string(db.auditLog().countWhere());
    }
};

enum class Scenario { statusAndNotes, month, entryStatus, correction };
enum class Decision { keepMine, acceptServer, statusServerNotesMine, retry };

// What a test needs to find the prepared conflict again: the outbox row, and the local event whose
// fate depends on the decision.
struct Prepared {
    std::string rowId;
    // Empty for the month scenario, which yields no event to check.
    std::string eventId;  // the status event, the entry or the correction
};

// Makes a real local change through Operations, so the payload is the one the program itself would
// queue, then marks that row as a conflict with the given details. The caller chooses the details,
// so one local change can be disputed in full, in part or in a malformed way.
Prepared prepare(Register& r, Scenario scenario, const std::string& details) {
    switch (scenario) {
        // Two columns change in one edit, so details naming just the status leave the notes
        // undisputed, and the tests can see that an undisputed change survives.
        case Scenario::statusAndNotes: {
            DeviceEdit edit = r.editOf(r.device);
            edit.technicalStatus = "faulty";
            edit.notes = "Треск";
            r.ops.updateDevice(r.device.id, edit);
            const std::string id = r.conflictOn("update_device", details, "fields_changed");
            // The edit generates the id of its status event itself, so it is read back from the
            // queued payload.
            return {id, parseJson(r.rowOf(id).payload)->at("status_event_id").get<std::string>()};
        }
        case Scenario::month: {
            DeviceEdit edit = r.editOf(r.device);
            // Moves the month from 3 to 4 and leaves the year and the absent day as they were. The
            // payload still has to treat the date as a whole.
            edit.manufactured = ManufacturedDate(2019, 4, std::nullopt);
            r.ops.updateDevice(r.device.id, edit);
            return {r.conflictOn("update_device", details, "fields_changed"), ""};
        }
        case Scenario::entryStatus: {
            // The caller supplies the id here, unlike the device edit, so the event can be looked
            // up without reading the payload.
            const std::string eventId = newUuid();
            r.ops.addEntry(r.device.id, eventId, false, QuickEntryKind::fault, "faulty", "Не включается");
            return {r.conflictOn("device_event", details, "fields_changed"), eventId};
        }
        case Scenario::correction: {
            const std::string entryId = newUuid();
            r.ops.addEntry(r.device.id, entryId, false, QuickEntryKind::note, std::nullopt, "Первое");
            // The entry counts as sent before it is corrected, which leaves the correction as the
            // pending operation in dispute.
            r.confirmAll();
            const std::string correctionId = newUuid();
            r.ops.correctEvent(correctionId, entryId, std::nullopt, "Моё", "опечатка");
            return {r.conflictOn("correct_event", details, "event_changed"), correctionId};
        }
    }
    return {};
}

// Names the status alone. With the two-column edit, the notes are not in dispute and need no
// choice.
const char* const statusDisputed =
    R"({"fields":[{"field":"technical_status","server":"limited","client_new":"faulty","client_old":"unknown"}],)"
    R"("server_version":7})";
// Disputes both columns of the edit and gives no client values, so the local side has to come from
// the operation's own payload.
const char* const bothDisputed =
    R"({"fields":[{"field":"technical_status","server":"limited"},{"field":"notes","server":"Сервер"}],)"
    R"("server_version":7})";
// Disputes the month alone, yet the decision covers the year, the day and the estimate flag as
// well.
const char* const monthDisputed =
    R"({"fields":[{"field":"manufactured_month","server":5}],"server_version":8})";
const char* const entryDisputed =
    R"({"fields":[{"field":"technical_status","server":"limited"}],"server_version":9})";
// Carries no server version, so deciding a correction leaves the device at version 4.
const char* const textDisputed =
    R"({"fields":[{"field":"description","server":"Сервер","client_new":"Моё","client_old":"Первое"}]})";

// Runs a table of decisions, each on a fresh database. A kept change goes out again with the
// server's value as its old value, a yielded change leaves the payload, and an operation with no
// change left is deleted.
TEST(ConflictResolver, DecisionsRewriteTheOperationAndTheRecordsAndLeaveAnAuditRecord) {
    struct Case {
        const char* name;
        Scenario scenario;
        const char* details;
        Decision decision;
        const char* device;  // the device's columns afterwards
        bool eventKept;
        // Partial as well: members not listed here are not compared.
        const char* payload;  // members of the rewritten payload; nullptr: the operation is removed
        std::vector<const char*> absent;
        const char* audit;  // nullptr: no audit record
    };
    // Take the first row. The edit sent status unknown to faulty and notes null to "Треск" on base
    // version 4, and the server answers "limited" at version 7. Taking the server's status sets
    // the device to limited at version 7, deletes the status event and leaves a payload with just
    // the notes on base version 7. In the second row the status is kept, so its change becomes
    // limited to faulty and the event stays.
    const Case cases[] = {
        {"device edit, the server's status taken",
         Scenario::statusAndNotes,
         statusDisputed,
         Decision::acceptServer,
         R"({"technical_status":"limited","notes":"Треск","server_version":7})",
         false,
         R"({"base_version":7,"changes":{"notes":{"old":null,"new":"Треск"}},"status_event_id":null})",
         {},
         R"({"entity_kind":"devices","changed_fields":["technical_status"],)"
         R"("old_values":{"technical_status":"faulty"},"new_values":{"technical_status":"limited"}})"},
        {"device edit, own status kept",
         Scenario::statusAndNotes,
         statusDisputed,
         Decision::keepMine,
         R"({"technical_status":"faulty","notes":"Треск","server_version":7})",
         true,
         R"({"base_version":7,"changes":{"technical_status":{"old":"limited","new":"faulty"},)"
         R"("notes":{"old":null,"new":"Треск"}}})",
         {},
         R"({"entity_kind":"devices","changed_fields":["technical_status"],)"
         R"("old_values":{},"new_values":{"technical_status":"faulty"}})"},
        {"device edit, every change disputed and the server's taken",
         Scenario::statusAndNotes,
         bothDisputed,
         Decision::acceptServer,
         R"({"technical_status":"limited","notes":"Сервер","server_version":7})",
         false,
         nullptr,
         {},
         R"({"entity_kind":"devices","changed_fields":["technical_status","notes"],)"
         R"("old_values":{"technical_status":"faulty","notes":"Треск"},)"
         R"("new_values":{"technical_status":"limited","notes":"Сервер"}})"},
        {"device edit decided field by field",
         Scenario::statusAndNotes,
         bothDisputed,
         Decision::statusServerNotesMine,
         R"({"technical_status":"limited","notes":"Треск","server_version":7})",
         false,
         R"({"base_version":7,"changes":{"notes":{"old":"Сервер","new":"Треск"}},"status_event_id":null})",
         {},
         R"({"entity_kind":"devices","changed_fields":["technical_status","notes"],)"
         R"("old_values":{"technical_status":"faulty"},"new_values":{"technical_status":"limited","notes":"Треск"}})"},
        {"a server version that is not a whole number changes no version",
         Scenario::statusAndNotes,
         R"({"fields":[{"field":"technical_status","server":"limited"}],"server_version":"7"})",
         Decision::acceptServer,
         R"({"technical_status":"limited","server_version":4})",
         false,
         R"({"base_version":4,"changes":{"notes":{"old":null,"new":"Треск"}}})",
         {},
         R"({"entity_kind":"devices","changed_fields":["technical_status"],)"
         R"("old_values":{"technical_status":"faulty"},"new_values":{"technical_status":"limited"}})"},
        {"own manufacturing date kept: all its columns go with the server's values as old",
         Scenario::month,
         monthDisputed,
         Decision::keepMine,
         R"({"manufactured_month":4,"server_version":8})",
         true,
         R"({"base_version":8,"changes":{"manufactured_month":{"old":5,"new":4},)"
         R"("manufactured_year":{"old":2019,"new":2019},"manufactured_day":{"old":null,"new":null},)"
         R"("manufactured_date_is_estimated":{"old":false,"new":false}}})",
         {},
         R"({"entity_kind":"devices","changed_fields":["manufactured_month","manufactured_year",)"
         R"("manufactured_day","manufactured_date_is_estimated"],"old_values":{},)"
         R"("new_values":{"manufactured_month":4,"manufactured_year":2019,"manufactured_day":null,)"
         R"("manufactured_date_is_estimated":false}})"},
        {"the server's manufacturing date taken whole",
         Scenario::month,
         monthDisputed,
         Decision::acceptServer,
         R"({"manufactured_year":2019,"manufactured_month":5,"manufactured_day":null,"server_version":8})",
         true,
         nullptr,
         {},
         R"({"entity_kind":"devices","changed_fields":["manufactured_month","manufactured_year",)"
         R"("manufactured_day","manufactured_date_is_estimated"],)"
         R"("old_values":{"manufactured_month":4,"manufactured_year":2019,"manufactured_day":null,)"
         R"("manufactured_date_is_estimated":false},)"
         R"("new_values":{"manufactured_month":5,"manufactured_year":2019,"manufactured_day":null,)"
         R"("manufactured_date_is_estimated":false}})"},
        {"entry, the server's status taken: the entry goes again as a plain one",
         Scenario::entryStatus,
         entryDisputed,
         Decision::acceptServer,
         R"({"technical_status":"limited","server_version":9})",
         true,
         R"({"event_type":"fault"})",
         {"status_change", "base_version"},
         R"({"entity_kind":"devices","changed_fields":["technical_status"],)"
         R"("old_values":{"technical_status":"faulty"},"new_values":{"technical_status":"limited"}})"},
        {"entry, own status kept",
         Scenario::entryStatus,
         entryDisputed,
         Decision::keepMine,
         R"({"technical_status":"faulty","server_version":4})",
         true,
         R"({"status_change":{"old":"limited","new":"faulty"},"base_version":9})",
         {},
         R"({"entity_kind":"devices","changed_fields":["technical_status"],)"
         R"("old_values":{},"new_values":{"technical_status":"faulty"}})"},
        {"own correction kept",
         Scenario::correction,
         textDisputed,
         Decision::keepMine,
         R"({"server_version":4})",
         true,
         R"({"fields":{"description":{"old":"Сервер","new":"Моё"}},"reason":"опечатка"})",
         {},
         R"({"entity_kind":"device_events","changed_fields":["description"],)"
         R"("old_values":{},"new_values":{"description":"Моё"}})"},
        {"the server's correction taken: the local one goes",
         Scenario::correction,
         textDisputed,
         Decision::acceptServer,
         R"({"server_version":4})",
         false,
         nullptr,
         {},
         R"({"entity_kind":"device_events","changed_fields":["description"],)"
         R"("old_values":{"description":"Моё"},"new_values":{"description":"Сервер"}})"},
        {"retry sends the same payload again",
         Scenario::statusAndNotes,
         statusDisputed,
         Decision::retry,
         R"({"technical_status":"faulty","notes":"Треск","server_version":4})",
         true,
         R"({"base_version":4,"changes":{"technical_status":{"old":"unknown","new":"faulty"},)"
         R"("notes":{"old":null,"new":"Треск"}}})",
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each row, so no outbox or audit records carry over from the previous
        // one.
        Register r;
        r.clock.advance(std::chrono::seconds(5));
        const Prepared prepared = prepare(r, c.scenario, c.details);
        // Copied before the decision, because the operation id, the payload and the creation time
        // are compared with it afterwards.
        const SyncOutboxData before = r.rowOf(prepared.rowId);
        // Ten minutes after the edit, so a creation time that was wrongly renewed, or an update
        // time left alone, would differ visibly.
        const Instant decidedAt = r.clock.now() + std::chrono::minutes(10);
        r.clock.set(decidedAt);

        switch (c.decision) {
            case Decision::keepMine:
                r.resolver.keepMine(prepared.rowId);
                break;
            case Decision::acceptServer:
                r.resolver.acceptServer(prepared.rowId);
                break;
            case Decision::statusServerNotesMine:
                // The name is not in dispute here. Its choice is passed to show that a surplus
                // choice is tolerated and leaves no trace in the payload or the audit record.
                r.resolver.resolve(prepared.rowId, {{"technical_status", ConflictChoice::server},
                                                    {"notes", ConflictChoice::mine},
                                                    {"display_name", ConflictChoice::server}});
                break;
            case Decision::retry:
                r.resolver.retry(prepared.rowId);
                break;
        }

        const Device device = r.stored();
        const Json expectedDevice = *parseJson(c.device);
        // Goes through the expected columns alone, so each row of the table lists what matters to
        // it. Both sides are compared as JSON text, which keeps null apart from an empty string or
        // zero.
        for (const auto& [column, value] : expectedDevice.items())
            EXPECT_EQ(dumpJson(fieldJsonOf(device, column)), dumpJson(value)) << column;
        if (!prepared.eventId.empty()) {
            EXPECT_EQ(r.eventExists(prepared.eventId), c.eventKept);
        }

        const std::optional<SyncOutboxData> after = r.findRow(prepared.rowId);
        // Without a payload to send, the row itself must be gone, not merely marked as finished.
        if (c.payload == nullptr) {
            EXPECT_FALSE(after.has_value());
        } else if (after) {
            // A new id makes this a new operation for the server. The old id already has a
            // conflict as its answer.
            EXPECT_NE(after->operationId, before.operationId);
            EXPECT_TRUE(isUuidForm(after->operationId));
            EXPECT_EQ(after->kind, before.kind);
            EXPECT_EQ(after->status, "pending");
            EXPECT_EQ(after->attempts, 0);
            EXPECT_EQ(after->response, std::nullopt);
            EXPECT_EQ(after->lastError, std::nullopt);
            // The creation time survives the rewrite, while the update time becomes the moment of
            // the decision, cut to whole seconds.
            EXPECT_EQ(after->createdAt, before.createdAt);
            EXPECT_EQ(after->updatedAt, wholeSeconds(decidedAt));
            const Json payload = *parseJson(after->payload);
            const Json expectedPayload = *parseJson(c.payload);
            // The "<absent>" default keeps a missing member apart from one that is null. An
            // expected null for status_event_id therefore passes only if the member is present.
            for (const auto& [member, value] : expectedPayload.items())
                EXPECT_EQ(dumpJson(payload.value(member, Json("<absent>"))), dumpJson(value)) << member;
            for (const char* member : c.absent) EXPECT_FALSE(payload.contains(member)) << member;
            // The stored id list must match the rewritten payload. After the server's status is
            // taken, for example, the dropped status event must not linger in it.
            Json ids = Json::array();
            for (auto& id : entityIdsOf(payload)) ids.push_back(id);
            EXPECT_EQ(after->entityIds, dumpJson(ids));
            // A retry changes the operation id and the queue state but not one character of the
            // payload, so it is compared as raw text and not member by member.
            if (c.decision == Decision::retry) {
                EXPECT_EQ(after->payload, before.payload);
            }
        } else {
            ADD_FAILURE() << "the operation was removed";
        }

        const std::vector<AuditLogData> audits = r.resolutions();
        // A retry settles no field, so it leaves no audit record, and the checks below have
        // nothing to look at.
        if (c.audit == nullptr) {
            EXPECT_TRUE(audits.empty());
            continue;
        }
        ASSERT_EQ(audits.size(), 1u);
        const AuditLogData& audit = audits.front();
        const Json expected = *parseJson(c.audit);
        EXPECT_EQ(audit.entityKind, expected["entity_kind"].get<std::string>());
        // The device's id is expected even where the entity kind is device_events: a correction is
        // filed under the device it belongs to.
        EXPECT_EQ(audit.entityId, r.device.id);
        // Compared as text, so the order counts too. For the date, the disputed month comes first
        // and its companion columns follow.
        EXPECT_EQ(audit.changedFields, dumpJson(expected["changed_fields"]));
        // Old values are recorded just for columns where the local value was replaced. When the
        // own value is kept this is an empty object, since the record did not change.
        EXPECT_EQ(audit.oldValues, dumpJson(expected["old_values"]));
        EXPECT_EQ(audit.newValues, dumpJson(expected["new_values"]));
        EXPECT_EQ(audit.actorText, std::nullopt);
        // The audit record names the operation that met the conflict, not the one that replaces it
        // in the queue.
        EXPECT_EQ(audit.operationId, before.operationId);
        EXPECT_EQ(audit.baseVersion, std::nullopt);
        EXPECT_EQ(audit.recordedAt, wholeSeconds(decidedAt));
    }
}

// Yielding the status of an entry must not cost the user the entry itself. The event stays, and
// its details lose the status change so that they agree with the device.
TEST(ConflictResolver, AnEntryDecidedForTheServerKeepsItsEventWithoutTheStatusChange) {
    Register r;
    const Prepared prepared = prepare(r, Scenario::entryStatus, entryDisputed);
    r.resolver.acceptServer(prepared.rowId);
    const auto event = r.db.deviceEvents().selectOne("id = ?", params(prepared.eventId));
    ASSERT_TRUE(event.has_value());
    // Reading with at() requires the member to be present, so the change must be set to null and
    // not removed.
    EXPECT_EQ(dumpJson(parseJson(*event->detailsJson)->at("status_change")), "null");
}

TEST(ConflictResolver, TheActorsSignatureIsStampedOnTheAuditRecord) {
    Register r;
    // The spaces around the name are deliberate: the audit record must hold it trimmed. In the
    // table test above the setting is missing and the actor is null.
    r.db.execute("INSERT INTO app_settings (key, value) VALUES ('actor_text', '  Петров ')");
    r.resolver.keepMine(prepare(r, Scenario::statusAndNotes, statusDisputed).rowId);
    ASSERT_EQ(r.resolutions().size(), 1u);
    EXPECT_EQ(r.resolutions().front().actorText, "Петров");
}

// Expects the order in which the operations were queued, and a different kind of support for a
// device edit and a correction.
TEST(ConflictResolver, OpenListsTheConflictsInQueueOrder) {
    Register r;
    const std::string first = prepare(r, Scenario::statusAndNotes, statusDisputed).rowId;
    // Preparing the correction confirms the pending rows, but the first case is already a conflict
    // by then and stays open.
    const std::string second = prepare(r, Scenario::correction, textDisputed).rowId;
    const std::vector<ConflictCase> cases = r.resolver.open();
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0].row.id, first);
    EXPECT_EQ(cases[0].support, ConflictSupport::cardFields);
    EXPECT_EQ(cases[1].row.id, second);
    EXPECT_EQ(cases[1].support, ConflictSupport::correction);
    EXPECT_EQ(cases[1].message(), "Изменено на сервере");
}

// After one decision the row is pending again, so every further way of deciding it must be
// refused. Otherwise a second click could rewrite an operation that is already on its way.
TEST(ConflictResolver, ADecidedCaseIsNoLongerOpen) {
    Register r;
    const std::string rowId = prepare(r, Scenario::statusAndNotes, statusDisputed).rowId;
    r.resolver.resolve(rowId, {{"technical_status", ConflictChoice::mine}});
    // Taken after the first decision, so the comparison at the end covers the refused attempts
    // alone.
    const std::string afterFirst = r.snapshot();
    EXPECT_EQ(refusalOf([&] {
                  r.resolver.resolve(rowId, {{"technical_status", ConflictChoice::mine}});
              }),
              notOpen);
    EXPECT_EQ(refusalOf([&] { r.resolver.acceptServer(rowId); }), notOpen);
    EXPECT_EQ(refusalOf([&] { r.resolver.retry(rowId); }), notOpen);
    EXPECT_EQ(refusalOf([&] { r.resolver.withdraw(rowId); }), notOpen);
    // An unknown row is refused like a decided one, so callers need no separate handling for a row
    // that has vanished.
    EXPECT_EQ(refusalOf([&] { r.resolver.retry("no-such-row"); }), notOpen);
    EXPECT_EQ(r.snapshot(), afterFirst);
}

// Pairs decisions that cannot be applied with the message the user should see. Checking the whole
// snapshot shows that a refusal leaves no half-written record, even where another field of the
// same decision was acceptable.
TEST(ConflictResolver, RefusedDecisionsWriteNothing) {
    struct Case {
        const char* name;
        Scenario scenario;
        const char* details;
        std::function<void(ConflictResolver&, const std::string&)> decide;
        const char* message;
        // A column the edit did not change whose change is put into its payload, so that the server's
        // dispute over it is part of the edit.
        const char* addedChange = nullptr;
    };
    const auto acceptServer = [](ConflictResolver& resolver, const std::string& id) {
        resolver.acceptServer(id);
    };
    // The values fail for different reasons. Month 2 and day 30 are each in range but form no date
    // together, 1e300 is numeric but no usable year, and "broken" is a string but no known status.
    // In the row with a null name the status is fine, yet it must not be written either.
    const Case cases[] = {
        {"a field without a choice", Scenario::statusAndNotes, bothDisputed,
         [](ConflictResolver& resolver, const std::string& id) {
             resolver.resolve(id, {{"technical_status", ConflictChoice::server}});
         },
         "Не выбран исход для поля «notes»"},
        {"a case that only a retry decides", Scenario::statusAndNotes, R"({"fields":["notes"]})",
         acceptServer, "Этот конфликт решается только повтором: поправьте положение вещей и повторите"},
        {"a correction decided half one way", Scenario::correction,
         R"({"fields":[{"field":"description","server":"А"},{"field":"occurred","server":null}]})",
         [](ConflictResolver& resolver, const std::string& id) {
             resolver.resolve(id,
                              {{"description", ConflictChoice::mine}, {"occurred", ConflictChoice::server}});
         },
         "Корректировка решается целиком: либо моя, либо серверная"},
        {"withdrawing an entry", Scenario::entryStatus, entryDisputed,
         [](ConflictResolver& resolver, const std::string& id) { resolver.withdraw(id); },
         "Эту операцию отменить нельзя: решайте её повтором"},
        {"an empty name from the server", Scenario::statusAndNotes,
         R"({"fields":[{"field":"technical_status","server":"limited"},{"field":"display_name","server":null}],)"
         R"("server_version":7})",
         acceptServer, "Значение поля «Название» не подходит для записи: решение не применено",
         "display_name"},
        {"a status the register does not know", Scenario::statusAndNotes,
         R"({"fields":[{"field":"technical_status","server":"broken"}],"server_version":7})", acceptServer,
         "Значение поля «Техническое состояние» не подходит для записи: решение не применено"},
        {"a day the server's month does not have", Scenario::month,
         R"({"fields":[{"field":"manufactured_month","server":2},{"field":"manufactured_day","server":30}]})",
         acceptServer, "Значение поля «Дата изготовления» не подходит для записи: решение не применено"},
        {"a year out of range", Scenario::month,
         R"({"fields":[{"field":"manufactured_year","server":1e300}]})", acceptServer,
         "Значение поля «Дата изготовления» не подходит для записи: решение не применено"},
        {"an entry's server status of the wrong type", Scenario::entryStatus,
         R"({"fields":[{"field":"technical_status","server":{"code":"limited"}}]})", acceptServer,
         "Значение поля «Техническое состояние» не подходит для записи: решение не применено"},
        {"a type that is no id", Scenario::statusAndNotes,
         R"({"fields":[{"field":"device_type_id","server":7}],"server_version":7})", acceptServer,
         "Значение поля «Тип» не подходит для записи: решение не применено", "device_type_id"},
        {"a place that is no id", Scenario::statusAndNotes,
         R"({"fields":[{"field":"current_location_id","server":["склад"]}],"server_version":7})",
         acceptServer, "Значение поля «Место» не подходит для записи: решение не применено",
         "current_location_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register r;
        std::string rowId = prepare(r, c.scenario, c.details).rowId;
        // The prepared edit changes neither the name, the type nor the place, so a dispute over
        // one of them would not concern it. Adding a change for the column to the payload makes
        // the decision reach the value check.
        if (c.addedChange != nullptr) {
            Json payload = *parseJson(r.rowOf(rowId).payload);
            payload["changes"][c.addedChange] = Json::object({{"old", nullptr}, {"new", "Моё"}});
            r.db.execute("UPDATE sync_outbox SET payload = ? WHERE id = ?", params(dumpJson(payload), rowId));
        }
        // Follows the payload change above, so the preparation is not counted as something the
        // refused decision wrote.
        const std::string before = r.snapshot();
        EXPECT_EQ(refusalOf([&] { c.decide(r.resolver, rowId); }), c.message);
        EXPECT_EQ(r.snapshot(), before);
    }
}

TEST(ConflictResolver, AFailureInTheMiddleOfADecisionRollsItAllBack) {
    Register r;
    const Prepared prepared = prepare(r, Scenario::statusAndNotes, statusDisputed);
    // The device is written before the status event is deleted; the deletion is refused.
    test::runScript(r.db.connection(),
                    "CREATE TRIGGER keep_events BEFORE DELETE ON device_events "
                    "BEGIN SELECT RAISE(ABORT, 'events are kept'); END;");
    const std::string before = r.snapshot();
    // A database failure surfaces as DatabaseError, not as a refusal, so a caller can tell a
    // broken store from a decision that does not fit.
    EXPECT_THROW(r.resolver.acceptServer(prepared.rowId), DatabaseError);
    EXPECT_EQ(r.snapshot(), before);
    // These repeat parts of the snapshot, so a failure names the record that was left changed. The
    // row stays a conflict and can be decided again.
    EXPECT_EQ(r.stored().technicalStatus, "faulty");
    EXPECT_TRUE(r.eventExists(prepared.eventId));
    EXPECT_EQ(r.rowOf(prepared.rowId).status, "conflict");
}

// Withdrawals.

struct Projects : Register {
    // The newest row of the kind whose payload names the id under the member.
    std::string rowWith(const std::string& kind, const char* member, const std::string& id) {
        // The payload is parsed and compared by member, so an id that appears elsewhere in the
        // payload does not match. A payload lacking the member reads as an empty string.
        for (const auto& row : db.syncOutbox().select("kind = ?", params(kind), "rowid DESC")) {
            if (parseJson(row.payload)->value(member, "") == id) return row.id;
        }
        ADD_FAILURE() << kind << " " << id;
        return {};
    }
    std::int64_t countOf(const char* table, const std::string& id) {
        // The table name is joined into the text because SQL parameters can stand for values but
        // not for table names. Looked up by id, the count is 1 for a kept record and 0 for a
        // removed one.
        return db
            .selectFirst(std::string("SELECT count(*) AS c FROM ") + table + " WHERE id = ?", params(id))
            ->integer("c")
            .value_or(-1);
    }
    // The answer has no details, which is enough here: a withdrawal drops the operation as a whole
    // and needs no disputed fields.
    void markConflict(const std::string& rowId) {
        db.execute(
            "UPDATE sync_outbox SET status = 'conflict', response = '{\"status\":\"conflict\"}' WHERE id = ?",
            params(rowId));
    }
    AuditLogData onlyResolution() {
        const auto audits = resolutions();
        EXPECT_EQ(audits.size(), 1u);
        // Returns an empty record when there is none, so the caller's comparisons fail with a
        // message instead of reading from an empty vector.
        return audits.empty() ? AuditLogData{} : audits.front();
    }
};

// Withdrawing a creation has to take along what depends on it, but not what the server already
// knows. The project has one confirmed and one unconfirmed order beneath it, and a device is
// assigned at each of the three places.
TEST(ConflictResolver, WithdrawingACreatedProjectRemovesWhatOnlyThisClientBuiltOnIt) {
    Projects r;
    const Device other = r.ops.createDevice("Осциллограф", "ОС-2", std::nullopt, std::nullopt, {});
    const Device third = r.ops.createDevice("Генератор", "ГН-3", std::nullopt, std::nullopt, {});
    // Clears the device creations out of the pending rows, so the list of rows left at the end
    // holds project work and the unrelated edit.
    r.confirmAll();
    const Project project = r.ops.createProject({.name = "Стенд"});
    const Project knownOrder = r.ops.createProject({.name = "Заказ 1", .parentId = project.id});
    const std::string confirmedRow = r.rowWith("create_project", "project_id", knownOrder.id);
    // Confirms this single creation and not the whole queue. That is what marks the order as known
    // to the server, and it decides that the order outlives its parent.
    r.db.execute("UPDATE sync_outbox SET status = 'confirmed' WHERE id = ?", params(confirmedRow));
    const Project localOrder = r.ops.createProject({.name = "Заказ 2", .parentId = project.id});
    const ProjectDeviceLink toProject = r.ops.assignToProject(r.device.id, project.id);
    const ProjectDeviceLink toOrder = r.ops.assignToProject(other.id, localOrder.id);
    const ProjectDeviceLink toKnownOrder = r.ops.assignToProject(third.id, knownOrder.id);
    DeviceEdit edit = r.editOf(third);
    edit.notes = "Не связано с проектом";
    // An edit of a device that is itself assigned within the tree. It names no withdrawn record,
    // so it must stay in the queue.
    r.ops.updateDevice(third.id, edit);
    const std::string unrelated = r.rowWith("update_device", "device_id", third.id);
    const std::string rowId = r.rowWith("create_project", "project_id", project.id);
    r.markConflict(rowId);

    r.resolver.withdraw(rowId);

    EXPECT_EQ(r.countOf("projects", project.id), 0);
    EXPECT_EQ(r.countOf("projects", localOrder.id), 0);
    EXPECT_EQ(r.countOf("projects", knownOrder.id), 1);
    // Removal reaches two levels down: the link to the unconfirmed order goes although it never
    // names the withdrawn project.
    EXPECT_EQ(r.countOf("project_device_links", toProject.id), 0);
    EXPECT_EQ(r.countOf("project_device_links", toOrder.id), 0);
    EXPECT_EQ(r.countOf("project_device_links", toKnownOrder.id), 1);
    std::vector<std::string> left;
    // Confirmed rows are left out as noise from the setup, except for the known order's creation,
    // which is asked for by id to show that it was not deleted.
    for (const auto& row :
         r.db.syncOutbox().select("status <> 'confirmed' OR id = ?", params(confirmedRow), "rowid"))
        left.push_back(row.id);
    // The assignment to the known order names only that order and its device, so it stays too.
    EXPECT_EQ(left,
              (std::vector<std::string>{
                  confirmedRow, r.rowWith("assign_to_project", "link_id", toKnownOrder.id), unrelated}));

    const AuditLogData audit = r.onlyResolution();
    EXPECT_EQ(audit.entityKind, "projects");
    EXPECT_EQ(audit.entityId, project.id);
    // A withdrawal settles no columns, so the audit record describes the operation itself: which
    // kind it was, and that it was withdrawn.
    EXPECT_EQ(audit.changedFields, R"(["operation","withdrawn"])");
    EXPECT_EQ(audit.oldValues, R"({"operation":"create_project"})");
    EXPECT_EQ(audit.newValues, R"({"withdrawn":true})");
}

// Each block starts from its own database and withdraws one kind of operation, checking that the
// local record returns to its state before that operation.
TEST(ConflictResolver, WithdrawalsUndoAssignmentsAndEdits) {
    {
        SCOPED_TRACE("an unassignment reopens its link");
        Projects r;
        const Project project = r.ops.createProject({.name = "Стенд"});
        const ProjectDeviceLink link = r.ops.assignToProject(r.device.id, project.id);
        // The assignment is confirmed first, so the link itself is settled and the unassignment
        // alone is taken back.
        r.confirmAll();
        r.ops.unassignFromProject(link.id);
        const std::string rowId = r.rowWith("unassign_from_project", "link_id", link.id);
        r.markConflict(rowId);
        r.resolver.withdraw(rowId);
        // An empty end date means the device is assigned again. The link is reopened in place and
        // keeps its id.
        EXPECT_EQ(r.db.projectDeviceLinks().selectOne("id = ?", params(link.id))->linkedTo, std::nullopt);
        EXPECT_FALSE(r.findRow(rowId).has_value());
        const AuditLogData audit = r.onlyResolution();
        EXPECT_EQ(audit.entityKind, "project_device_links");
        EXPECT_EQ(audit.entityId, link.id);
        EXPECT_EQ(audit.oldValues, R"({"operation":"unassign_from_project"})");
    }
    {
        SCOPED_TRACE("an assignment removes its link and what was built on it");
        Projects r;
        const Project project = r.ops.createProject({.name = "Стенд"});
        r.confirmAll();
        const ProjectDeviceLink link = r.ops.assignToProject(r.device.id, project.id);
        const std::string rowId = r.rowWith("assign_to_project", "link_id", link.id);
        // Queued on top of the assignment that is about to be withdrawn. Without its link this
        // operation would refer to nothing, so it has to leave the queue as well.
        r.ops.unassignFromProject(link.id);
        const std::string unassignment = r.rowWith("unassign_from_project", "link_id", link.id);
        r.markConflict(rowId);
        r.resolver.withdraw(rowId);
        EXPECT_EQ(r.countOf("project_device_links", link.id), 0);
        EXPECT_FALSE(r.findRow(rowId).has_value());
        EXPECT_FALSE(r.findRow(unassignment).has_value());
        EXPECT_EQ(r.countOf("projects", project.id), 1);
        // An assignment is filed under its project, because the link no longer exists. The
        // unassignment above, whose link remains, is filed under the link.
        EXPECT_EQ(r.onlyResolution().entityId, project.id);
    }
    {
        SCOPED_TRACE("an edit restores the name and the archive state");
        Projects r;
        const Project project = r.ops.createProject({.name = "Стенд", .code = "СТ-1"});
        r.confirmAll();
        // Changes the name and the archive state and repeats the code, so the checks cover both
        // restored values and one that never changed.
        r.ops.updateProject(project.id, {.name = "Новый  стенд", .code = "СТ-1", .archived = true});
        const std::string rowId = r.rowWith("update_project", "project_id", project.id);
        r.markConflict(rowId);
        r.resolver.withdraw(rowId);
        const Project restored = *r.db.projects().selectOne("id = ?", params(project.id));
        EXPECT_EQ(restored.name, "Стенд");
        // The normalized name is derived from the name and must be restored with it. If it kept
        // the form of the new name, the two columns would disagree.
        EXPECT_EQ(restored.nameNormalized, "стенд");
        EXPECT_EQ(restored.code, "СТ-1");
        EXPECT_EQ(restored.archivedAt, std::nullopt);
        EXPECT_FALSE(r.findRow(rowId).has_value());
        EXPECT_EQ(r.onlyResolution().entityKind, "projects");
    }
    {
        SCOPED_TRACE("an edit whose old name the register refuses");
        Projects r;
        const Project project = r.ops.createProject({.name = "Стенд"});
        r.confirmAll();
        r.ops.updateProject(project.id, {.name = "Новый"});
        const std::string rowId = r.rowWith("update_project", "project_id", project.id);
        r.markConflict(rowId);
        Json payload = *parseJson(r.rowOf(rowId).payload);
        // The old values for a withdrawal come from the "was" member of the payload. A null name
        // there cannot be written back, so the withdrawal must be refused as a whole.
        payload["was"]["name"] = nullptr;
        r.db.execute("UPDATE sync_outbox SET payload = ? WHERE id = ?", params(dumpJson(payload), rowId));
        const std::string before = r.snapshot();
        EXPECT_EQ(refusalOf([&] { r.resolver.withdraw(rowId); }),
                  "Значение поля «Название» не подходит для записи: решение не применено");
        EXPECT_EQ(r.snapshot(), before);
    }
}

// Dependent operations must be found by comparing ids in full. A text search through the queue
// would also hit rows where the id is merely a fragment.
TEST(ConflictResolver, AWithdrawalDropsOnlyOperationsThatNameTheIdExactly) {
    Projects r;
    DeviceEdit edit = r.editOf(r.device);
    edit.notes = "Своё";
    r.ops.updateDevice(r.device.id, edit);
    // A damaged creation whose project id is a piece of every id.
    r.db.execute(
        "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status, response) "
        "VALUES ('damaged', 'op', 'create_project', '{\"project_id\":\"-\"}', 0, 'conflict', NULL)");
    const std::int64_t before = r.db.syncOutbox().countWhere();
    r.resolver.withdraw("damaged");
    // Exactly one row fewer: the damaged operation itself. The pending edit and the confirmed
    // creation remain.
    EXPECT_EQ(r.db.syncOutbox().countWhere(), before - 1);
}

}  // namespace
}  // namespace norvane
