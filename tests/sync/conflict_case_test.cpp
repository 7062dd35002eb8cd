/*
 * Feeds stored outbox rows to ConflictCase::parse and checks what can be offered to the user for
 * each. The row's payload holds the user's own change with its old and new values, and its
 * response holds the server's refusal; parse joins the two into disputed fields with a server, a
 * mine and a base value. rowOf builds the row and fieldsText turns the fields into text, so that
 * most cases are a line in a table. The later tests cover damaged JSON, the server's version
 * number and which operations can be withdrawn.
 */
#include "sync/conflict_case.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "records/outbox_vocabulary.h"

namespace norvane {
namespace {

// The fields as one JSON list, so a case's expectation reads as one line.
std::string fieldsText(const ConflictCase& conflict) {
    // The members keep the order in which they are added here, so the expected texts must list
    // them in the same order. A conflict without fields gives "[]".
    Json list = Json::array();
    for (const ConflictField& field : conflict.fields) {
        list.push_back(Json::object({{"field", field.field},
                                     {"columns", field.columns},
                                     {"server", field.server},
                                     {"mine", field.mine},
                                     {"base", field.base}}));
    }
    return dumpJson(list);
}

// Only the kind, the payload and the response vary; the other values are fixed. A response of
// nullopt stands for a row with no stored answer, which differs from an answer that cannot be
// read.
SyncOutboxData rowOf(const std::string& kind, const std::string& payload,
                     std::optional<std::string> response) {
    SyncOutboxData row;
    row.id = "row-1";
    row.operationId = "operation-1";
    row.kind = kind;
    row.payload = payload;
    row.status = "conflict";
    row.response = std::move(response);
    return row;
}

// The payloads below spell out this same id, so a change here has to be made in them too.
const char* const deviceId = "0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11";
// Expected when the response has no message or could not be read.
const char* const defaultMessage = "Операция спорит с чужим действием";

// A device edit of the status, the notes and the manufacturing month (with the date's other parts, as the
// edit sends the date whole).
const char* const cardEdit =
    R"({"device_id":"0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11","base_version":4,"changes":{)"
    R"("technical_status":{"old":"unknown","new":"faulty"},)"
    R"("manufactured_year":{"old":2019,"new":2019},"manufactured_month":{"old":3,"new":4},)"
    R"("manufactured_day":{"old":null,"new":null},"manufactured_date_is_estimated":{"old":false,"new":false},)"
    R"("notes":{"old":null,"new":"Треск"}},"status_event_id":"e1"})";
// An entry carries its status change in "status_change", not under "changes" as a card edit does,
// so it is read in a different way.
const char* const entry = R"({"event_id":"e2","device_id":"0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11",)"
                          R"("status_change":{"old":"unknown","new":"faulty"},"base_version":4})";
// A correction keeps its old and new values under "fields".
const char* const correction =
    R"({"correction_event_id":"c1","device_id":"0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11",)"
    R"("fields":{"description":{"old":"Первое","new":"Моё"}}})";

TEST(ConflictCase, ReadsTheStoredRowIntoSupportAndFields) {
    struct Case {
        const char* name;
        const char* kind;
        const char* payload;
        std::optional<std::string> response;
        // Depends on the kind and the code together. Card edits and entries need "fields_changed",
        // and a correction needs "event_changed"; a correction answered with "fields_changed"
        // falls to `other`. Card edits and entries also need a disputed field that the row itself
        // changed.
        ConflictSupport support;
        // Items of the server's list that are not objects are skipped, so a list of plain texts
        // gives no fields. A correction keeps its support even then, while a card edit falls to
        // `other`.
        const char* fields;
        // True only in the first case, which has two disputed fields. With a single one, a choice
        // per field would be the same as a choice for the whole edit.
        bool canPickFields;
        // Read from "device_id", or from "parent_device_id" when the first is null, as in the
        // replacement. A "device_id" of the wrong type, like 12, gives no id even though a parent
        // is named.
        std::optional<std::string> deviceId;
        // The server's message if it sent one. A message that is not a text is shown as its JSON,
        // as with {"text":"x"}.
        const char* message;
    };
    // In the first case the server disputes only the month, yet the date is decided as one field
    // of four columns. The server's side takes the month 5 from the response and the other parts
    // from the edit, whose old and new values agree there: 2019, null and false. Mine has month 4
    // and base month 3. The disputed status stays a field of its own, so there are two fields to
    // pick from.
    const Case cases[] = {
        {"the status and the month disputed: the month decides the whole date the edit changed",
         "update_device", cardEdit,
         R"({"code":"fields_changed","message":"Изменено другим","details":{"fields":[)"
         R"({"field":"technical_status","server":"limited"},{"field":"manufactured_month","server":5}]}})",
         ConflictSupport::cardFields,
         R"([{"field":"technical_status","columns":["technical_status"],"server":{"technical_status":"limited"},)"
         R"("mine":{"technical_status":"faulty"},"base":{"technical_status":"unknown"}},)"
         R"({"field":"manufactured","columns":["manufactured_year","manufactured_month","manufactured_day",)"
         R"("manufactured_date_is_estimated"],)"
         R"("server":{"manufactured_year":2019,"manufactured_month":5,"manufactured_day":null,)"
         R"("manufactured_date_is_estimated":false},)"
         R"("mine":{"manufactured_year":2019,"manufactured_month":4,"manufactured_day":null,)"
         R"("manufactured_date_is_estimated":false},)"
         R"("base":{"manufactured_year":2019,"manufactured_month":3,"manufactured_day":null,)"
         R"("manufactured_date_is_estimated":false}}])",
         true, deviceId, "Изменено другим"},
        {"one disputed field, named twice: the later server value counts; no choice per field",
         "update_device", cardEdit,
         R"({"code":"fields_changed","details":{"fields":[{"field":"notes","server":"А"},"x",)"
         R"({"field":"notes","server":"Б"}]}})",
         ConflictSupport::cardFields,
         R"([{"field":"notes","columns":["notes"],"server":{"notes":"Б"},"mine":{"notes":"Треск"},)"
         R"("base":{"notes":null}}])",
         false, deviceId, defaultMessage},
        {"a server item without its value gives null", "update_device", cardEdit,
         R"({"code":"fields_changed","details":{"fields":[{"field":"notes"}]}})", ConflictSupport::cardFields,
         R"([{"field":"notes","columns":["notes"],"server":{"notes":null},"mine":{"notes":"Треск"},)"
         R"("base":{"notes":null}}])",
         false, deviceId, defaultMessage},
        {"a disputed column the edit did not change", "update_device", cardEdit,
         R"({"code":"fields_changed","details":{"fields":[{"field":"display_name","server":"X"}]}})",
         ConflictSupport::other, "[]", false, deviceId, defaultMessage},
        {"a disputed column that no card edit can hold", "update_device",
         R"({"device_id":"0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11","changes":{"version":{"old":1,"new":2}}})",
         R"({"code":"fields_changed","details":{"fields":[{"field":"version","server":9}]}})",
         ConflictSupport::other, "[]", false, deviceId, defaultMessage},
        {"no disputed field named: only a retry", "update_device", cardEdit,
         R"({"code":"fields_changed","message":"Спор","details":{"fields":["notes","technical_status"]}})",
         ConflictSupport::other, "[]", false, deviceId, "Спор"},
        {"another code", "update_device", cardEdit,
         R"({"code":"device_archived","message":"Экземпляр в архиве","details":{"fields":[{"field":"notes"}]}})",
         ConflictSupport::other, "[]", false, deviceId, "Экземпляр в архиве"},
        {"an entry's status", "device_event", entry,
         R"({"code":"fields_changed","details":{"fields":[{"field":"title","server":"?"},)"
         R"({"field":"technical_status","server":"limited"}],"server_version":7}})",
         ConflictSupport::entryStatus,
         R"([{"field":"technical_status","columns":["technical_status"],"server":{"technical_status":"limited"},)"
         R"("mine":{"technical_status":"faulty"},"base":{"technical_status":"unknown"}}])",
         false, deviceId, defaultMessage},
        {"an entry without a status change", "device_event",
         R"({"event_id":"e2","device_id":"0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11"})",
         R"({"code":"fields_changed","details":{"fields":[{"field":"technical_status","server":"limited"}]}})",
         ConflictSupport::other, "[]", false, deviceId, defaultMessage},
        {"an entry whose dispute is not its status", "device_event", entry,
         R"({"code":"fields_changed","details":{"fields":[{"field":"title","server":"?"}]}})",
         ConflictSupport::other, "[]", false, deviceId, defaultMessage},
        {"a correction", "correct_event", correction,
         R"({"code":"event_changed","details":{"fields":[{"field":"description","server":"Сервер",)"
         R"("client_new":"Моё","client_old":"Первое"}]}})",
         ConflictSupport::correction,
         R"([{"field":"description","columns":["description"],"server":{"description":"Сервер"},)"
         R"("mine":{"description":"Моё"},"base":{"description":"Первое"}}])",
         false, deviceId, defaultMessage},
        {"a correction whose disputed fields are texts only", "correct_event", correction,
         R"({"code":"event_changed","details":{"fields":["description"]}})", ConflictSupport::correction,
         "[]", false, deviceId, defaultMessage},
        {"a correction answered as a field dispute", "correct_event", correction,
         R"({"code":"fields_changed","details":{"fields":[{"field":"description","server":"Сервер"}]}})",
         ConflictSupport::other, "[]", false, deviceId, defaultMessage},
        {"a payload that is not JSON: the response is not read either", "update_device", "{changes:",
         R"({"code":"fields_changed","message":"Изменено другим","details":{"fields":[{"field":"notes"}]}})",
         ConflictSupport::other, "[]", false, std::nullopt, defaultMessage},
        {"no stored response", "update_device", cardEdit, std::nullopt, ConflictSupport::other, "[]", false,
         deviceId, defaultMessage},
        {"a response that is not JSON keeps the payload", "update_device", cardEdit, "<html>",
         ConflictSupport::other, "[]", false, deviceId, defaultMessage},
        {"members of the wrong type", "update_device", cardEdit,
         R"({"code":7,"message":{"text":"x"},"details":{"fields":{"field":"notes"}}})",
         ConflictSupport::other, "[]", false, deviceId, R"({"text":"x"})"},
        {"changes that are not an object", "update_device",
         R"({"device_id":"0b6a2f10-4c1e-4d59-9a53-0f6c1f0b7a11","changes":["notes"]})",
         R"({"code":"fields_changed","message":"Спор","details":{"fields":[{"field":"notes","server":"А"}]}})",
         ConflictSupport::other, "[]", false, deviceId, "Спор"},
        {"a replacement names its parent", "replace",
         R"({"parent_device_id":"p","child_device_id":"c","device_id":null})", R"({"code":"slot_taken"})",
         ConflictSupport::other, "[]", false, "p", defaultMessage},
        {"an unassignment names no device", "unassign_from_project", R"({"link_id":"l"})",
         R"({"code":"already_ended"})", ConflictSupport::other, "[]", false, std::nullopt, defaultMessage},
        {"a device id that is not a text", "update_device", R"({"device_id":12,"parent_device_id":"p"})",
         std::nullopt, ConflictSupport::other, "[]", false, std::nullopt, defaultMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row is parsed afresh, so the order of the cases does not matter.
        const ConflictCase conflict = ConflictCase::parse(rowOf(c.kind, c.payload, c.response));
        EXPECT_EQ(conflict.support, c.support);
        EXPECT_EQ(fieldsText(conflict), c.fields);
        EXPECT_EQ(conflict.canPickFields(), c.canPickFields);
        EXPECT_EQ(conflict.deviceId(), c.deviceId);
        EXPECT_EQ(conflict.message(), c.message);
        // The row stays with the parsed conflict, so a caller can still tell which stored
        // operation it belongs to.
        EXPECT_EQ(conflict.row.id, "row-1");
    }
}

TEST(ConflictCase, ABadPayloadLeavesBothMapsEmptyAndABadResponseOnlyItself) {
    // The response is good JSON here and still comes out empty, because the payload beside it
    // cannot be read.
    const ConflictCase badPayload =
        ConflictCase::parse(rowOf("update_device", "[1,", R"({"code":"fields_changed"})"));
    EXPECT_EQ(dumpJson(badPayload.payload), "{}");
    EXPECT_EQ(dumpJson(badPayload.response), "{}");
    EXPECT_EQ(dumpJson(badPayload.details()), "{}");

    const ConflictCase badResponse = ConflictCase::parse(rowOf("update_device", cardEdit, "{\"code\":"));
    // The other way round, the payload survives a broken response: its event id is still there to
    // read.
    EXPECT_EQ(badResponse.payload.value("status_event_id", ""), "e1");
    EXPECT_EQ(dumpJson(badResponse.response), "{}");

    // Nested beyond any answer the server gives: read as not JSON, not as a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The brackets are balanced, so the text is well formed and only its depth of 100000 keeps it
    // from being read.
    const ConflictCase tooDeep = ConflictCase::parse(rowOf("update_device", cardEdit, deep));
    EXPECT_EQ(tooDeep.support, ConflictSupport::other);
}

TEST(ConflictCase, ServerVersionIsReadOnlyAsAWholeNumber) {
    // Wraps the given text as the response's "details", where the version is looked up.
    const auto versionOf = [](const char* details) {
        return ConflictCase::parse(
                   rowOf("update_device", cardEdit, std::string(R"({"details":)") + details + "}"))
            .serverVersion();
    };
    EXPECT_EQ(versionOf(R"({"server_version":7})"), 7);
    // A number written as text is not converted.
    EXPECT_EQ(versionOf(R"({"server_version":"7"})"), std::nullopt);
    EXPECT_EQ(versionOf(R"({"server_version":7.5})"), std::nullopt);
    // A value far outside the range of any integer type must give nothing, not a converted number.
    EXPECT_EQ(versionOf(R"({"server_version":1e300})"), std::nullopt);
    // This is 2^64 - 1. It is a whole number and fits an unsigned 64-bit integer, but it is above
    // the signed limit of 9223372036854775807, so it is refused instead of turning negative.
    EXPECT_EQ(versionOf(R"({"server_version":18446744073709551615})"), std::nullopt);
    // Details that are a list have no members to look up, which must give nothing and not throw.
    EXPECT_EQ(versionOf(R"([7])"), std::nullopt);
}

TEST(ConflictCase, OnlyTheFourProjectOperationsCanBeWithdrawn) {
    // Goes through the whole vocabulary, so a kind added later is tested too. It is expected not
    // to be withdrawable unless it is added to the condition below.
    for (OutboxKind kind : allOutboxKinds) {
        const std::string code(codeOf(kind));
        SCOPED_TRACE(code);
        const bool project = kind == OutboxKind::createProject || kind == OutboxKind::updateProject ||
                             kind == OutboxKind::assignToProject || kind == OutboxKind::unassignFromProject;
        // Every kind gets the same device edit and the same response, so the answer can depend on
        // the kind alone.
        EXPECT_EQ(ConflictCase::parse(rowOf(code, cardEdit, R"({"code":"fields_changed"})")).canWithdraw(),
                  project);
    }
    // A kind outside the vocabulary cannot be withdrawn, even when its text comes close to a
    // project operation's.
    EXPECT_FALSE(ConflictCase::parse(rowOf("create_projects", "{}", std::nullopt)).canWithdraw());
}

}  // namespace
}  // namespace norvane
