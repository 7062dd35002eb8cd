// Two installations, each with its own data folder, working against one server: what one of them writes
// reaches the other through the real controller, engine and transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QObject>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "data/server_rows.h"
#include "domain/assembly_queries.h"
#include "domain/attachment_queries.h"
#include "domain/device_queries.h"
#include "domain/entry_saver.h"
#include "domain/history_queries.h"
#include "domain/local_base.h"
#include "domain/operations.h"
#include "domain/project_queries.h"
#include "platform/protected_store.h"
#include "support/fake_sync_server.h"
#include "support/fixed_clock.h"
#include "support/qt_app.h"
#include "support/raw_sqlite.h"
#include "support/temp_dir.h"
#include "support/warning_log.h"
#include "sync/conflict_resolver.h"
#include "sync/pending_work.h"
#include "sync/sync_controller.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeJson;

// One installation: its data folder with the database and the file store, its own keyring entry and the
// controller the screens would use.
struct Client {
    // The initialisers depend on the order of the fields: the database needs the folder, and the
    // file store needs both. The name keeps the keyring entries of two clients apart, since they
    // share one keyring.
    Client(const std::string& name, const std::shared_ptr<ProtectedStore>& keyring, test::FixedClock& clock)
        : db(dir / "norvane.db"),
          files(db, dir / "data", clock.clock()),
          tokens("norvane.tokens.two-clients." + name, keyring) {
        SyncController::Options options;
        // An hour is far longer than a test runs, so no periodic cycle should slip in among those
        // a test starts and counts.
        options.interval = 1h;
        options.clock = clock.clock();
        options.api.headTimeout = 5s;
        options.api.bodyTimeout = 5s;
        sync = std::make_unique<SyncController>(db, tokens, dir / "backups", files, "linux/0.1.0+0/stage",
                                                std::move(options));
        // The slot captures this, so a Client must stay at one address; the tests hold it through
        // a unique_ptr. Each finished cycle appends one report, and the growth of this list is
        // what signIn and cycle wait for.
        QObject::connect(sync.get(), &SyncController::cycleFinished,
                         [this](const SyncReport& report) { reports.push_back(report); });
        sync->start();
    }
    // Fields are destroyed in reverse order, so reports goes before sync. Disposing of the
    // controller here stops its work while the list, the database and the stores still exist. The
    // keyring outlives the client, hence the clearing of its entry.
    ~Client() {
        sync->dispose();
        tokens.clear();
    }

    // First of the fields, so it is destroyed last, after the database and the file store that
    // work inside it.
    test::TempDir dir;
    AppDatabase db;
    FileStore files;
    SecureTokenStore tokens;
    std::unique_ptr<SyncController> sync;
    std::vector<SyncReport> reports;
};

