#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QtGlobal>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "data/app_database.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "domain/device_queries.h"
#include "domain/operations.h"
#include "platform/protected_store.h"
#include "records/outbox_vocabulary.h"
#include "support/database_fixture.h"
#include "support/fake_sync_server.h"
#ifndef _WIN32
#include "support/file_size_limit.h"
#endif
#include "support/fixed_clock.h"
#include "support/small_disk.h"
#include "support/warning_log.h"
#include "sync/conflict_resolver.h"
#include "sync/file_transfer.h"
#include "sync/sync_engine.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;
using test::FakeSyncServer;
using test::Fault;

const std::string deviceA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string deviceB = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string identifierA = "bbbbbbbb-0000-4000-8000-000000000001";
const std::string parentLocation = "cccccccc-0000-4000-8000-000000000001";
const std::string childLocation = "cccccccc-0000-4000-8000-000000000002";

FakeJson deviceRow(const std::string& id, const std::string& name, int version = 1) {
    return FakeJson{
        {"id", id}, {"display_name", name}, {"technical_status", "serviceable"}, {"version", version}};
}

FakeJson identifierRow(const std::string& id, const std::string& deviceId, const std::string& code) {
    return FakeJson{{"id", id}, {"device_id", deviceId}, {"code_original", code}, {"is_primary", true}};
}

// One engine over a real database file, signed in to the fake server through a real keyring.
class SyncPullTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.addUser("ivanov", "пароль", "Иванов И. И.");
        engine.login("ivanov", "пароль");
    }

    AppDatabase& db() { return database.db(); }
    std::filesystem::path backups() const { return database.dir().path() / "backups"; }
    std::vector<std::string> backupNames() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(backups())) return names;
        for (const auto& entry : std::filesystem::directory_iterator(backups())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::optional<std::string> deviceName(const std::string& id) {
        const auto row = db().selectFirst("SELECT display_name FROM devices WHERE id = ?", params(id));
        if (!row) return std::nullopt;
        return row->text("display_name");
    }
    std::int64_t countOf(const std::string& table) {
        return db().selectFirst("SELECT count(*) AS c FROM " + table)->integer("c").value();
    }
    struct Held {
        std::string row;
        std::int64_t cursor;
        std::string reason;
    };
    std::optional<Held> held(const std::string& kind, const std::string& id) {
        const auto row =
            db().selectFirst("SELECT row, cursor, reason FROM held_changes WHERE kind = ? AND entity_id = ?",
                             params(kind, id));
        if (!row) return std::nullopt;
        return Held{*row->text("row"), *row->integer("cursor"), *row->text("reason")};
    }
    void setOutboxStatus(OutboxStatus status) {
        db().execute("UPDATE sync_outbox SET status = ?", params(std::string(codeOf(status))));
    }
    void cannedSnapshot(const std::string& body, int times = 1) {
        Fault fault{Fault::Kind::Canned, "GET", "/api/v1/sync/snapshot"};
        fault.body = body;
        fault.times = times;
        server.addFault(fault);
    }
    // A device made on this client: its creation waits in the outbox.
    std::string localDevice(const std::string& name, const std::string& code) {
        return operations.createDevice(name, code, std::nullopt, std::nullopt, ManufacturedDate()).id;
    }
    std::optional<std::string> setting(const std::string& key) { return engine.settings().get(key); }

    FakeSyncServer server;
    test::DatabaseFixture database;
    test::FixedClock clock;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    SecureTokenStore store{"norvane.tokens.pull", keyring};
    ApiClient api{server.url(), "client-1", "linux/0.1.0+0/stage", store};
    FileStore fileStore{db(), database.dir().path()};
    FileTransfer files{db(), api, fileStore};
    SyncEngine engine{api, backups(), db(), files, clock.clock()};
    Operations operations{db()};
};

TEST_F(SyncPullTest, SignInRecordsTheUserAndSignOutClearsTheTokens) {
    EXPECT_EQ(setting("sync.login"), "ivanov");
    EXPECT_EQ(engine.settings().userName(), "Иванов И. И.");
    EXPECT_TRUE(api.hasLogin());
    engine.logout();
    EXPECT_FALSE(api.hasLogin());
}

TEST_F(SyncPullTest, BindingAnEmptyDatabaseLoadsTheSnapshotInOrderWithoutABackup) {
    server.putRow(
        "locations",
        FakeJson{{"id", childLocation}, {"name", "Стеллаж"}, {"parent_location_id", parentLocation}});
    server.putRow("locations", FakeJson{{"id", parentLocation}, {"name", "Склад"}});
    // The identifier's table sorts before the device's in the server's snapshot; the apply order puts it
    // after.
    server.putRow("device_identifiers", identifierRow(identifierA, deviceA, "Н-1"));
    server.putRow("devices", deviceRow(deviceA, "Насос"));

    SyncReport report;
    engine.bind(report);

    EXPECT_TRUE(report.bound);
    EXPECT_EQ(report.held, 0);
    EXPECT_TRUE(backupNames().empty());
    EXPECT_EQ(deviceName(deviceA), "Насос");
    EXPECT_EQ(countOf("device_identifiers"), 1);
    EXPECT_EQ(countOf("locations"), 2);
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());
    EXPECT_EQ(engine.settings().boundServer(), server.url());
    EXPECT_EQ(setting("sync.bound_at"), formatInstant(clock.now()));
    EXPECT_TRUE(engine.settings().filesBackfilled());
    EXPECT_TRUE(engine.settings().projectsBackfilled());
    EXPECT_EQ(setting("sync.bind_backup"), std::nullopt);
    // The temporary snapshot file is gone.
    for (const auto& entry : std::filesystem::directory_iterator(database.dir().path())) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr("snapshot")));
    }
}

TEST_F(SyncPullTest, BindingADatabaseWithDataBacksItUpUnderAFreeName) {
    localDevice("Местный", "М-1");
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    const auto localCounts = db().counts();

    SyncReport first;
    engine.bind(first);
    engine.settings().unbind();
    SyncReport second;
    engine.bind(second);

    const std::string digits = "20240517093015";
    EXPECT_THAT(backupNames(), ::testing::ElementsAre("norvane-before-bind-" + digits + "-2.sqlite",
                                                      "norvane-before-bind-" + digits + ".sqlite"));
    EXPECT_EQ(setting("sync.bind_backup"),
              (backups() / ("norvane-before-bind-" + digits + "-2.sqlite")).string());
    // The first copy holds the database as it was before anything was bound.
    AppDatabase copy(backups() / ("norvane-before-bind-" + digits + ".sqlite"));
    EXPECT_EQ(copy.counts(), localCounts);
    // Local rows the snapshot lacks stay.
    EXPECT_EQ(countOf("devices"), 2);
}

