// Pending work: unconfirmed outbox operations with their summaries, drafts and file saves needing attention.
#include "domain/pending_queries.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "data/identifiers.h"
#include "domain/operations_fixture.h"

namespace norvane {
namespace {

using test::filled;

class PendingQueriesTest : public test::OperationsTest {
  protected:
    // Members are initialised in order of declaration, and the later ones depend on it: the link
    // needs the project and the pump to exist, and the map needs the ids of them all.
    PendingQueries pending{db};
    Device pump = addDevice("Насос 3");
    Device valve = addDevice("Клапан");
    std::string projectId = addProject("Проект А");
    std::string linkId = addProjectLink(projectId, pump.id);
    // Names that payload texts use with a dollar sign, such as $PUMP, mapped to the ids made for
    // this run. GONE is a fresh id that no row has, standing for something that was deleted or
    // never arrived.
    std::map<std::string, std::string> ids{{"PUMP", pump.id},
                                           {"VALVE", valve.id},
                                           {"PROJECT", projectId},
                                           {"LINK", linkId},
                                           {"GONE", newUuid()}};

    // Writes the project row directly, with the normalised name beside the one shown, and returns
    // the id for use in payloads.
    std::string addProject(const std::string& name) {
        const std::string id = newUuid();
        db.projects().insert(ProjectsCompanion::insert(id, name, normalizeName(name)));
        return id;
    }
    std::string addProjectLink(const std::string& project, const std::string& deviceId) {
        const std::string id = newUuid();
        db.projectDeviceLinks().insert(ProjectDeviceLinksCompanion::insert(id, project, deviceId));
        return id;
    }
    // Puts a row straight into the outbox, so a test can store statuses and damaged payloads
    // without carrying out an operation. Calls that leave out createdAt all get the same instant,
    // and then the order of insertion decides the order of the list.
    void queue(const std::string& kind, const std::string& payload, const std::string& status = "pending",
               Instant createdAt = makeUtcInstant(2024, 5, 17, 9, 0)) {
        auto row = SyncOutboxCompanion::insert(newUuid(), newUuid(), kind, filled(payload, ids), createdAt);
        // The status is set on the row before it is inserted, so the table sees a single write.
        row.status = status;
        db.syncOutbox().insert(row);
    }
    // One line per operation: kind, status, summary, and "!" when the user must act.
    std::vector<std::string> rows(const PendingState& state) {
        std::vector<std::string> out;
        for (const auto& op : state.operations) {
            // A missing summary is written as "(none)" to keep it apart from an empty text.
            out.push_back(op.kind + " | " + op.status + " | " + op.summary.value_or("(none)") +
                          (op.needsPerson() ? " | !" : ""));
        }
        return out;
    }
};

// load() and count() are separate ways to the same number, so both are checked at zero here and
// compared with known totals in other tests.
TEST_F(PendingQueriesTest, AnEmptyDatabaseHasNothingPending) {
    const PendingState state = pending.load();
    EXPECT_EQ(state.total(), 0u);
    EXPECT_TRUE(state.isEmpty());
    EXPECT_EQ(pending.count(), 0u);
}

// Six of the seven rows are listed: only the confirmed one is finished, while sending and both
// kinds of failure still count as pending. The mark falls on conflict and failed_permanent;
// failed_retryable does without it because it is to be sent again.
TEST_F(PendingQueriesTest, UnconfirmedOperationsNewestFirstWithThoseNeedingAPersonMarked) {
    const auto at = [](int minute) { return makeUtcInstant(2024, 5, 17, 9, minute); };
    // The rows are queued out of time order, so a list in plain insertion order would not pass.
    // The two rows at minute 5 share a time, and the one queued later has to come first.
    queue("create_device", R"({"device_id":"$PUMP"})", "pending", at(1));
    queue("archive_device", R"({"device_id":"$VALVE"})", "confirmed", at(9));
    queue("restore_device", R"({"device_id":"$VALVE"})", "conflict", at(5));
    queue("install", R"({"child_device_id":"$PUMP","parent_device_id":"$VALVE"})", "sending", at(3));
    queue("remove", R"({"child_device_id":"$VALVE","parent_device_id":"$PUMP"})", "failed_retryable", at(4));
    queue("update_device", R"({"device_id":"$VALVE","changes":{}})", "failed_permanent", at(2));
    queue("restore_device", R"({"device_id":"$PUMP"})", "pending", at(5));  // queued later in the same second

    const PendingState state = pending.load();

    EXPECT_EQ(rows(state), (std::vector<std::string>{
                               "restore_device | pending | Насос 3",
                               "restore_device | conflict | Клапан | !",
                               "remove | failed_retryable | Клапан",
                               "install | sending | Насос 3",
                               "update_device | failed_permanent | Клапан | !",
                               "create_device | pending | Насос 3",
                           }));
    // The time must survive the read as stored, not just decide the order.
    EXPECT_EQ(state.operations[0].createdAt, at(5));
    EXPECT_EQ(pending.count(), 6u);
}

TEST_F(PendingQueriesTest, AKindThisBuildDoesNotKnowIsListedAsStored) {
    // Rows that another build queued or synced (newest first): shown with their own text and the device
    // named.
    queue("merge_devices", R"({"device_id":"$PUMP","changes":{"notes":{"new":"x"}}})", "conflict");
    // Kinds are matched by exact case, so this is not update_device. Its payload names no device,
    // which leaves the summary empty. Both rows have the same time, so this later one is listed
    // first.
    queue("Update_Device", R"({"payload":[1,2]})", "failed_retryable");
    EXPECT_EQ(rows(pending.load()), (std::vector<std::string>{
                                        "Update_Device | failed_retryable | (none)",
                                        "merge_devices | conflict | Насос 3 | !",
                                    }));

    // A status text the table no longer takes (an older build's) asks nothing of the user.
    const PendingOperation old{"install", makeUtcInstant(2024, 1, 1), "sent", std::nullopt, std::nullopt};
    // Built by hand rather than read from the table, as the table would refuse the status.
    EXPECT_FALSE(old.needsPerson());
    // A status with no label of its own is shown as its stored text.
    EXPECT_EQ(pendingStatusLabel(old.status), "sent");
}

// A payload of each kind, with the summary the page shows for it.
struct SummaryCase {
    // Kind and payload go to queue() as they are, with the $NAME marks still in the payload.
    std::string kind;
    std::string payload;
    // Empty when no summary can be made, which is not the same as an empty text.
    std::optional<std::string> summary;
};
// Built once and shared by the test that reads each payload alone and the one that reads them in
// bulk, so both expect the same texts. A device id that is not a string is passed over for the
// next candidate: with device_id 5 and child_device_id $VALVE the valve is named. Changed fields
// are grouped, so four manufacture members give one entry, and a field without a label appears
// under its own name.
const std::vector<SummaryCase>& summaryCases() {
    static const std::vector<SummaryCase> cases = {
        {"install", R"({"membership_id":"m","parent_device_id":"$VALVE","child_device_id":"$PUMP"})",
         "Насос 3"},
        {"remove", R"({"membership_id":"m","child_device_id":"$PUMP","parent_device_id":"$VALVE"})",
         "Насос 3"},
        {"replace",
         R"({"parent_device_id":"$VALVE","old_child_device_id":"$PUMP","new_child_device_id":"$VALVE",)"
         R"("child_device_id":"$PUMP"})",
         "Насос 3 → Клапан"},
        {"replace",
         R"({"parent_device_id":"$VALVE","old_child_device_id":"$PUMP","new_child_device_id":"$GONE",)"
         R"("child_device_id":"$PUMP"})",
         "Насос 3"},
        {"create_device", R"({"device_id":"$PUMP","display_name":"Насос 3"})", "Насос 3"},
        {"update_device",
         R"({"device_id":"$PUMP","changes":{"manufactured_year":2020,"manufactured_month":5,"manufactured_day":1,)"
         R"("manufactured_date_is_estimated":true,"notes":"x"}})",
         "Насос 3: изменено: дата изготовления, заметки"},
        {"update_device", R"({"device_id":"$PUMP","changes":{}})", "Насос 3"},
        {"device_event",
         R"({"event_id":"e","device_id":"$PUMP","status_change":{"old":"serviceable","new":"faulty"}})",
         "Насос 3: состояние → неисправно"},
        {"device_event", R"({"event_id":"e","device_id":"$PUMP","description":"Течь"})", "Насос 3"},
        {"add_identifier", R"({"device_id":"$PUMP","code":"AB-1"})", "Насос 3: + AB-1"},
        {"change_code", R"({"device_id":"$PUMP","old_code":"AB-1","new_code":"AB-2"})",
         "Насос 3: AB-1 → AB-2"},
        {"change_code", R"({"device_id":"$PUMP","old_code":null,"new_code":"AB-2"})", "Насос 3: AB-2"},
        {"change_code", R"({"device_id":"$PUMP","old_code":7,"new_code":42})", "Насос 3: 7 → 42"},
        {"retire_identifier", R"({"device_id":"$PUMP","code":"AB-1"})", "Насос 3: AB-1"},
        {"correct_event", R"({"device_id":"$PUMP","fields":{"description":"x","occurred":{}}})",
         "Насос 3: текст и дата"},
        {"correct_event", R"({"device_id":"$PUMP","fields":{"occurred":{}}})", "Насос 3: дата"},
        {"detach_attachment", R"({"link_id":"l","device_id":"$PUMP","file_name":"фото.jpg"})",
         "Насос 3: файл «фото.jpg»"},
        {"detach_attachment", R"({"link_id":"l","device_id":"$GONE","file_name":"фото.jpg"})",
         "файл «фото.jpg»"},
        {"attachment", R"({"blob_id":"b","device_id":null,"event_id":"e","file_name":"фото.jpg"})",
         std::nullopt},
        {"attachment", R"({"blob_id":"b","device_id":"$PUMP","file_name":""})", "Насос 3"},
        {"archive_device", R"({"device_id":"$GONE"})", std::nullopt},
        {"create_project", R"({"project_id":"x","name":"Проект Б"})", "Проект Б"},
        {"update_project", R"({"project_id":"$PROJECT","name":"Старое","label":"Старое"})", "Проект А"},
        {"update_project", R"({"project_id":"$GONE","name":"Проект В","label":"Проект В"})", "Проект В"},
        {"update_project", R"({"project_id":"$GONE","label":"Проект В"})", std::nullopt},
        {"assign_to_project", R"({"link_id":"$LINK","project_id":"$PROJECT","device_id":"$PUMP"})",
         "Насос 3 → Проект А"},
        {"assign_to_project", R"({"link_id":"x","project_id":"$PROJECT","device_id":"$GONE"})", "Проект А"},
        {"unassign_from_project", R"({"link_id":"$LINK"})", "Насос 3 → Проект А"},
        {"unassign_from_project", R"({"link_id":"$GONE"})", std::nullopt},
        {"install", "not json", std::nullopt},
        {"install", R"(["$PUMP"])", std::nullopt},
        // Damaged payloads and members of another kind say nothing; the rest of the payload still speaks.
        {"install", "", std::nullopt},
        {"install", R"({"child_device_id":"$PUMP")", std::nullopt},
        {"install", R"({"child_device_id":"$PUMP",})", std::nullopt},
        {"install", R"({child_device_id:"$PUMP"})", std::nullopt},
        {"install", R"("$PUMP")", std::nullopt},
        {"install", R"({"child_device_id":42,"parent_device_id":"$PUMP"})", "Насос 3"},
        {"install", R"({"child_device_id":null,"parent_device_id":"$PUMP"})", "Насос 3"},
        {"install", R"({"child_device_id":{"id":"$VALVE"},"parent_device_id":"$PUMP"})", "Насос 3"},
        // The first id present decides, even when its device is gone.
        {"install", R"({"child_device_id":"$GONE","parent_device_id":"$PUMP"})", std::nullopt},
        {"device_event", R"({"device_id":"$PUMP","status_change":"faulty"})", "Насос 3"},
        {"device_event", R"({"device_id":"$PUMP","status_change":{"new":5}})", "Насос 3"},
        {"update_device", R"({"device_id":"$PUMP","changes":["notes"]})", "Насос 3"},
        {"update_device", R"({"device_id":"$PUMP","changes":{"notes":1,"notes":2}})",
         "Насос 3: изменено: заметки"},
        // A member given twice counts by its last value.
        {"archive_device", R"({"device_id":"$GONE","device_id":"$PUMP"})", "Насос 3"},
        {"archive_device", R"({"device_id":"$PUMP","device_id":5,"child_device_id":"$VALVE"})", "Клапан"},
        {"device_event",
         R"({"device_id":"$PUMP","status_change":{"new":"faulty"},"status_change":{"old":"faulty"}})",
         "Насос 3"},
        {"correct_event", R"({"device_id":"$PUMP","fields":{"description":null}})", "Насос 3: текст"},
        {"correct_event", R"({"device_id":"$PUMP","fields":["description"]})", "Насос 3"},
        // Codes that are not texts are shown as their JSON.
        {"add_identifier", R"({"device_id":"$PUMP","code":1.50})", "Насос 3: + 1.5"},
        {"add_identifier", R"({"device_id":"$PUMP","code":true})", "Насос 3: + true"},
        {"add_identifier", R"({"device_id":"$PUMP","code":null})", "Насос 3"},
        {"retire_identifier", R"({"device_id":"$PUMP","code":{"a" : "A",  "b":[1, 2]}})",
         R"(Насос 3: {"a":"A","b":[1,2]})"},
        {"attachment", "{ \"device_id\" : \"$PUMP\",\n \"file_name\":\"a\\\"b\\u00e9\" }",
         "Насос 3: файл «a\"bé»"},
        // A link fills in only the ids the payload lacks.
        {"assign_to_project", R"({"link_id":"$LINK","project_id":"$GONE"})", "Насос 3"},
        {"unassign_from_project", R"({"link_id":"$LINK","device_id":"$VALVE"})", "Клапан → Проект А"},
        {"unassign_from_project", R"({"link_id":"$LINK","device_id":7})", "Насос 3 → Проект А"},
        {"update_project", R"({"project_id":7,"name":"Проект В"})", "Проект В"},
        // Plain payloads, blanks and words included, speak as the full parse has them.
        {"retire_identifier",
         R"({ "device_id" : "$PUMP" , "code" : {"a" : "A", "n" : -5, "t":true, "z":null} })",
         R"(Насос 3: {"a":"A","n":-5,"t":true,"z":null})"},
        {"change_code", R"({"device_id":"$PUMP","old_code":false,"new_code":-12})", "Насос 3: false → -12"},
        {"attachment", R"({"device_id":"$PUMP","file_name":"схема №2.pdf"})", "Насос 3: файл «схема №2.pdf»"},
        {"correct_event", R"({"device_id":"$PUMP","fields":{"occurred":null,"description":"x"}})",
         "Насос 3: текст и дата"},
        {"update_device", R"({"device_id":"$PUMP","changes":{"notes":"x","notes_extra":1}})",
         "Насос 3: изменено: заметки, notes_extra"},
    };
    // Returning a reference is fine because the static table lives until the program ends.
    return cases;
}

TEST_F(PendingQueriesTest, SummaryOfEachKind) {
    for (const auto& c : summaryCases()) {
        // The outbox is emptied before each case, so the one operation read back must belong to
        // this payload and no neighbour can lend it a name.
        db.syncOutbox().deleteWhere();
        queue(c.kind, c.payload);
        const PendingState state = pending.load();
        // Stops the test before the element below is read if the row was left out or an earlier
        // one remained.
        ASSERT_EQ(state.operations.size(), 1u);
        EXPECT_EQ(state.operations[0].summary, c.summary) << c.kind << " " << c.payload;
    }
}

// Top-level statements run on the connection while it lives; trigger programs ("--" texts) left out.
class PendingStatements {
  public:
    // SQLite keeps one trace callback per connection, and registering another replaces it. Two
    // counters on the same connection must therefore not overlap, or the end of the first would
    // switch off the second.
    explicit PendingStatements(AppDatabase& db) : handle_(db.connection().rawHandle()) {
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &PendingStatements::onTrace, this);
    }
    // A zero mask and a null callback end the tracing. SQLite holds a pointer to this object, so
    // that has to happen before the object is gone.
    ~PendingStatements() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    int count() const { return count_; }