// Gives a test one server and two clients that are not signed in yet. The helpers turn the
// controller's callbacks and signals into plain calls by running the Qt event loop until the
// awaited result is there.
class TwoClientsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The controllers are QObjects and the waiting helpers run Qt events, so the application
        // has to exist before the clients are built.
        test::ensureQtApplication();
        server.addUser("ivanov", "пароль", "Иванов И. И.");
        server.addUser("petrova", "секрет", "Петрова А. С.");
        one = std::make_unique<Client>("first", keyring, clock);
        two = std::make_unique<Client>("second", keyring, clock);
    }
    void TearDown() override {
        one.reset();
        two.reset();
    }

    // Signs in and waits for the cycle the sign-in starts (the binding).
    SyncReport signIn(Client& client, const std::string& login, const std::string& password) {
        // The count is taken before the call, so a cycle that finishes while the callback is still
        // awaited is recognised as new.
        const size_t before = client.reports.size();
        bool done = false;
        std::exception_ptr failure;
        client.sync->signIn(login, password, server.url(), [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        EXPECT_TRUE(test::processEventsUntil([&] { return done; }));
        // A failed sign-in starts no cycle to wait for; rethrowing ends the test with the real
        // reason instead of a timeout.
        if (failure) std::rethrow_exception(failure);
        // A new report alone is not enough: the next step of a test may start another cycle, so
        // the controller must also have stopped being busy.
        EXPECT_TRUE(
            test::processEventsUntil([&] { return client.reports.size() > before && !client.sync->busy(); }));
        return client.reports.back();
    }
    SyncReport cycle(Client& client) {
        const size_t before = client.reports.size();
        // True means that a cycle was started. The wait below relies on it, as it needs one more
        // report than before.
        EXPECT_TRUE(client.sync->syncNow());
        EXPECT_TRUE(
            test::processEventsUntil([&] { return client.reports.size() > before && !client.sync->busy(); }));
        return client.reports.back();
    }
    void download(Client& client, const std::string& blobId) {
        bool done = false;
        std::exception_ptr failure;
        client.sync->downloadFile(blobId, [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        // ASSERT_TRUE works here because the function returns void; signIn and cycle return a
        // report and have to use EXPECT_TRUE. It leaves this helper alone, and the calling test
        // goes on.
        ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
        if (failure) std::rethrow_exception(failure);
    }
    // Fills an edit with the device's present values, so a test can change one field and leave the
    // others as they were. Absent notes and restrictions become empty strings, the form the edit
    // uses for them.
    static DeviceEdit editOf(const Device& device) {
        return DeviceEdit{.displayName = device.displayName,
                          .deviceTypeId = device.deviceTypeId,
                          .currentLocationId = device.currentLocationId,
                          .manufactured = ManufacturedDate::of(device),
                          .technicalStatus = device.technicalStatus,
                          .notes = device.notes.value_or(""),
                          .individualRestrictions = device.individualRestrictions.value_or("")};
    }
    // Reads from the client's database at each call. A Device obtained before a cycle is a copy
    // and does not show what that cycle brought.
    Device deviceOn(Client& client, const std::string& id) {
        return DeviceQueries(client.db, clock.clock()).details(id).value().summary.device;
    }

    // The server, the clock and the keyring are declared before the clients, so they still exist
    // while the clients are destroyed, even if TearDown has not released them.
    test::FakeSyncServer server;
    test::FixedClock clock;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    std::unique_ptr<Client> one;
    std::unique_ptr<Client> two;
};

// The columns of each row as the client stores them, by id: a server row through the client's own reading
// of server rows, a local row as it is.
using StoredRows = std::map<std::string, std::map<std::string, SqlValue>>;

// Takes the reading function as a parameter because each table has its own. The columns it yields
// also decide what localRowsOf compares, so a column that it leaves absent is left out on both
// sides.
template <class Read>
StoredRows serverRowsOf(const test::FakeSyncServer& server, const std::string& table, Read read) {
    StoredRows out;
    for (const auto& [id, row] : server.rows(table)) {
        for (auto& [column, value] : companionToColumns(read(Json(row)))) out[id][column] = std::move(value);
    }
    return out;
}

// Here like holds the server's rows. A local row that the server does not know keeps all its
// columns, so it shows up as a difference instead of being filtered away. A row missing here
// appears on the server's side alone.
StoredRows localRowsOf(AppDatabase& db, const std::string& table, const StoredRows& like) {
    StoredRows out;
    for (const ResultRow& row : db.select("SELECT * FROM " + table)) {
        const std::string id = row.text("id").value();
        const auto server = like.find(id);
        for (size_t i = 0; i < row.size(); ++i) {
            // Only the columns a server row gives; the rest are this client's own bookkeeping.
            if (server != like.end() && !server->second.contains(row.names()[i])) continue;
            out[id][row.names()[i]] = row.at(i);
        }
    }
    return out;
}

// Gives both sides as text, one line per row, so that a failed comparison prints a readable
// difference. The maps are sorted by id and column name, which makes equal contents give equal
// text whatever order the rows were read in.
std::string describe(const StoredRows& rows) {
    std::string text;
    for (const auto& [id, columns] : rows) {
        text += id + ":";
        for (const auto& [name, value] : columns) {
            text += " " + name + "=";
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    // The three forms keep the types apart: NULL is not 'NULL', and 5 is not '5'.
                    // The last branch needs a type that std::to_string accepts, so a new
                    // non-numeric alternative of SqlValue needs a branch of its own.
                    if constexpr (std::is_same_v<V, std::nullptr_t>) {
                        text += "NULL";
                    } else if constexpr (std::is_same_v<V, std::string>) {
                        text += "'" + v + "'";
                    } else {
                        text += std::to_string(v);
                    }
                },
                value);
        }
        text += "\n";
    }
    return text;
}

// Devices, memberships and journal events of the client equal the server's, row for row.
void expectEqualToServer(const test::FakeSyncServer& server, Client& client, const std::string& when) {
    SCOPED_TRACE(when);
    // Making the version absent removes that column from the expected rows, and localRowsOf then
    // drops it from the client's rows as well.
    const StoredRows devices = serverRowsOf(server, "devices", [](const Json& row) {
        DevicesCompanion device = deviceOf(row);
        // The local version counts this client's own edits; the server's version is server_version.
        device.version = Value<std::int64_t>::absent();
        return device;
    });
    const StoredRows memberships = serverRowsOf(server, "assembly_memberships", &membershipOf);
    const StoredRows events =
        serverRowsOf(server, "device_events", [](const Json& row) { return eventOf(row); });
    // The server's rows serve twice, as the filter for the local columns and as the expected
    // value.
    EXPECT_EQ(describe(localRowsOf(client.db, "devices", devices)), describe(devices));
    EXPECT_EQ(describe(localRowsOf(client.db, "assembly_memberships", memberships)), describe(memberships));
    EXPECT_EQ(describe(localRowsOf(client.db, "device_events", events)), describe(events));
}

// A server that sends a client's own changes back in its pull, and one that leaves them out.
class TwoClientsEchoTest : public TwoClientsTest, public ::testing::WithParamInterface<bool> {};

// Bool() runs each TEST_P of the suite with false and with true; the function below gives the two
// runs readable names instead of indexes.
INSTANTIATE_TEST_SUITE_P(PullModes, TwoClientsEchoTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OwnChangesEchoed" : "OwnChangesLeftOut";
                         });