TEST_F(SyncPullTest, ASnapshotOfAnotherShapeIsRefusedBeforeAnyBackupAndLeavesTheDatabaseUnbound) {
    localDevice("Местный", "М-1");
    struct Case {
        const char* name;
        std::string body;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"another version", R"({"format":"norvane-export","format_version":2,"cursor":1,"tables":{}})",
         "bad_snapshot"},
        {"another format", R"({"format":"other","format_version":1,"cursor":1})", "bad_snapshot"},
        {"no cursor", R"({"format":"norvane-export","format_version":1,"tables":{}})", "bad_snapshot"},
        {"a fractional cursor", R"({"format":"norvane-export","format_version":1,"cursor":7.5,"tables":{}})",
         "bad_snapshot"},
        {"a negative cursor", R"({"format":"norvane-export","format_version":1,"cursor":-3,"tables":{}})",
         "bad_snapshot"},
        {"a cursor beyond 64 bits",
         R"({"format":"norvane-export","format_version":1,"cursor":9223372036854775808,"tables":{}})",
         "bad_snapshot"},
        {"a list", R"([{"format":"norvane-export"}])", "bad_snapshot"},
        {"tables not an object", R"({"format":"norvane-export","format_version":1,"cursor":1,"tables":[]})",
         "bad_snapshot"},
        {"a table not a list",
         R"({"format":"norvane-export","format_version":1,"cursor":1,"tables":{"devices":{}}})",
         "bad_snapshot"},
        {"a row not an object",
         R"({"format":"norvane-export","format_version":1,"cursor":1,"tables":{"devices":[1]}})",
         "bad_snapshot"},
        {"a row without a text id",
         R"({"format":"norvane-export","format_version":1,"cursor":1,"tables":{"devices":[{"id":7}]}})",
         "bad_snapshot"},
        {"cut short", R"({"format":"norvane-export","format_version":1,"cursor":1,"tables":{"devices":[{)",
         nullptr},
        {"text after the object", R"({"format":"norvane-export","format_version":1,"cursor":1} x)", nullptr},
        {"a bad escape", R"({"format":"norvane-export","format_version":1,"cursor":1,"x":"\q"})", nullptr},
        {"a bad number", R"({"format":"norvane-export","format_version":1,"cursor":01})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cannedSnapshot(c.body);
        SyncReport report;
        if (c.code != nullptr) {
            try {
                engine.bind(report);
                ADD_FAILURE() << "bound";
            } catch (const ApiException& error) {
                EXPECT_EQ(error.code(), c.code);
                EXPECT_EQ(error.message(), "Сервер прислал не снимок");
            }
        } else {
            EXPECT_THROW(engine.bind(report), ValueFormatError);
        }
        EXPECT_FALSE(report.bound);
        EXPECT_FALSE(engine.settings().isBound());
        EXPECT_TRUE(backupNames().empty());
    }
    // Unknown members and tables, a null table, an escaped name and a float version of 1 are a snapshot
    // still.
    cannedSnapshot(
        R"({"extra":{"a":[1,true,null,-2.5e3,"\u00e9\""]},"tables":{"drafts":[1],"devices":null,"locations":[{"id":")" +
        parentLocation +
        R"(","name":"Склад"}]},"cursor":7.0,"format_version":1.0,"\u0066ormat":"norvane-export"})");
    SyncReport report;
    engine.bind(report);
    EXPECT_EQ(engine.settings().cursor(), 7);
    EXPECT_EQ(countOf("locations"), 1);
}

TEST_F(SyncPullTest, TheSnapshotMustArriveWithinTheBodyLimitEvenWhileBytesKeepComing) {
    ApiClientOptions options;
    options.bodyTimeout = 600ms;
    ApiClient slow(server.url(), "client-1", "linux/0.1.0+0/stage", store, std::move(options));
    SyncEngine patient(slow, backups(), db(), files, clock.clock());
    server.putRow("devices", deviceRow(deviceA, "Насос"));

    // Each piece comes well within the limit, the whole body does not: a server trickling bytes is cut off.
    Fault trickle{Fault::Kind::StallBody, "GET", "/api/v1/sync/snapshot", 250ms};
    trickle.pieces = 5;
    server.addFault(trickle);
    SyncReport trickled;
    EXPECT_THROW(patient.bind(trickled), NetworkFailure);
    EXPECT_FALSE(engine.settings().isBound());
    EXPECT_EQ(deviceName(deviceA), std::nullopt);

    SyncReport report;
    patient.bind(report);
    EXPECT_EQ(deviceName(deviceA), "Насос");
}

TEST_F(SyncPullTest, BindingThatFailsAfterItsBackupLeavesNoCopiesBehind) {
    localDevice("Местный", "М-1");
    // The device cannot be stored and its hold cannot be written either: the binding transaction fails.
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        db().execute(
            "CREATE TRIGGER IF NOT EXISTS refuse_held BEFORE INSERT ON held_changes BEGIN SELECT RAISE(FAIL, "
            "'held refused'); END");
        db().execute("CREATE TRIGGER IF NOT EXISTS refuse_devices BEFORE INSERT ON devices WHEN NEW.id = '" +
                     deviceA + "' BEGIN SELECT RAISE(FAIL, 'device refused'); END");
        clock.advance(1s);
        SyncReport report;
        EXPECT_ANY_THROW(engine.bind(report));
        EXPECT_FALSE(engine.settings().isBound());
        EXPECT_LE(backupNames().size(), 1u);
    }
    EXPECT_EQ(setting("sync.bind_backup"), std::nullopt);
}

TEST_F(SyncPullTest, BindingRemovesWhatStoppedBindingsLeftAndKeepsTheRecordedBackup) {
    localDevice("Местный", "М-1");
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    SyncReport first;
    engine.bind(first);
    const std::string recorded = *setting("sync.bind_backup");
    engine.settings().unbind();

    // Two bindings killed midway: each left its whole snapshot beside the database and an unrecorded copy.
    const std::filesystem::path folder = db().file().parent_path();
    const auto write = [](const std::filesystem::path& file) { std::ofstream(file) << "leftover"; };
    for (const char* stamp : {"20240101000000", "20240101000001"}) {
        write(folder / ("norvane-snapshot-" + std::string(stamp) + ".part"));
        write(backups() / ("norvane-before-bind-" + std::string(stamp) + ".sqlite"));
    }
    // Files of no binding stay.
    write(folder / "notes.part");
    write(backups() / "copy-by-hand.sqlite");

    clock.advance(1s);
    SyncReport again;
    engine.bind(again);
    EXPECT_THAT(backupNames(), ::testing::UnorderedElementsAre(
                                   "copy-by-hand.sqlite", std::filesystem::path(recorded).filename().string(),
                                   std::filesystem::path(*setting("sync.bind_backup")).filename().string()));
    std::vector<std::string> besideTheDatabase;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".part")
            besideTheDatabase.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(besideTheDatabase, ::testing::ElementsAre("notes.part"));
}

