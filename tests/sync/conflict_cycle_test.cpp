/*
 * Takes one disputed edit through its whole cycle, with a real engine and resolver talking to a
 * fake server. The local edit is based on device version 4 while the server holds version 7, so
 * the first sync ends in a conflict. Keeping the local value rewrites that same outbox row, and
 * the second sync pushes it and sees it confirmed. The steps share one database and one clock and
 * must run in this order, since each reads the row state the previous one left.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "data/file_store.h"
#include "domain/operations.h"
#include "platform/protected_store.h"
#include "support/database_fixture.h"
#include "support/fake_sync_server.h"
#include "support/fixed_clock.h"
#include "sync/conflict_resolver.h"
#include "sync/file_transfer.h"
#include "sync/sync_engine.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;

TEST(ConflictCycle, AnEditKeptAgainstTheServerIsSentAgainOnTheServersVersionAndConfirmed) {
    test::FakeSyncServer server;
    test::DatabaseFixture data;
    test::FixedClock clock;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    SecureTokenStore store{"norvane.tokens.conflicts", keyring};
    ApiClientOptions options;
    options.headTimeout = 5s;
    options.bodyTimeout = 5s;
    ApiClient api(server.url(), "client-1", "linux/0.1.0+0/stage", store, std::move(options));
    FileStore fileStore(data.db(), data.dir() / "files", clock.clock());
    FileTransfer files(data.db(), api, fileStore, clock.clock());
    SyncEngine engine(api, data.dir() / "backups", data.db(), files, clock.clock());
    Operations ops(data.db(), clock.clock());
    ConflictResolver resolver(data.db(), clock.clock());

    server.addUser("ivanov", "пароль", "Иванов И. И.");
    api.login("ivanov", "пароль");
    const Device device =
        ops.createDevice("Блок питания", "БП-1", std::nullopt, std::nullopt, ManufacturedDate());
    // The queued creation is marked confirmed without being sent, so the edit below is the one
    // operation the first sync can push.
    data.db().execute("UPDATE sync_outbox SET status = 'confirmed'");
    data.db().execute("UPDATE devices SET server_version = 4 WHERE id = ?", params(device.id));
    // Another client has meanwhile set the status on the server.
    server.putRow("devices", FakeJson{{"id", device.id},
                                      {"display_name", "Блок питания"},
                                      {"technical_status", "limited"},
                                      {"version", 7}});
    // Starting from the head cursor means the row put above counts as already seen, so version 7
    // reaches the client through the conflict answer.
    SyncSettings(data.db()).setCursor(server.headCursor());

    clock.advance(1min);
    DeviceEdit edit{.displayName = device.displayName, .technicalStatus = "faulty"};
    ops.updateDevice(device.id, edit);
    const SyncReport first = engine.syncOnce();
    EXPECT_EQ(first.conflicts, 1);

    const std::vector<ConflictCase> cases = resolver.open();
    ASSERT_EQ(cases.size(), 1u);
    ASSERT_EQ(cases[0].support, ConflictSupport::cardFields);
    ASSERT_EQ(cases[0].fields.size(), 1u);
    EXPECT_EQ(cases[0].fields[0].field, "technical_status");
    EXPECT_EQ(dumpJson(cases[0].fields[0].server), R"({"technical_status":"limited"})");
    // Saved before the decision, because keepMine gives the row a new operation id while its row
    // id stays the same.
    const std::string conflictingId = cases[0].row.operationId;

    clock.advance(1min);
    resolver.keepMine(cases[0].row.id);
    const std::string resentId =
        *data.db()
             .selectFirst("SELECT operation_id FROM sync_outbox WHERE id = ?", params(cases[0].row.id))
             ->text("operation_id");
    EXPECT_NE(resentId, conflictingId);

    // Drops the first push from the log, so the search below finds the resent operation.
    server.clearRequests();
    const SyncReport second = engine.syncOnce();
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_EQ(second.pushed, 1);
    EXPECT_EQ(second.conflicts, 0);

    FakeJson sent;
    for (const auto& request : server.requests()) {
        if (request.path == "/api/v1/sync/push") sent = FakeJson::parse(request.body)["operations"];
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["operation_id"], resentId);
    EXPECT_EQ(sent[0]["payload"]["base_version"], 7);
    // The old value is now the server's "limited", not what the device held before the edit, and
    // the base version has moved from 4 to 7 with it.
    EXPECT_EQ(sent[0]["payload"]["changes"]["technical_status"].dump(),
              R"({"old":"limited","new":"faulty"})");
    EXPECT_EQ(data.db()
                  .selectFirst("SELECT status FROM sync_outbox WHERE operation_id = ?", params(resentId))
                  ->text("status"),
              "confirmed");
    EXPECT_EQ(server.row("devices", device.id)->value("technical_status", ""), "faulty");
    EXPECT_TRUE(resolver.open().empty());
}

}  // namespace
}  // namespace norvane