// Another client's status change reaches a client whose own notes edit the server confirms over it:
// - held: the change arrives while the edit still waits (its first push is answered "later");
// - behind: the edit is confirmed first and the older change arrives in the same cycle's pull.
TEST_P(TwoClientsEchoTest, AChangeOlderThanTheConfirmedEditEndsBothClientsEqualToTheServer) {
    server.setEchoOwnChanges(GetParam());
    for (const bool heldFirst : {true, false}) {
        SCOPED_TRACE(heldFirst ? "held" : "behind");
        // The new client is built before the assignment destroys the old one, whose destructor
        // clears its keyring entry. With the same name that would wipe the entry of the new
        // client, so each round uses names of its own.
        one = std::make_unique<Client>(heldFirst ? "first-held" : "first-behind", keyring, clock);
        two = std::make_unique<Client>(heldFirst ? "second-held" : "second-behind", keyring, clock);
        Client& first = *one;
        Client& second = *two;
        signIn(first, "ivanov", "пароль");
        // The server lives through both rounds and still has the first round's device, so the
        // second round registers its device under another code.
        const Device made = Operations(first.db, clock.clock())
                                .createDevice("Насос", heldFirst ? "Н-1" : "Н-2", std::nullopt, std::nullopt,
                                              ManufacturedDate());
        // The device has to be on the server before the second client signs in, because that
        // client gets it through its binding.
        cycle(first);
        signIn(second, "petrova", "секрет");
        expectEqualToServer(server, first, "first bound");
        expectEqualToServer(server, second, "second bound");

        clock.advance(1min);
        DeviceEdit limited = editOf(deviceOn(first, made.id));
        limited.technicalStatus = "limited";
        Operations(first.db, clock.clock()).updateDevice(made.id, limited);
        EXPECT_EQ(cycle(first).pushed, 1);
        expectEqualToServer(server, first, "status sent");

        // The second client has not pulled yet, so this edit still carries the old status
        // "unknown" along with the new notes. The server must end with "limited" all the same,
        // which shows that an unchanged field in an edit does not overwrite a newer value.
        DeviceEdit noted = editOf(deviceOn(second, made.id));
        noted.notes = "Сальник течёт";
        Operations(second.db, clock.clock()).updateDevice(made.id, noted);
        if (heldFirst) {
            // The scripted answer is tied to one operation, so its id is read from the outbox
            // before the cycle sends it.
            const std::string operation =
                second.db.syncOutbox().selectOne("kind = 'update_device'", {})->operationId;
            server.scriptResults(operation, {FakeJson{{"operation_id", operation},
                                                      {"status", "failed_retryable"},
                                                      {"code", "busy"},
                                                      {"message", "Сервер занят"}}});
            // The push is put off, and the pull of the same cycle brings the status change. As the
            // device has an unsent edit, the change is held back: one operation to retry, one
            // change held, and the local status still "unknown".
            const SyncReport waited = cycle(second);
            EXPECT_EQ(waited.retryLater, 1);
            EXPECT_EQ(waited.held, 1);
            EXPECT_EQ(deviceOn(second, made.id).technicalStatus, "unknown");
        }
        // In the held round this is the second push of the same edit; in the other round it is the
        // first. From here both must reach the same end: the edit confirmed, the status applied
        // and nothing left held.
        const SyncReport confirmed = cycle(second);
        EXPECT_EQ(confirmed.error, std::nullopt);
        EXPECT_EQ(confirmed.pushed, 1);
        EXPECT_EQ(server.row("devices", made.id)->value("technical_status", ""), "limited");
        EXPECT_EQ(server.row("devices", made.id)->value("notes", ""), "Сальник течёт");
        expectEqualToServer(server, second, "notes confirmed");
        EXPECT_EQ(second.db.heldChanges().countWhere({}, {}), 0);

        // The first client learns of the notes only by this pull.
        EXPECT_EQ(cycle(first).error, std::nullopt);
        for (Client* client : {&first, &second}) {
            expectEqualToServer(server, *client, "both pulled");
            EXPECT_EQ(deviceOn(*client, made.id).technicalStatus, "limited");
            EXPECT_EQ(deviceOn(*client, made.id).notes, "Сальник течёт");
        }
        // Nothing moves in a further round.
        cycle(second);
        cycle(first);
        expectEqualToServer(server, first, "settled");
        expectEqualToServer(server, second, "settled");
        // Both clients end with their round. After the last round the pointers stay empty, and
        // resetting them again in TearDown does nothing.
        one.reset();
        two.reset();
    }
}