#ifndef _WIN32
// A full disk is made by lowering the file size limit, which only POSIX has.
TEST_F(SyncPullTest, ABackupThatCannotBeWrittenLeavesNoFileAndBindsNothing) {
    localDevice("Местный", "М-1");
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        clock.advance(1s);
        SyncReport report;
        {
            // The snapshot fits, the copy of the database does not: a full disk part way through the copy.
            const test::FileSizeLimit limit(16 * 1024);
            EXPECT_ANY_THROW(engine.bind(report));
        }
        EXPECT_FALSE(report.bound);
        EXPECT_FALSE(engine.settings().isBound());
        EXPECT_TRUE(backupNames().empty());
    }
    SyncReport report;
    engine.bind(report);
    EXPECT_EQ(backupNames().size(), 1u);
    EXPECT_EQ(deviceName(deviceA), "Насос");
}
#endif

TEST_F(SyncPullTest, PullAppliesPagesMovesTheCursorAndCountsEveryChange) {
    server.setPageSize(2);
    SyncReport bindReport;
    engine.bind(bindReport);
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    server.putRow("device_identifiers", identifierRow(identifierA, deviceA, "Н-1"));
    server.putRow("drafts", FakeJson{{"id", "x"}});
    server.putRow("devices", deviceRow(deviceB, "Клапан"));
    server.putRow("devices", deviceRow(deviceA, "Насос 2", 2));
    server.deleteRow("devices", deviceB);
    server.clearRequests();

    SyncReport report;
    engine.pull(report);

    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 3);
    EXPECT_EQ(report.received, 6);
    EXPECT_EQ(report.held, 0);
    EXPECT_EQ(deviceName(deviceA), "Насос 2");
    EXPECT_EQ(deviceName(deviceB), std::nullopt);
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());

    SyncReport again;
    engine.pull(again);
    EXPECT_EQ(again.received, 0);
}

// Long runs of device rows are stored through a run: what the search keeps must follow them as it follows
// rows written one by one.
TEST_F(SyncPullTest, DevicesPulledInALongRunAreFoundByTheSearchAsOnesWrittenOneByOne) {
    server.setPageSize(50);
    SyncReport bindReport;
    engine.bind(bindReport);
    db().connection().hold([&] { db().derived().buildSearchTables(); });
    std::vector<std::string> ids;
    for (int i = 0; i < 70; ++i) {
        ids.push_back(newUuid());
        server.putRow("devices", deviceRow(ids.back(), "Задвижка " + std::to_string(i)));
    }
    server.putRow("devices", deviceRow(ids[3], "Клапан обратный", 2));
    server.putRow("devices", deviceRow(deviceA, "Насос одиночный"));
    server.putRow("device_identifiers", identifierRow(identifierA, ids[65], "Зд-65"));
    server.deleteRow("devices", ids[69]);

    SyncReport report;
    engine.pull(report);
    EXPECT_EQ(report.held, 0);

    DeviceQueries queries(db(), clock.clock());
    const auto names = [&](const std::string& text) {
        std::vector<std::string> found;
        for (const DeviceSummary& summary : queries.search(text, 100))
            found.push_back(summary.device.displayName);
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(names("задвижка 6"),
              (std::vector<std::string>{"Задвижка 6", "Задвижка 60", "Задвижка 61", "Задвижка 62",
                                        "Задвижка 63", "Задвижка 64", "Задвижка 65", "Задвижка 66",
                                        "Задвижка 67", "Задвижка 68"}));
    EXPECT_EQ(names("клапан обр"), std::vector<std::string>{"Клапан обратный"});
    EXPECT_EQ(names("одиночный"), std::vector<std::string>{"Насос одиночный"});
    EXPECT_EQ(names("зд-65"), std::vector<std::string>{"Задвижка 65"});
    EXPECT_EQ(names("задвижка").size(), 68u);
}

// The last changes of the pull are one long run of device rows: its upkeep is done when the group ends.
TEST_F(SyncPullTest, ARunOfDeviceRowsThatEndsWithThePullKeepsNamesAndLatestEvents) {
    server.setPageSize(40);
    SyncReport bindReport;
    engine.bind(bindReport);
    const std::string arriving = "dddddddd-0000-4000-8000-000000000001";
    // Events of a device whose row has not arrived, as an upgrade may leave them.
    db().execute("PRAGMA foreign_keys = OFF");
    db().execute(
        "INSERT INTO device_events (id, device_id, event_type, occurred_at, occurred_date_precision, "
        "recorded_at, status, source_kind) VALUES (?, ?, 'repair', 1700000000, 'exact', 1700000000, "
        "'confirmed', 'manual')",
        params(newUuid(), arriving));
    db().execute("PRAGMA foreign_keys = ON");
    db().connection().hold([&] {
        db().derived().buildSearchTables();
        db().derived().buildLatestEvent();
    });
    for (int i = 0; i < 79; ++i)
        server.putRow("devices", deviceRow(newUuid(), "Затвор " + std::to_string(i)));
    server.putRow("devices", deviceRow(arriving, "Пришедший насос"));

    SyncReport report;
    engine.pull(report);
    EXPECT_EQ(report.received, 80);

    // The upkeep the update hook reported is done by the next read.
    DeviceQueries queries(db(), clock.clock());
    EXPECT_EQ(queries.search("пришедший", 10).size(), 1u);
    EXPECT_EQ(queries.countMatching("затвор", false, {}), 79);
    const auto latest =
        db().selectFirst("SELECT event_type FROM temp.latest_event WHERE device_id = ?", params(arriving));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->text("event_type"), "repair");
}