  private:
    // Static because SQLite calls it as a plain C function. The object arrives as the context
    // pointer given at registration, and for this event the last argument is the statement's text.
    static int onTrace(unsigned, void* self, void*, void* text) {
        if (!std::string_view(static_cast<const char*>(text)).starts_with("--"))
            ++static_cast<PendingStatements*>(self)->count_;
        // SQLite asks trace callbacks to return zero.
        return 0;
    }
    // Borrowed from the database's connection and not closed here, so the database must outlive
    // the counter.
    sqlite3* handle_;
    int count_ = 0;
};

// Names are fetched for all operations together. Looking them up one by one would give the right
// texts too, so the number of statements is compared as well as the result.
TEST_F(PendingQueriesTest, ManyOperationsTakeTheirNamesFromOneReadOfEachKind) {
    const Device gone = addDevice("Удалённый");
    const std::string oldProject = addProject("Проект Б");
    const std::string valveLink = addProjectLink(oldProject, valve.id);
    // These entries must be in the map before queueAll() runs, because queue() fills in the ids at
    // the moment of insertion.
    ids["DELETED"] = gone.id;
    ids["OLD_PROJECT"] = oldProject;
    ids["SECOND_LINK"] = valveLink;
    const auto at = [](int minute) { return makeUtcInstant(2024, 5, 17, 9, minute); };
    const std::vector<std::pair<std::string, std::string>> operations = {
        {"replace", R"({"old_child_device_id":"$PUMP","new_child_device_id":"$VALVE"})"},
        {"replace",
         R"({"child_device_id":"$VALVE","old_child_device_id":"$VALVE","new_child_device_id":"$DELETED"})"},
        {"assign_to_project", R"({"link_id":"$LINK","project_id":"$OLD_PROJECT","device_id":"$VALVE"})"},
        {"unassign_from_project", R"({"link_id":"$SECOND_LINK"})"},
        {"unassign_from_project", R"({"link_id":"$LINK"})"},
        {"update_project", R"({"project_id":"$OLD_PROJECT","name":"Новое"})"},
        {"update_device", R"({"device_id":"$DELETED","changes":{"notes":"x"}})"},
        {"install", R"({"child_device_id":"$VALVE","parent_device_id":"$PUMP"})"},
        {"create_project", R"({"name":"Проект В"})"},
    };
    // Operation i is given minute i, so the list comes back in the reverse of the order above:
    // create_project, at minute 8, is first.
    const auto queueAll = [&] {
        for (std::size_t i = 0; i < operations.size(); ++i)
            queue(operations[i].first, operations[i].second, "pending", at(int(i)));
    };
    queueAll();
    // Rows changed after they were queued: a device deleted, a project renamed.
    db.execute("UPDATE projects SET name = 'Проект Б2' WHERE id = ?", params(oldProject));
    db.execute("PRAGMA foreign_keys = OFF");
    db.execute("DELETE FROM devices WHERE id = ?", params(gone.id));
    db.execute("PRAGMA foreign_keys = ON");
    // Names come from the rows as they are now: the renamed project appears as «Проект Б2», not as
    // the «Новое» in its payload. The deleted device simply drops out, so its update keeps only
    // the changed fields, and the replace with it as the new part shows only the old one.
    const std::vector<std::string> expected = {
        "create_project | pending | Проект В",
        "install | pending | Клапан",
        "update_device | pending | изменено: заметки",
        "update_project | pending | Проект Б2",
        "unassign_from_project | pending | Насос 3 → Проект А",
        "unassign_from_project | pending | Клапан → Проект Б2",
        "assign_to_project | pending | Клапан → Проект Б2",
        "replace | pending | Клапан",
        "replace | pending | Насос 3 → Клапан",
    };

    // Through the plain form, then through the kept table of unconfirmed rows.
    EXPECT_EQ(rows(pending.load()), expected);
    db.connection().hold([&] { db.derived().buildSearchTables(); });
    // Without this check a failed build could leave the second read on the plain path, and the
    // comparison would prove nothing about the tables.
    ASSERT_TRUE(db.derived().searchTablesReady());
    int statements = 0;
    {
        // The inner block ends this counter before the next is made, as their trace registrations
        // cannot overlap. The statement count is copied out for the later comparison.
        const PendingStatements counter(db);
        EXPECT_EQ(rows(pending.load()), expected);
        statements = counter.count();
    }

    // Three times the operations, the same statements.
    queueAll();
    // Each repeat uses the same minutes again, giving 27 rows in all from the nine operations.
    queueAll();
    const PendingStatements counter(db);
    EXPECT_EQ(pending.load().operations.size(), 3 * operations.size());
    // An equal count shows that the statements do not grow with the rows; a lookup per operation
    // would roughly triple them.
    EXPECT_EQ(counter.count(), statements);
}

// Enough rows that the payloads are read beside the statement, over several runs of rows: every summary is
// the one its operation has when read alone, and the order is the same, with and without the search's index.
TEST_F(PendingQueriesTest, ManyOperationsReadBesideTheStatementGiveWhatEachGivesAlone) {
    // Confirmed is left out so that every queued row is expected back. Failed_permanent is left
    // out too, which makes conflict the only status here that earns the mark.
    const std::vector<std::string> statuses = {"pending", "conflict", "failed_retryable", "sending"};
    std::vector<std::string> expected;
    int n = 0;
    for (int round = 0; round < 12; ++round) {
        for (const auto& c : summaryCases()) {
            // The running number picks the status in turn: rows 0 to 3 get pending, conflict,
            // failed_retryable and sending, and row 4 starts again.
            const std::string status = statuses[std::size_t(n) % statuses.size()];
            // Pairs of rows within one second: the later row first.
            queue(c.kind, c.payload, status, makeUtcInstant(2024, 5, 17, 9, 0) + std::chrono::seconds(n / 2));
            // The expected line is made from the case's own summary, so a payload whose result was
            // given to a neighbouring row would show up as a mismatch.
            expected.push_back(c.kind + " | " + status + " | " + c.summary.value_or("(none)") +
                               (status == "conflict" ? " | !" : ""));
            ++n;
        }
    }
    // Rows were added with times that never go back, two to a second: rows 0 and 1 at 09:00:00,
    // rows 2 and 3 at 09:00:01. Reversing gives 3, 2, 1, 0, which is both newest first and later
    // row first within a second.
    std::reverse(expected.begin(), expected.end());
    // Guards the purpose of the test: if the shared table shrank, the rows might become too few to
    // be read in several runs, and the test would still pass.
    ASSERT_GT(expected.size(), 600u);

    EXPECT_EQ(rows(pending.load()), expected);
    db.connection().hold([&] { db.derived().buildSearchTables(); });
    // Confirms that the index exists, so the next read is really the one made with it.
    ASSERT_NE(db.derived().searchIndex(), nullptr);
    EXPECT_EQ(rows(pending.load()), expected);
    EXPECT_EQ(pending.count(), expected.size());
}

// A row the read cannot take, after many others: the read fails, its helper is ended, and the connection
// serves the next read.
TEST_F(PendingQueriesTest, AFailureAfterManyRowsEndsTheReadAndLeavesTheConnectionUsable) {
    // The rows are identical and share one time, so only the damaged row made below can cause the
    // failure.
    for (int i = 0; i < 700; ++i) queue("install", R"({"child_device_id":"$PUMP"})");
    // The second pass builds the search tables first, which puts the failure and the recovery
    // through the other way of reading.
    for (const bool indexed : {false, true}) {
        if (indexed) db.connection().hold([&] { db.derived().buildSearchTables(); });
        // The highest rowid is the row queued last. Its time becomes a text that cannot be read as
        // an instant, so load() has to throw partway instead of returning a shortened list.
        db.execute(
            "UPDATE sync_outbox SET created_at = 'soon' WHERE rowid = (SELECT max(rowid) FROM sync_outbox)");
        EXPECT_ANY_THROW(pending.load()) << indexed;
        // Zero is a readable time again. The repair lets the next read succeed and also readies
        // the same row for the second pass.
        db.execute(
            "UPDATE sync_outbox SET created_at = 0 WHERE rowid = (SELECT max(rowid) FROM sync_outbox)");
        // The full 700 shows that nothing of the failed read was kept and that the same connection
        // can still be used.
        EXPECT_EQ(pending.load().operations.size(), 700u) << indexed;
    }
}

// The total is the sum of three lists: two drafts, one file save and one operation make 4, and
// count() has to reach the same number.
TEST_F(PendingQueriesTest, DraftsAndFileIssuesCountLikeOperations) {
    const auto at = [](int minute) { return makeUtcInstant(2024, 5, 17, 9, minute); };
    db.drafts().insert(DraftsCompanion::insert("draft-old", "quick_entry", "{}", at(0), at(1)));
    // Both drafts have the same first time, so only the second one can order them: minute 7 comes
    // before minute 1.
    db.drafts().insert(DraftsCompanion::insert("draft-new", "quick_entry", "{}", at(0), at(7)));
    // Of these five states only needs_attention is reported. Saves that are under way, done or
    // abandoned ask nothing of the user and must not raise the count.
    for (const std::string state : {"started", "file_ready", "done", "needs_attention", "abandoned"}) {
        db.fileSaveJournal().insert(
            FileSaveJournalCompanion::insert("save-" + state, state, "/tmp/x", at(0), at(0)));
    }
    queue("create_device", R"({"device_id":"$PUMP"})");

    const PendingState state = pending.load();

    ASSERT_EQ(state.drafts.size(), 2u);
    EXPECT_EQ(state.drafts[0].id, "draft-new");
    EXPECT_EQ(state.drafts[1].id, "draft-old");
    ASSERT_EQ(state.fileIssues.size(), 1u);
    EXPECT_EQ(state.fileIssues[0].id, "save-needs_attention");
    EXPECT_EQ(state.total(), 4u);
    EXPECT_FALSE(state.isEmpty());
    EXPECT_EQ(pending.count(), 4u);
}

// Labels are found by exact text, and an unknown one is returned unchanged: "Pending" with a
// capital stays as it is, and an empty kind gives an empty label. Rows with unfamiliar values can
// thus still be displayed.
TEST(PendingLabelsTest, StatusAndKindLabels) {
    const std::vector<std::pair<std::string, std::string>> statuses = {
        {"pending", "ожидает отправки"},
        {"sending", "отправляется"},
        {"confirmed", "подтверждено сервером"},
        {"conflict", "конфликт: нужно решение"},
        {"failed_retryable", "не отправлено, будет повтор"},
        {"failed_permanent", "отклонено сервером"},
        {"paused", "paused"},
        {"Pending", "Pending"},
    };
    // The key is added to the message, since the line number alone would not tell which entry of
    // the table failed.
    for (const auto& [status, label] : statuses) EXPECT_EQ(pendingStatusLabel(status), label) << status;

    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"device_event", "Запись в журнале"},
        {"install", "Установка в сборку"},
        {"remove", "Снятие из сборки"},
        {"replace", "Замена в сборке"},
        {"create_device", "Новый экземпляр"},
        {"update_device", "Правка карточки"},
        {"add_identifier", "Новый код"},
        {"change_code", "Смена основного кода"},
        {"retire_identifier", "Код выведен из обращения"},
        {"correct_event", "Исправление записи"},
        {"archive_device", "Убрана в архив"},
        {"restore_device", "Возвращена из архива"},
        {"attachment", "Файл"},
        {"detach_attachment", "Открепление файла"},
        {"create_project", "Новый проект"},
        {"update_project", "Правка проекта"},
        {"assign_to_project", "Назначение проекту"},
        {"unassign_from_project", "Снятие назначения проекту"},
        {"merge_devices", "merge_devices"},
        {"", ""},
    };
    for (const auto& [kind, label] : kinds) EXPECT_EQ(pendingKindLabel(kind), label) << kind;
}

}  // namespace
}  // namespace norvane