// Both clients put a unit into the same slot apart; the second's install is a conflict, and the first's
// membership that its pull brings cannot stand beside the second's own unit. It waits with a reason naming
// the unit, the assembly and the slot, is not tried against the unique index every cycle, and stands once the
// local unit is taken out.
TEST_P(TwoClientsEchoTest, AMembershipForASlotTakenHereWaitsWithItsReasonAndStandsOnceTheSlotIsFree) {
    server.setEchoOwnChanges(GetParam());
    Client& first = *one;
    Client& second = *two;
    signIn(first, "ivanov", "пароль");
    Operations ops(first.db, clock.clock());
    const Device rack = ops.createDevice("Стойка", "С-1", std::nullopt, std::nullopt, ManufacturedDate());
    const Device unit =
        ops.createDevice("Блок питания", "БП-1", std::nullopt, std::nullopt, ManufacturedDate());
    const Device other =
        ops.createDevice("Блок питания", "БП-2", std::nullopt, std::nullopt, ManufacturedDate());
    // Sends the three devices, so that both clients know the rack and both units before they go
    // separate ways.
    cycle(first);
    signIn(second, "petrova", "секрет");

    clock.advance(1min);
    const AssemblyMembership installed = ops.install(unit.id, rack.id, "слот 1");
    EXPECT_EQ(cycle(first).pushed, 1);
    Operations theirs(second.db, clock.clock());
    // Done before the second client's next cycle, so locally the slot still looks free and the
    // install is accepted.
    theirs.install(other.id, rack.id, "слот 1");
    // Starts before the refused cycle, so that warnings from both following cycles are in the text
    // checked below.
    test::WarningLog log;
    const SyncReport refused = cycle(second);
    // A refused operation is an outcome of the cycle and not a failure of it: the error stays
    // empty and the conflict is counted.
    EXPECT_EQ(refused.error, std::nullopt);
    EXPECT_EQ(refused.conflicts, 1);
    const std::string reason =
        "не легла в локальную базу: установка «Блок питания БП-1» в «Стойка С-1», место «слот 1», — здесь "
        "это "
        "место занято «Блок питания БП-2»; снимите или переставьте его здесь";
    // Looks up the held change by the id of the first client's membership. No value means that the
    // change is no longer held, which is how the end of the waiting is recognised below.
    const auto heldReason = [&]() -> std::optional<std::string> {
        const auto held = second.db.heldChanges().selectOne("kind = 'assembly_memberships' AND entity_id = ?",
                                                            params(installed.id));
        if (!held) return std::nullopt;
        return held->reason;
    };
    EXPECT_EQ(heldReason(), reason);
    // A further cycle neither fails on the waiting row nor changes its reason.
    EXPECT_EQ(cycle(second).error, std::nullopt);
    EXPECT_EQ(heldReason(), reason);
    // The pending page lists it with its reason.
    const PendingView pending = PendingWork(second.db, second.files).load();
    // The size is asserted before the element is read.
    ASSERT_EQ(pending.refused.size(), 1u);
    EXPECT_EQ(pending.refused[0].reason, reason);
    EXPECT_FALSE(pending.isEmpty());
    // SQLite names a violated unique index with "UNIQUE constraint failed". Its absence from the
    // log shows that the row was recognised as not fitting without an insert that fails.
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("UNIQUE")));

    // "Повторить отправку": the install goes again and is refused again; both pages count one conflict.
    ConflictResolver resolver(second.db, clock.clock());
    ASSERT_EQ(resolver.open().size(), 1u);
    // Retrying only puts the operation back in the queue; the cycle below sends it.
    resolver.retry(resolver.open()[0].row.id);
    EXPECT_EQ(cycle(second).conflicts, 1);
    EXPECT_EQ(resolver.open().size(), 1u);
    EXPECT_EQ(QueueSummary::of(LocalBase(second.db).outboxCounts()).conflicts, 1);

    // The second takes its unit out here, as the conflict asks: the first's membership stands at once.
    clock.advance(1min);
    // The slot is freed by the local removal, and one cycle is enough for the held membership to
    // be applied.
    theirs.remove(other.id);
    EXPECT_EQ(cycle(second).error, std::nullopt);
    EXPECT_EQ(heldReason(), std::nullopt);
    const std::vector<CompositionEntry> inside = AssemblyQueries(second.db).compositionNow(rack.id);
    // One entry and not two: the slot holds the first client's unit, and the second's own unit is
    // gone from it.
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].device.id, unit.id);
    EXPECT_EQ(inside[0].membership.slotLabel, "слот 1");
    // The first client has run no cycle since it sent its install. Equality therefore means that
    // the second's refused install and its later removal left no trace in the server tables
    // compared here.
    expectEqualToServer(server, first, "first after the slot was freed");
}