TEST_F(SyncPullTest, AMalformedChangeRollsItsPageBackAndARerunReachesTheSameState) {
    server.setPageSize(2);
    SyncReport bindReport;
    engine.bind(bindReport);
    const std::int64_t start = server.headCursor();
    for (int i = 0; i < 6; ++i) {
        const std::string id = "aaaaaaaa-0000-4000-8000-00000000001" + std::to_string(i);
        server.putRow("devices", deviceRow(id, "Прибор " + std::to_string(i)));
    }
    Fault fault{Fault::Kind::Rewrite, "GET", "/api/v1/sync/pull"};
    fault.skip = 1;
    fault.rewrite = [](FakeJson& page) {
        page["changes"][1]["cursor"] = "девять";
        page["changes"][1]["row"]["notes"] = "секрет";
    };
    server.addFault(fault);

    SyncReport report;
    try {
        engine.pull(report);
        ADD_FAILURE() << "pulled";
    } catch (const ValueTypeError& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("«devices»"));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("«aaaaaaaa-0000-4000-8000-000000000013»"));
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("секрет")));
    }
    EXPECT_EQ(engine.settings().cursor(), start + 2);
    EXPECT_EQ(countOf("devices"), 2);

    SyncReport rerun;
    engine.pull(rerun);
    EXPECT_EQ(rerun.received, 4);
    EXPECT_EQ(countOf("devices"), 6);
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());
}

TEST_F(SyncPullTest, AFullDiskInTheSecondPageRollsItBackAndAReRunCompletesThePull) {
    server.setPageSize(2);
    SyncReport bindReport;
    engine.bind(bindReport);
    const std::int64_t start = server.headCursor();
    for (int i = 0; i < 4; ++i) {
        FakeJson row = deviceRow("aaaaaaaa-0000-4000-8000-00000000003" + std::to_string(i), "Прибор");
        // The second page's rows need many new pages of the database file.
        if (i >= 2) row["notes"] = std::string(256 * 1024, 'n');
        server.putRow("devices", row);
    }
    const std::int64_t pages = *db().selectFirst("PRAGMA page_count")->integer("page_count");
    db().select("PRAGMA max_page_count = " + std::to_string(pages + 8));

    const SyncReport report = engine.syncOnce();
    EXPECT_THAT(report.error.value_or(""), ::testing::StartsWith("Синхронизация остановлена: "));
    EXPECT_EQ(engine.settings().cursor(), start + 2);
    EXPECT_EQ(countOf("devices"), 2);
    EXPECT_EQ(countOf("held_changes"), 0);

    db().select("PRAGMA max_page_count = 1073741823");
    EXPECT_EQ(engine.syncOnce().error, std::nullopt);
    EXPECT_EQ(countOf("devices"), 4);
    EXPECT_EQ(countOf("held_changes"), 0);
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());
}

// Pages that arrive while the one before is applied share a commit; a fault in a later one of them keeps the
// pages before it, committed with the cursor of the last good one, whatever the fault did to the transaction.
TEST_F(SyncPullTest, AFaultInALaterPageOfAGroupKeepsThePagesBeforeIt) {
    server.setPageSize(1);
    SyncReport bindReport;
    engine.bind(bindReport);
    // The pages are paced below; the group is not to end by time meanwhile.
    engine.setPullGroupTime(std::chrono::minutes(10));
    const std::string third = "aaaaaaaa-0000-4000-8000-000000000042";
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a malformed change",
         [&] {
             Fault fault{Fault::Kind::Rewrite, "GET", "/api/v1/sync/pull"};
             fault.skip = 2;
             fault.rewrite = [](FakeJson& page) { page["changes"][0]["cursor"] = "девять"; };
             server.addFault(fault);
         },
         "Сервер прислал изменение неверного вида (таблица «devices», запись «" + third + "»): нет курсора"},
        {"SQLite ends the transaction",
         [&] {
             db().execute("CREATE TRIGGER fault BEFORE INSERT ON devices WHEN NEW.id = '" + third +
                          "' BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
         },
         "Транзакция прервана базой данных; изменения не сохранены"},
        {"a full disk",
         [&] {
             const std::int64_t pages = *db().selectFirst("PRAGMA page_count")->integer("page_count");
             db().select("PRAGMA max_page_count = " + std::to_string(pages + 8));
         },
         "Нет места для базы данных"},
    };
    // Each of the first two pages is applied only once the page after it has arrived, so the three pages
    // before the fourth are in time for one group. The client asks for a page only after the one before it
    // has arrived: the request for page n + 2 at the server tells that page n + 1 is there.
    struct Pacing {
        FakeSyncServer* server;
        int paced = 0;
    } pacing{&server};
    sqlite3* handle = db().connection().rawHandle();
    ASSERT_EQ(sqlite3_create_function(
                  handle, "await_next_page", 0, SQLITE_UTF8, &pacing,
                  [](sqlite3_context* context, int, sqlite3_value**) {
                      auto* pacing = static_cast<Pacing*>(sqlite3_user_data(context));
                      if (pacing->paced < 2) {
                          while (pacing->server->count("GET", "/api/v1/sync/pull") < pacing->paced + 3) {
                              std::this_thread::yield();
                          }
                          ++pacing->paced;
                      }
                      sqlite3_result_null(context);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    int commits = 0;
    sqlite3_commit_hook(
        handle,
        [](void* count) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &commits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without free pages left over, so that the full disk is met where it is set.
        db().execute("DELETE FROM devices");
        db().execute("VACUUM");
        const std::int64_t start = server.headCursor();
        engine.settings().setCursor(start);
        server.putRow("devices", deviceRow("aaaaaaaa-0000-4000-8000-000000000040", "Прибор"));
        server.putRow("devices", deviceRow("aaaaaaaa-0000-4000-8000-000000000041", "Прибор"));
        FakeJson big = deviceRow(third, "Прибор");
        big["notes"] = std::string(256 * 1024, 'n');
        server.putRow("devices", big);
        server.putRow("devices", deviceRow("aaaaaaaa-0000-4000-8000-000000000043", "Прибор"));
        db().execute("CREATE TRIGGER pace AFTER INSERT ON devices BEGIN SELECT await_next_page(); END");
        c.fault();
        pacing.paced = 0;
        commits = 0;
        server.clearRequests();

        SyncReport report;
        try {
            engine.pull(report);
            ADD_FAILURE() << "pulled";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.error));
        }
        EXPECT_EQ(commits, 1);
        EXPECT_EQ(report.received, 2);
        EXPECT_EQ(countOf("devices"), 2);
        EXPECT_EQ(countOf("held_changes"), 0);
        EXPECT_EQ(engine.settings().cursor(), start + 2);

        db().execute("DROP TRIGGER pace");
        db().execute("DROP TRIGGER IF EXISTS fault");
        db().select("PRAGMA max_page_count = 1073741823");
        SyncReport rerun;
        engine.pull(rerun);
        EXPECT_EQ(rerun.received, 2);
        EXPECT_EQ(countOf("devices"), 4);
        EXPECT_EQ(engine.settings().cursor(), server.headCursor());
    }
    sqlite3_commit_hook(handle, nullptr, nullptr);
}

TEST_F(SyncPullTest, TheCycleReportOfAMalformedChangeNamesOnlyItsKindAndId) {
    SyncReport bindReport;
    engine.bind(bindReport);
    const std::int64_t start = *engine.settings().cursor();
    const std::string longId(70, 'x');
    const std::string head = "Синхронизация остановлена: Сервер прислал изменение неверного вида ";
    struct Case {
        const char* name;
        std::string change;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"a long id and no cursor",
         R"({"kind":"devices","id":")" + longId + R"(","row":{"id":"a","notes":"секрет"}})",
         head + "(таблица «devices», запись «" + std::string(64, 'x') + "…»): нет курсора"},
        // 63 bytes of "x", then a two-byte letter that the 64th byte would cut in two; a quote stays a quote.
        {"a long id cut before a letter",
         R"({"kind":"devices","id":")" + std::string(63, 'x') + R"(ж\"yyy","row":{"id":"a"}})",
         head + "(таблица «devices», запись «" + std::string(63, 'x') + "…»): нет курсора"},
        {"a long id with a quote", R"({"kind":"devices","id":"\")" + longId + R"(","row":{"id":"a"}})",
         head + "(таблица «devices», запись «\"" + std::string(63, 'x') + "…»): нет курсора"},
        {"a kind that is no text", R"({"kind":5,"id":"a","cursor":3,"row":{"id":"a"}})",
         head + "(таблица —, запись «a»): нет таблицы"},
        {"no row", R"({"kind":"devices","id":"a","cursor":3})",
         head + "(таблица «devices», запись «a»): нет строки"},
        {"a row without an id", R"({"kind":"devices","id":"a","cursor":3,"row":{"notes":"секрет"}})",
         head + "(таблица «devices», запись «a»): в строке нет id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sound change first: it is rolled back with its page.
        const std::string sound = R"({"kind":"devices","id":")" + deviceA + R"(","cursor":)" +
                                  std::to_string(start + 1) + R"(,"row":{"id":")" + deviceA +
                                  R"(","display_name":"Насос","version":1}})";
        Fault page{Fault::Kind::Canned, "GET", "/api/v1/sync/pull"};
        page.body = R"({"changes":[)" + sound + "," + c.change + R"(],"cursor":)" +
                    std::to_string(start + 2) + R"(,"has_more":false})";
        server.addFault(page);
        EXPECT_EQ(engine.syncOnce().error, c.report);
        EXPECT_EQ(engine.settings().cursor(), start);
        EXPECT_EQ(deviceName(deviceA), std::nullopt);
        EXPECT_EQ(countOf("held_changes"), 0);
    }
}

TEST_F(SyncPullTest, APageThatPromisesMoreWithoutMovingEndsThePull) {
    SyncReport bindReport;
    engine.bind(bindReport);
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    const std::int64_t start = *engine.settings().cursor();
    Fault fault{Fault::Kind::Rewrite, "GET", "/api/v1/sync/pull"};
    fault.times = 100;
    fault.rewrite = [start](FakeJson& page) {
        page["cursor"] = start;
        page["has_more"] = true;
    };
    server.addFault(fault);
    server.clearRequests();

    EXPECT_EQ(engine.syncOnce().error,
              "Синхронизация остановлена: Сервер не продвинул курсор синхронизации: после " +
                  std::to_string(start) + " он вернул " + std::to_string(start) + " и обещал ещё изменения");
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 1);
    EXPECT_EQ(engine.settings().cursor(), start);
    EXPECT_EQ(deviceName(deviceA), std::nullopt);
}

TEST_F(SyncPullTest, CursorAheadOnTheThirdPageBacksUpAndBindsAgain) {
    server.setPageSize(1);
    SyncReport bindReport;
    engine.bind(bindReport);
    for (int i = 0; i < 4; ++i) {
        server.putRow("devices",
                      deviceRow("aaaaaaaa-0000-4000-8000-00000000002" + std::to_string(i), "Прибор"));
    }
    Fault fault{Fault::Kind::Canned, "GET", "/api/v1/sync/pull"};
    fault.skip = 2;
    fault.status = 409;
    fault.body = R"({"error":{"code":"cursor_ahead","message":"Курсор впереди сервера"}})";
    server.addFault(fault);
    db().execute(
        "DELETE FROM app_settings WHERE key IN ('sync.files_backfilled', 'sync.projects_backfilled')");

    SyncReport report;
    engine.pull(report);

    EXPECT_TRUE(report.bound);
    EXPECT_EQ(report.received, 2);
    EXPECT_EQ(backupNames().size(), 1u);
    EXPECT_EQ(countOf("devices"), 4);
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());
    EXPECT_TRUE(engine.settings().filesBackfilled());
    EXPECT_TRUE(engine.settings().projectsBackfilled());
}

TEST_F(SyncPullTest, AChangeToARecordWithAPendingUpdateWaitsUntilTheUpdateIsConfirmed) {
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    SyncReport bindReport;
    engine.bind(bindReport);
    DeviceEdit edit{.displayName = "Насос местный", .technicalStatus = "serviceable"};
    operations.updateDevice(deviceA, edit);
    server.putRow("devices", deviceRow(deviceA, "С сервера", 2));
    server.putRow("devices", deviceRow(deviceA, "С сервера позже", 3));

    SyncReport report;
    engine.pull(report);
    EXPECT_EQ(report.held, 2);
    EXPECT_EQ(deviceName(deviceA), "Насос местный");
    const auto waiting = held("devices", deviceA);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->reason, "по сущности есть неотправленные операции");
    EXPECT_EQ(waiting->cursor, server.headCursor());
    EXPECT_EQ(parseJson(waiting->row)->at("display_name"), "С сервера позже");
    EXPECT_EQ(countOf("held_changes"), 1);
    EXPECT_EQ(engine.applyHeld(), 0);

    // The server has confirmed the update; the next cycle sends nothing and applies the held row.
    setOutboxStatus(OutboxStatus::confirmed);
    server.clearRequests();
    const SyncReport next = engine.syncOnce();
    EXPECT_EQ(next.error, std::nullopt);
    EXPECT_EQ(server.count("POST", "/api/v1/sync/push"), 0);
    EXPECT_EQ(deviceName(deviceA), "С сервера позже");
    EXPECT_EQ(countOf("held_changes"), 0);
}