TEST_F(TwoClientsTest, ADeviceWithAnEntryAndAPhotoReachesTheOtherClientAndEditsTravelBothWays) {
    Client& first = *one;
    Client& second = *two;
    EXPECT_TRUE(signIn(first, "ivanov", "пароль").bound);

    // The first client registers a device and writes a journal entry with a photo, as the screens do.
    const Device made = Operations(first.db, clock.clock())
                            .createDevice("Осциллограф", "ОС-17", std::nullopt, std::nullopt,
                                          ManufacturedDate(2019, 5, {}, false));
    // The id is chosen before saving because the photo is staged under it and the entry is then
    // saved with the same one.
    const std::string entryId = newUuid();
    // Large enough for several upload chunks and download ranges.
    std::string photo(2 * 1048576 + 300000, '\0');
    // The pattern repeats every 251 bytes, and 251 does not divide 1048576. Each full chunk
    // therefore starts at another point of the pattern, and a chunk that is swapped or sent twice
    // changes the content.
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 7919) % 251);
    const fs::path picked = first.dir / "щиток.jpg";
    test::writeFileBytes(picked, photo);
    EntrySaver saver(first.db, first.files, clock.clock());
    const EntrySaveResult saved =
        saver.save(made.id, entryId, QuickEntryKind::repair, "serviceable",
                   {StagedPhoto{first.files.stage(picked, entryId), "щиток.jpg"}}, "Заменён предохранитель");
    ASSERT_EQ(saved.saved, 1);

    clock.advance(1min);
    const SyncReport sent = cycle(first);
    EXPECT_EQ(sent.error, std::nullopt);
    // The two local actions give three operations, since an entry with a photo needs more than
    // one. The photo's content is counted separately in filesSent.
    EXPECT_EQ(sent.pushed, 3);
    EXPECT_EQ(sent.filesSent, 1);
    EXPECT_EQ(first.db.syncOutbox().countWhere("status != 'confirmed'", {}), 0);

    // The second client binds from the server's snapshot and finds all of it.
    const SyncReport bound = signIn(second, "petrova", "секрет");
    EXPECT_EQ(bound.error, std::nullopt);
    EXPECT_TRUE(bound.bound);
    EXPECT_EQ(bound.held, 0);
    // The search text is lower case while the code was registered as "ОС-17", so this also checks
    // that Cyrillic letters match regardless of case.
    const std::vector<DeviceSummary> found = DeviceQueries(second.db, clock.clock()).search("ос-17", 50);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device.id, made.id);
    // The display name was composed at registration from the name and the code.
    EXPECT_EQ(found[0].device.displayName, "Осциллограф ОС-17");
    // The device was created without a status; this value comes from the saved entry.
    EXPECT_EQ(found[0].device.technicalStatus, "serviceable");
    EXPECT_EQ(found[0].device.manufacturedYear, 2019);
    EXPECT_EQ(found[0].device.manufacturedMonth, 5);
    ASSERT_TRUE(found[0].primaryCode());
    EXPECT_EQ(found[0].primaryCode()->codeOriginal, "ОС-17");

    const std::vector<HistoryEntry> journal =
        HistoryQueries(second.db).deviceHistory(found[0].device, {Relation::own});
    // The entry is looked up by its id, so the check does not depend on what else the journal
    // holds or on its order.
    const auto entry = std::find_if(journal.begin(), journal.end(),
                                    [&](const HistoryEntry& e) { return e.event.id == entryId; });
    ASSERT_NE(entry, journal.end());
    EXPECT_EQ(entry->event.description, "Заменён предохранитель");
    EXPECT_EQ(statusChangeOf(entry->event),
              std::make_pair(std::string("unknown"), std::string("serviceable")));

    const AttachmentQueries attachments(second.db);
    std::vector<Attachment> photos = attachments.ofEvent(entryId);
    ASSERT_EQ(photos.size(), 1u);
    // The binding brings the description of the photo but not its content, which comes with the
    // separate download.
    EXPECT_FALSE(photos[0].isAvailable());
    EXPECT_EQ(photos[0].blob.originalFilename, "щиток.jpg");
    // Forgets the requests made by the binding, so that the ranges collected below belong to this
    // download alone.
    server.clearRequests();
    download(second, photos[0].blob.id);
    std::vector<std::string> ranges;
    for (const test::RecordedRequest& request : server.requests()) {
        for (const auto& [name, value] : request.headers) {
            if (name == "Range") ranges.push_back(value);
        }
    }
    // Range ends are inclusive. The photo has 2 * 1048576 + 300000 = 2397152 bytes, so there are
    // two full ranges of 1048576 bytes, and the last one ends at 2397151.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                "bytes=2097152-2397151"}));
    // The earlier result is a copy from before the download, so the query has to run again to see
    // the new state.
    photos = attachments.ofEvent(entryId);
    ASSERT_EQ(photos.size(), 1u);
    ASSERT_TRUE(photos[0].isAvailable());
    const fs::path content = second.files.fileOf(photos[0].blob);
    // The hash is checked against the one received with the description, and the bytes against the
    // original on the first client.
    EXPECT_EQ(sha256OfFile(content), photos[0].blob.sha256);
    EXPECT_EQ(test::readFileBytes(content), photo);

    // An edit of the card on the second client reaches the first.
    clock.advance(1min);
    DeviceEdit noted = editOf(deviceOn(second, made.id));
    noted.notes = "Щуп заменить";
    Operations(second.db, clock.clock()).updateDevice(made.id, noted);
    const SyncReport edited = cycle(second);
    EXPECT_EQ(edited.error, std::nullopt);
    EXPECT_EQ(edited.pushed, 1);
    const SyncReport pulled = cycle(first);
    EXPECT_EQ(pulled.error, std::nullopt);
    // At least one, because a pull may bring more rows than the device that was edited.
    EXPECT_GE(pulled.received, 1);
    EXPECT_EQ(deviceOn(first, made.id).notes, "Щуп заменить");

    // Both rename the device while apart: the first to reach the server wins, the later push is a conflict.
    clock.advance(1min);
    // Both edits start from the same synchronised state and neither client runs a cycle between
    // them. That makes the two names compete, with "Осциллограф ОС-17" as their common base.
    DeviceEdit workshop = editOf(deviceOn(first, made.id));
    workshop.displayName = "Осциллограф цеховой";
    Operations(first.db, clock.clock()).updateDevice(made.id, workshop);
    DeviceEdit laboratory = editOf(deviceOn(second, made.id));
    laboratory.displayName = "Осциллограф лабораторный";
    Operations(second.db, clock.clock()).updateDevice(made.id, laboratory);

    EXPECT_EQ(cycle(first).pushed, 1);
    const SyncReport late = cycle(second);
    EXPECT_EQ(late.error, std::nullopt);
    // The only operation of this cycle was refused, so nothing counts as pushed, yet the cycle
    // itself ends without an error.
    EXPECT_EQ(late.pushed, 0);
    EXPECT_EQ(late.conflicts, 1);

    const std::vector<ConflictCase> cases = ConflictResolver(second.db, clock.clock()).open();
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0].row.kind, "update_device");
    EXPECT_EQ(cases[0].row.status, "conflict");
    EXPECT_EQ(cases[0].response.at("code"), "fields_changed");
    EXPECT_EQ(cases[0].support, ConflictSupport::cardFields);
    // Only the name differs, so it is the only field offered for a decision; the unchanged ones in
    // the edit are not listed.
    ASSERT_EQ(cases[0].fields.size(), 1u);
    EXPECT_EQ(cases[0].fields[0].field, "display_name");
    EXPECT_EQ(cases[0].fields[0].server.at("display_name"), "Осциллограф цеховой");
    EXPECT_EQ(cases[0].fields[0].mine.at("display_name"), "Осциллограф лабораторный");
    // The base is the name both clients had before they parted, and not the current value of
    // either side.
    EXPECT_EQ(cases[0].fields[0].base.at("display_name"), "Осциллограф ОС-17");
    // Until the conflict is decided each side keeps its own name; the server keeps the first one's.
    EXPECT_EQ(deviceOn(second, made.id).displayName, "Осциллограф лабораторный");
    EXPECT_EQ(server.row("devices", made.id)->value("display_name", ""), "Осциллограф цеховой");

    // The second keeps its name: it is sent again over the server's version and all three agree.
    clock.advance(1min);
    // The decision is made locally and reaches the server with the next cycle. The case list read
    // above stays usable, since it is a copy.
    ConflictResolver(second.db, clock.clock()).keepMine(cases[0].row.id);
    const SyncReport insisted = cycle(second);
    EXPECT_EQ(insisted.error, std::nullopt);
    EXPECT_EQ(insisted.pushed, 1);
    EXPECT_EQ(insisted.conflicts, 0);
    // The first client had won earlier, so it has to pull to see its name replaced.
    EXPECT_EQ(cycle(first).error, std::nullopt);
    for (Client* client : {&first, &second}) {
        EXPECT_EQ(deviceOn(*client, made.id).displayName, "Осциллограф лабораторный");
        // No operation is left unconfirmed and no change held on either side, so the resolved
        // conflict leaves no work behind.
        EXPECT_EQ(client->db.syncOutbox().countWhere("status != 'confirmed'", {}), 0);
        EXPECT_EQ(client->db.heldChanges().countWhere({}, {}), 0);
    }
    EXPECT_EQ(server.row("devices", made.id)->value("display_name", ""), "Осциллограф лабораторный");

    // Neither client lost its copy of the photo or of the entry to the other's changes coming back.
    for (Client* client : {&first, &second}) {
        // Later pulls bring changes to the device that the photo belongs to. They must leave the
        // local content available on the client that made it as well as on the one that downloaded
        // it.
        const std::vector<Attachment> kept = AttachmentQueries(client->db).ofEvent(entryId);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].isAvailable());
        EXPECT_EQ(test::readFileBytes(client->files.fileOf(kept[0].blob)), photo);
        EXPECT_EQ(Operations(client->db, clock.clock()).findEvent(entryId)->description,
                  "Заменён предохранитель");
    }
}