TEST_F(SyncPullTest, EveryUnconfirmedStatusHoldsAndBadEntityListsNameNothing) {
    const std::string id = localDevice("Местный", "М-1");
    for (const OutboxStatus status : {OutboxStatus::pending, OutboxStatus::sending, OutboxStatus::conflict,
                                      OutboxStatus::failedRetryable, OutboxStatus::failedPermanent}) {
        setOutboxStatus(status);
        EXPECT_TRUE(engine.unsettledEntityIds().contains(id)) << codeOf(status);
    }
    setOutboxStatus(OutboxStatus::confirmed);
    EXPECT_TRUE(engine.unsettledEntityIds().empty());
    setOutboxStatus(OutboxStatus::pending);
    db().execute("UPDATE sync_outbox SET entity_ids = '{\"id\":1}'");
    EXPECT_TRUE(engine.unsettledEntityIds().empty());
    db().execute("UPDATE sync_outbox SET entity_ids = 'not json'");
    EXPECT_TRUE(engine.unsettledEntityIds().empty());
}

TEST_F(SyncPullTest, AHeldDeletionIsCarriedOutOnceItsConflictIsDecided) {
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    SyncReport bindReport;
    engine.bind(bindReport);
    DeviceEdit edit{.displayName = "Насос", .technicalStatus = "faulty"};
    operations.updateDevice(deviceA, edit);
    // Another client changes the same field first: the push is answered with a conflict, and the pull of
    // that change is held.
    FakeJson limited = deviceRow(deviceA, "Насос", 2);
    limited["technical_status"] = "limited";
    server.putRow("devices", limited);
    const SyncReport first = engine.syncOnce();
    EXPECT_EQ(first.conflicts, 1);
    EXPECT_EQ(first.held, 1);

    // Then the device is deleted on the server: its deletion replaces the held change.
    server.deleteRow("devices", deviceA);
    const SyncReport second = engine.syncOnce();
    EXPECT_EQ(second.held, 1);
    EXPECT_EQ(countOf("held_changes"), 1);
    EXPECT_EQ(parseJson(held("devices", deviceA)->row), Json({{"id", deviceA}, {"_delete", true}}));
    EXPECT_TRUE(deviceName(deviceA));

    ConflictResolver resolver(db(), clock.clock());
    const std::vector<ConflictCase> cases = resolver.open();
    ASSERT_EQ(cases.size(), 1u);
    resolver.acceptServer(cases[0].row.id);
    const SyncReport third = engine.syncOnce();
    EXPECT_EQ(third.error, std::nullopt);
    EXPECT_EQ(deviceName(deviceA), std::nullopt);
    EXPECT_EQ(countOf("held_changes"), 0);
}

TEST_F(SyncPullTest, ARowTheDatabaseRefusesIsHeldWhileTheRestOfItsPageCommits) {
    SyncReport bindReport;
    engine.bind(bindReport);
    server.putRow("device_identifiers", identifierRow(identifierA, deviceA, "Н-1"));
    server.putRow("devices", FakeJson{{"id", deviceB}, {"display_name", ""}});
    server.putRow("devices", deviceRow(deviceB + "x", "Клапан"));

    SyncReport report;
    engine.pull(report);
    EXPECT_EQ(report.held, 2);
    EXPECT_EQ(report.received, 3);
    EXPECT_EQ(deviceName(deviceB + "x"), "Клапан");
    EXPECT_THAT(held("device_identifiers", identifierA)->reason,
                ::testing::StartsWith("не легла в локальную базу: "));
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());

    // The identifier applies once its device has arrived; the refused device stays held with its reason.
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    SyncReport later;
    engine.pull(later);
    EXPECT_EQ(engine.applyHeld(), 1);
    EXPECT_EQ(countOf("device_identifiers"), 1);
    EXPECT_THAT(held("devices", deviceB)->reason, ::testing::StartsWith("не легла в локальную базу: "));
}

TEST_F(SyncPullTest, AHeldRowsReasonIsRussianAndTheDatabasesOwnTextIsLogged) {
    SyncReport bindReport;
    engine.bind(bindReport);
    db().execute("CREATE TRIGGER refuse_pump BEFORE INSERT ON devices WHEN NEW.id = '" + deviceA +
                 "' BEGIN SELECT RAISE(ABORT, 'pump refused by trigger'); END");
    server.putRow("devices", deviceRow(deviceA, "Насос"));

    test::WarningLog log;
    SyncReport report;
    engine.pull(report);
    EXPECT_EQ(report.held, 1);
    const std::string reason = held("devices", deviceA)->reason;
    EXPECT_THAT(reason, ::testing::StartsWith("не легла в локальную базу: "));
    EXPECT_THAT(reason, ::testing::Not(::testing::HasSubstr("pump refused")));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("pump refused by trigger"));
}

TEST_F(SyncPullTest, HeldRowsThatCanNeverApplyAreDroppedOnceAndLogged) {
    struct Case {
        const char* kind;
        const char* entityId;
        std::string row;
        const char* reason;
    };
    // In the order they are passed over: by table rank, then cursor; the unknown table ranks last.
    const std::vector<Case> cases = {
        {"devices", "e", "not json", "строка не объект JSON"},
        {"devices", "f", R"({"id":5,"display_name":"Насос"})", "в строке нет текстового id"},
        // Applied under its row's id, it would never leave the table and be applied on every pass.
        {"devices", "g", R"({"id":")" + deviceA + R"(","display_name":"Насос"})",
         "id строки не совпадает с записью"},
        {"file_blobs", "h", R"({"id":null,"sha256":"x"})", "в строке нет текстового id"},
        {"drafts", "d", "{}", "таблица не синхронизируется"},
    };
    int cursor = 0;
    for (const Case& c : cases) {
        db().execute(
            "INSERT INTO held_changes (kind, entity_id, row, cursor, reason) VALUES (?, ?, ?, ?, 'x')",
            params(std::string(c.kind), std::string(c.entityId), c.row, ++cursor));
    }
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings.push_back(text.toStdString());
        });
    const int applied = engine.applyHeld();
    qInstallMessageHandler(previous);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(countOf("held_changes"), 0);
    EXPECT_EQ(countOf("devices"), 0);
    EXPECT_EQ(countOf("file_blobs"), 0);
    ASSERT_EQ(warnings.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_THAT(warnings[i],
                    ::testing::AllOf(::testing::HasSubstr(std::string("«") + cases[i].kind + "»"),
                                     ::testing::HasSubstr(std::string("«") + cases[i].entityId + "»"),
                                     ::testing::HasSubstr(cases[i].reason)));
    }
    // Nothing is left to stop the next cycle.
    const SyncReport cycle = engine.syncOnce();
    EXPECT_EQ(cycle.error, std::nullopt);
}