TEST_F(TwoClientsTest, AnEntrysStatusSetApartFromACardEditIsAConflictAndTheEntryStillReachesTheOther) {
    Client& first = *one;
    Client& second = *two;
    signIn(first, "ivanov", "пароль");
    const Device made = Operations(first.db, clock.clock())
                            .createDevice("Насос", "Н-3", std::nullopt, std::nullopt, ManufacturedDate());
    cycle(first);
    signIn(second, "petrova", "секрет");

    // Apart: the first marks the device limited on its card, the second writes a fault entry with "faulty".
    clock.advance(1min);
    DeviceEdit limited = editOf(deviceOn(first, made.id));
    limited.technicalStatus = "limited";
    Operations(first.db, clock.clock()).updateDevice(made.id, limited);
    const std::string entryId = newUuid();
    // The entry is saved without a photo, but it sets a status. That makes it compete with the
    // card edit, although the two are different kinds of operation.
    EntrySaver(second.db, second.files, clock.clock())
        .save(made.id, entryId, QuickEntryKind::fault, "faulty", {}, "Не запускается");
    // The order of the two cycles decides who wins: the card edit is on the server before the
    // entry arrives.
    EXPECT_EQ(cycle(first).pushed, 1);
    const SyncReport late = cycle(second);
    EXPECT_EQ(late.error, std::nullopt);
    EXPECT_EQ(late.conflicts, 1);

    ConflictResolver resolver(second.db, clock.clock());
    const std::vector<ConflictCase> cases = resolver.open();
    ASSERT_EQ(cases.size(), 1u);
    // The refused operation is the entry itself, so the case offers a decision about the entry's
    // status and not about card fields.
    EXPECT_EQ(cases[0].row.kind, "device_event");
    EXPECT_EQ(cases[0].response.at("code"), "fields_changed");
    ASSERT_EQ(cases[0].support, ConflictSupport::entryStatus);
    ASSERT_EQ(cases[0].fields.size(), 1u);
    // The three values are the card's status already on the server, the entry's own, and the one
    // both clients started from.
    EXPECT_EQ(cases[0].fields[0].server.at("technical_status"), "limited");
    EXPECT_EQ(cases[0].fields[0].mine.at("technical_status"), "faulty");
    EXPECT_EQ(cases[0].fields[0].base.at("technical_status"), "unknown");

    // The second takes the server's status: its entry goes out as a plain entry and reaches the first.
    clock.advance(1min);
    // Accepting the server's status gives up only the status change. The entry stays queued, and
    // the next cycle pushes it as one operation.
    resolver.acceptServer(cases[0].row.id);
    const SyncReport resent = cycle(second);
    EXPECT_EQ(resent.error, std::nullopt);
    EXPECT_EQ(resent.pushed, 1);
    EXPECT_EQ(cycle(first).error, std::nullopt);
    for (Client* client : {&first, &second}) {
        const Device device = deviceOn(*client, made.id);
        // The card edit's status holds on both sides, so the "faulty" that the second client had
        // set locally was taken back.
        EXPECT_EQ(device.technicalStatus, "limited");
        const std::vector<HistoryEntry> journal =
            HistoryQueries(client->db).deviceHistory(device, {Relation::own});
        const auto entry = std::find_if(journal.begin(), journal.end(),
                                        [&](const HistoryEntry& e) { return e.event.id == entryId; });
        ASSERT_NE(entry, journal.end());
        EXPECT_EQ(entry->event.description, "Не запускается");
        // The entry keeps its text but no longer claims a status change. This is checked on its
        // author too, so the local copy was changed along with the sent one.
        EXPECT_EQ(statusChangeOf(entry->event), std::nullopt);
        EXPECT_EQ(client->db.syncOutbox().countWhere("status != 'confirmed'", {}), 0);
        EXPECT_EQ(client->db.heldChanges().countWhere({}, {}), 0);
    }
}

TEST_F(TwoClientsTest, AnAssemblyAndAProjectBuiltOnOneClientAppearAndEndOnTheOther) {
    Client& first = *one;
    Client& second = *two;
    signIn(first, "ivanov", "пароль");
    // Kept for the whole test, because the same client later ends what it builds here.
    Operations ops(first.db, clock.clock());
    const Device rack = ops.createDevice("Стойка", "С-1", std::nullopt, std::nullopt, ManufacturedDate());
    const Device unit =
        ops.createDevice("Блок питания", "БП-2", std::nullopt, std::nullopt, ManufacturedDate());
    ops.install(unit.id, rack.id, "слот 1");
    const Project project = ops.createProject(NewProject{.name = "Модернизация", .code = "М-24"});
    const ProjectDeviceLink link = ops.assignToProject(rack.id, project.id);
    const SyncReport sent = cycle(first);
    EXPECT_EQ(sent.error, std::nullopt);
    // Two devices, one install, one project and one assignment make five operations.
    EXPECT_EQ(sent.pushed, 5);

    // Nothing is held, so the rows of the snapshot went in although the membership and the
    // assignment refer to other rows.
    EXPECT_EQ(signIn(second, "petrova", "секрет").held, 0);
    const std::vector<CompositionEntry> inside = AssemblyQueries(second.db).compositionNow(rack.id);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].device.id, unit.id);
    EXPECT_EQ(inside[0].membership.slotLabel, "слот 1");
    // The object is used again after the next cycle; its calls read the database anew and see the
    // ended link.
    ProjectQueries projects(second.db);
    ASSERT_TRUE(projects.byId(project.id));
    EXPECT_EQ(projects.byId(project.id)->code, "М-24");
    ASSERT_EQ(projects.activeLinks(project.id).size(), 1u);
    EXPECT_EQ(projects.activeLinks(project.id)[0].deviceId, rack.id);

    // The first takes the unit out and ends the assignment; the second follows.
    clock.advance(1min);
    // The unit and the assignment are ended separately: remove takes the device's id, while
    // unassignFromProject takes the id of the link. Together they give the two operations pushed
    // below.
    ops.remove(unit.id);
    ops.unassignFromProject(link.id);
    EXPECT_EQ(cycle(first).pushed, 2);
    const SyncReport followed = cycle(second);
    EXPECT_EQ(followed.error, std::nullopt);
    EXPECT_EQ(followed.held, 0);
    // The ended membership and link no longer count as current on the second client, though the
    // history below still shows the install.
    EXPECT_TRUE(AssemblyQueries(second.db).compositionNow(rack.id).empty());
    EXPECT_TRUE(projects.activeLinks(project.id).empty());
    std::vector<std::string> types;
    for (const HistoryEntry& entry :
         HistoryQueries(second.db).deviceHistory(deviceOn(second, unit.id), {Relation::own}))
        types.push_back(entry.event.eventType);
    // The journal comes newest first, and the clock was moved on by a minute before the removal,
    // so the order is definite. Creating the device adds no entry of its own to this list.
    EXPECT_EQ(types, (std::vector<std::string>{"remove", "install"}));
}

}  // namespace
}  // namespace norvane