TEST_F(SyncPullTest, AHeldRowNoNewerThanTheConfirmedVersionIsDroppedAndANewerOneApplies) {
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    SyncReport bindReport;
    engine.bind(bindReport);
    operations.updateDevice(deviceA,
                            DeviceEdit{.displayName = "Насос местный", .technicalStatus = "serviceable"});
    // Another client's version 2 arrives while the local edit waits.
    server.putRow("devices", deviceRow(deviceA, "С сервера", 2));
    SyncReport report;
    engine.pull(report);
    ASSERT_TRUE(held("devices", deviceA));

    // The local edit is confirmed as version 3; the server sends this client's own changes back to no one.
    setOutboxStatus(OutboxStatus::confirmed);
    db().execute("UPDATE devices SET server_version = 3 WHERE id = ?", params(deviceA));
    EXPECT_EQ(engine.applyHeld(), 0);
    EXPECT_EQ(deviceName(deviceA), "Насос местный");
    EXPECT_EQ(db().selectFirst("SELECT server_version AS v FROM devices WHERE id = ?", params(deviceA))
                  ->integer("v"),
              3);
    EXPECT_EQ(countOf("held_changes"), 0);

    // A held version past the confirmed one is the newer state and applies.
    db().execute(
        "INSERT INTO held_changes (kind, entity_id, row, cursor, reason) VALUES ('devices', ?, ?, 9, 'x')",
        params(deviceA, dumpJson(Json(deviceRow(deviceA, "С сервера позже", 4)))));
    EXPECT_EQ(engine.applyHeld(), 1);
    EXPECT_EQ(deviceName(deviceA), "С сервера позже");
    EXPECT_EQ(db().selectFirst("SELECT server_version AS v FROM devices WHERE id = ?", params(deviceA))
                  ->integer("v"),
              4);
    EXPECT_EQ(countOf("held_changes"), 0);
}

TEST_F(SyncPullTest, HeldRowsWhoseParentsAreHeldTooApplyInOneRun) {
    SyncReport bindReport;
    engine.bind(bindReport);
    // One local operation names all four records, so every server change of them waits.
    SyncOutboxCompanion operation =
        SyncOutboxCompanion::insert("row-1", "op-1", "create_device", "{}", clock.now());
    operation.entityIds = dumpJson(Json::array({parentLocation, childLocation, deviceA, identifierA}));
    db().syncOutbox().insert(operation);
    // The children arrive before their parents.
    server.putRow(
        "locations",
        FakeJson{{"id", childLocation}, {"name", "Стеллаж"}, {"parent_location_id", parentLocation}});
    server.putRow("device_identifiers", identifierRow(identifierA, deviceA, "Н-1"));
    server.putRow("locations", FakeJson{{"id", parentLocation}, {"name", "Склад"}});
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    SyncReport report;
    engine.pull(report);
    EXPECT_EQ(report.held, 4);
    EXPECT_EQ(countOf("locations"), 0);

    setOutboxStatus(OutboxStatus::confirmed);
    EXPECT_EQ(engine.applyHeld(), 4);
    EXPECT_EQ(countOf("held_changes"), 0);
    EXPECT_EQ(
        db().selectFirst("SELECT parent_location_id AS p FROM locations WHERE id = ?", params(childLocation))
            ->text("p"),
        parentLocation);
    EXPECT_EQ(
        db().selectFirst("SELECT device_id AS d FROM device_identifiers WHERE id = ?", params(identifierA))
            ->text("d"),
        deviceA);
}

TEST_F(SyncPullTest, AOneTimeRePullAppliesOnlyItsKindsAndKeepsTheCursor) {
    SyncReport bindReport;
    engine.bind(bindReport);
    server.setPageSize(1);
    const std::string blob = "dddddddd-0000-4000-8000-000000000001";
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    server.putRow("file_blobs", FakeJson{{"id", blob}, {"sha256", "ab"}, {"size_bytes", 2}});
    server.putRow(
        "attachment_links",
        FakeJson{{"id", "eeeeeeee-0000-4000-8000-000000000001"}, {"blob_id", blob}, {"device_id", deviceA}});
    db().execute("DELETE FROM app_settings WHERE key = 'sync.files_backfilled'");
    const std::int64_t cursor = *engine.settings().cursor();

    SyncReport report;
    engine.backfillKinds(report, "sync.files_backfilled", {"file_blobs", "attachment_links"});
    EXPECT_EQ(report.received, 0);
    EXPECT_EQ(countOf("devices"), 0);
    EXPECT_EQ(countOf("file_blobs"), 1);
    EXPECT_EQ(countOf("attachment_links"), 1);
    EXPECT_EQ(engine.settings().cursor(), cursor);
    EXPECT_TRUE(engine.settings().filesBackfilled());

    server.clearRequests();
    engine.backfillKinds(report, "sync.files_backfilled", {"file_blobs", "attachment_links"});
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 0);
}

TEST_F(SyncPullTest, ABoundDatabaseWithoutTheMarksRePullsEachGroupOnceInACycle) {
    SyncReport bindReport;
    engine.bind(bindReport);
    server.setPageSize(2);
    const std::string blob = "dddddddd-0000-4000-8000-000000000001";
    const std::string project = "ffffffff-0000-4000-8000-000000000001";
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    server.putRow("file_blobs", FakeJson{{"id", blob}, {"sha256", "ab"}, {"size_bytes", 2}});
    server.putRow("projects", FakeJson{{"id", project}, {"name", "Заказ 1"}});
    server.putRow("locations", FakeJson{{"id", parentLocation}, {"name", "Склад"}});
    // Bound before those records existed: the pull itself has nothing left to bring.
    engine.settings().setCursor(server.headCursor());
    db().execute(
        "DELETE FROM app_settings WHERE key IN ('sync.files_backfilled', 'sync.projects_backfilled')");
    auto pullsFromStart = [&] {
        int count = 0;
        for (const auto& request : server.requests()) {
            count += request.path == "/api/v1/sync/pull" && request.query.rfind("cursor=0&", 0) == 0 ? 1 : 0;
        }
        return count;
    };

    server.clearRequests();
    const SyncReport first = engine.syncOnce();
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(first.received, 0);
    EXPECT_EQ(pullsFromStart(), 2);
    EXPECT_EQ(countOf("file_blobs"), 1);
    EXPECT_EQ(countOf("projects"), 1);
    EXPECT_EQ(countOf("devices"), 0);
    EXPECT_EQ(countOf("locations"), 0);
    EXPECT_EQ(engine.settings().cursor(), server.headCursor());
    EXPECT_TRUE(engine.settings().filesBackfilled());
    EXPECT_TRUE(engine.settings().projectsBackfilled());

    server.clearRequests();
    EXPECT_EQ(engine.syncOnce().error, std::nullopt);
    EXPECT_EQ(pullsFromStart(), 0);
}

TEST_F(SyncPullTest, InACycleARefusedSnapshotIsReportedAndFailedCyclesLeaveNoBackups) {
    localDevice("Местный", "М-1");
    cannedSnapshot(R"({"format":"norvane-export","format_version":2,"cursor":1,"tables":{}})");
    EXPECT_EQ(engine.syncOnce().error, "Сервер отказал: Сервер прислал не снимок");
    EXPECT_FALSE(engine.settings().isBound());

    // A snapshot that passes the check but whose rows cannot be stored: each cycle fails after its backup.
    server.putRow("devices", deviceRow(deviceA, "Насос"));
    db().execute(
        "CREATE TRIGGER refuse_held BEFORE INSERT ON held_changes BEGIN SELECT RAISE(FAIL, 'held refused'); "
        "END");
    db().execute("CREATE TRIGGER refuse_devices BEFORE INSERT ON devices WHEN NEW.id = '" + deviceA +
                 "' BEGIN SELECT RAISE(FAIL, 'device refused'); END");
    for (int cycle = 0; cycle < 3; ++cycle) {
        clock.advance(1s);
        EXPECT_THAT(engine.syncOnce().error.value_or(""),
                    ::testing::StartsWith("Синхронизация остановлена: "));
    }
    EXPECT_LE(backupNames().size(), 1u);
    EXPECT_FALSE(engine.settings().isBound());
}

TEST_F(SyncPullTest, TheCycleRePullsFileRecordsOnceAndAppliesHeldChangesOnceSettled) {
    SyncReport bindReport;
    engine.bind(bindReport);
    const std::string blob = "dddddddd-0000-4000-8000-000000000001";
    server.putRow("file_blobs", FakeJson{{"id", blob}, {"sha256", "ab"}, {"size_bytes", 2}});
    db().execute("DELETE FROM app_settings WHERE key = 'sync.files_backfilled'");
    db().execute("DELETE FROM file_blobs");
    db().execute("UPDATE app_settings SET value = ? WHERE key = 'sync.cursor'",
                 params(std::to_string(server.headCursor())));
    server.clearRequests();

    const SyncReport first = engine.syncOnce();
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(countOf("file_blobs"), 1);
    EXPECT_TRUE(engine.settings().filesBackfilled());
    auto fromStart = [&] {
        int count = 0;
        for (const auto& request : server.requests()) {
            count += request.path == "/api/v1/sync/pull" && request.query.rfind("cursor=0&", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(fromStart(), 1);

    // A server change of a record with an operation waiting is held by one cycle and applied by the next
    // once the operation is settled.
    const std::string id = localDevice("Местный", "М-1");
    setOutboxStatus(OutboxStatus::conflict);
    server.putRow("devices", deviceRow(id, "С сервера", 5));
    EXPECT_EQ(engine.syncOnce().held, 1);
    EXPECT_EQ(countOf("held_changes"), 1);
    db().execute("DELETE FROM sync_outbox");
    server.clearRequests();
    engine.syncOnce();
    EXPECT_EQ(deviceName(id), "С сервера");
    EXPECT_EQ(countOf("held_changes"), 0);
    EXPECT_EQ(fromStart(), 0);
}

// Binding with the profile on a small disk that fills up at one step of it: the snapshot being received, the
// backup of a database that holds data, the loading of the snapshot into the database. Each ends the cycle
// with its own Russian text and leaves the database unbound and no copies behind; with room it binds.
TEST(SyncBindFullDiskTest, EveryStepOfABindingOnAFullDiskSaysTheDiskIsFull) {
    struct Case {
        const char* name;
        std::uint64_t serverNotes;  // bytes of notes per server device
        std::uint64_t localFiller;  // bytes of a local setting that makes the database large
        std::uint64_t free;         // room left on the disk before the cycle
        std::function<std::string(const std::filesystem::path& database)> expected;
    };
    const std::vector<Case> cases = {
        {"snapshot", 2000, 0, 256 << 10,
         [](const std::filesystem::path&) {
             return std::string("Синхронизация остановлена: Не удалось записать файл: на диске нет места");
         }},
        {"backup", 10, 3 << 20, 1 << 20,
         [](const std::filesystem::path& database) {
             return "Синхронизация остановлена: Нет места для базы данных «" + database.string() +
                    "»; изменения не сохранены";
         }},
        {"load", 2000, 0, 3 << 20,
         [](const std::filesystem::path& database) {
             return "Синхронизация остановлена: Нет места для базы данных «" + database.string() +
                    "»; изменения не сохранены";
         }},
    };
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSyncServer server;
        server.addUser("ivanov", "пароль", "Иванов И. И.");
        for (int i = 0; i < 1000; ++i) {
            FakeJson row = deviceRow("dddddddd-0000-4000-8000-" + std::to_string(100000000000 + i), "Насос");
            row["notes"] = std::string(c.serverNotes, 'n');
            server.putRow("devices", row);
        }
        test::TempDir dir;
        test::SmallDisk disk(dir / "profile", 24 << 20);
        if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
        const std::filesystem::path file = disk.path() / "norvane.db";
        AppDatabase db(file);
        test::FixedClock clock;
        if (c.localFiller > 0) {
            Operations(db).createDevice("Местный", "М-1", std::nullopt, std::nullopt, ManufacturedDate());
            db.execute("INSERT INTO app_settings (key, value) VALUES ('filler', ?)",
                       params(std::string(c.localFiller, 'f')));
        }
        SecureTokenStore store{std::string("norvane.tokens.full-disk.") + c.name, keyring};
        ApiClient api{server.url(), "client-1", "linux/0.1.0+0/stage", store};
        FileStore fileStore{db, disk.path() / "data"};
        FileTransfer files{db, api, fileStore};
        SyncEngine engine{api, disk.path() / "backups", db, files, clock.clock()};
        engine.login("ivanov", "пароль");

        disk.leaveFree(c.free);
        const SyncReport full = engine.syncOnce();
        EXPECT_EQ(full.error, c.expected(file));
        EXPECT_FALSE(engine.settings().isBound());
        EXPECT_TRUE(!std::filesystem::exists(disk.path() / "backups") ||
                    std::filesystem::is_empty(disk.path() / "backups"));
        for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("norvane-snapshot-")) << entry.path();
        }

        disk.makeRoom();
        const SyncReport bound = engine.syncOnce();
        EXPECT_EQ(bound.error, std::nullopt);
        EXPECT_TRUE(bound.bound);
        EXPECT_EQ(db.devices().countWhere(), c.localFiller > 0 ? 1001 : 1000);
        store.clear();
    }
}

}  // namespace
}  // namespace norvane
