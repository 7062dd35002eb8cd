/*
 * Runs one SyncEngine against a fake server and a database file to check how queued operations are
 * pushed. A test queues operations into sync_outbox, scripts the server's answers or faults, calls
 * syncOnce, and then compares three views of the outcome: the requests the server received, the
 * outbox rows and the returned report. The fixture owns the server, database, clock and token
 * store, and rebuilds the client and engine when a test imitates a restart. Tests that loop over
 * cases reuse one database, so they empty the queue before a case. Code that must act in the
 * middle of a push runs in the server's onPush callback, while the engine waits for the answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "data/outbox.h"
#include "data/write_context.h"
#include "platform/protected_store.h"
#include "support/database_fixture.h"
#include "support/fake_sync_server.h"
#include "support/fixed_clock.h"
#include "support/latin_letters.h"
#include "support/raw_sqlite.h"
#include "support/warning_log.h"
#include "sync/file_transfer.h"
#include "sync/sync_engine.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;
using test::FakeSyncServer;
using test::Fault;

// pushedBatches picks requests by this exact path, and the push faults are aimed with it, so both
// must name the same endpoint.
const std::string pushPath = "/api/v1/sync/push";

// A copy of one outbox row at the moment of reading; it does not follow later changes, so tests
// call stored() again after each cycle. An empty optional stands for SQL NULL.
struct StoredRow {
    std::string status;
    std::int64_t attempts = 0;
    std::optional<std::string> lastError;
    std::optional<std::string> response;
};

// One engine over a bound database, signed in to the fake server.
class PushTest : public ::testing::Test {
  protected:
    // The user has to exist before the login, and makeEngine comes last because it dereferences
    // api.
    void SetUp() override {
        server.addUser("ivanov", "пароль", "Иванов И. И.");
        api = makeApi();
        api->login("ivanov", "пароль");
        SyncSettings(data.db()).setCursor(0);
        makeEngine();
    }

    // Clients made here share one token store, so a client created later in a test carries on with
    // the tokens of the earlier login.
    std::unique_ptr<ApiClient> makeApi(HttpTransportOptions transport = {}) {
        ApiClientOptions options;
        // Five seconds leaves room for the 1500 ms answer delay used by the interrupted-send test,
        // so that test ends by its own exception and not by a timeout.
        options.headTimeout = 5s;
        options.bodyTimeout = 5s;
        options.transport = std::move(transport);
        return std::make_unique<ApiClient>(server.url(), "client-1", "linux/0.1.0+0/stage", store,
                                           std::move(options));
    }
    // The engine is built from the file transfer, and that from the file store, so they are torn
    // down in that order before being rebuilt. Call this again after replacing api, because both
    // the transfer and the engine are given the client that exists at this moment.
    void makeEngine() {
        engine.reset();
        files.reset();
        fileStore.reset();
        fileStore = std::make_unique<FileStore>(data.db(), data.dir() / "files", clock.clock());
        files = std::make_unique<FileTransfer>(data.db(), *api, *fileStore, clock.clock());
        engine = std::make_unique<SyncEngine>(*api, data.dir() / "backups", data.db(), *files, clock.clock());
    }

    // Queues one operation as the domain does; returns its operation id.
    std::string queue(OutboxKind kind, const Json& payload) {
        // The clock moves before the write, so operations queued one after another carry different
        // times, one second apart.
        clock.advance(1s);
        return journaledWrite(data.db(), clock.now(), [&](WriteContext& context) {
            // One write enqueues one operation, so the id taken from the context is the key under
            // which stored() later finds the row.
            enqueueOperation(context, {.kind = kind, .payload = payload});
            return context.operationId();
        });
    }
    // An operation on one device that the fake confirms without touching its tables.
    std::string note(const std::string& deviceId) {
        // The device id decides which record the operation belongs to: two notes on one device
        // must keep their order, while a note on a new UUID depends on nothing else in the queue.
        return queue(OutboxKind::deviceEvent, Json{{"device_id", deviceId}, {"title", "Осмотр"}});
    }

    // Reads through the application's own connection. A missing row throws with the operation id,
    // so a lost operation fails the test with a clear text instead of dereferencing an empty
    // optional.
    StoredRow stored(const std::string& operationId) {
        const auto row = data.db().selectFirst(
            "SELECT status, attempts, last_error, response FROM sync_outbox WHERE operation_id = ?",
            params(operationId));
        if (!row) throw std::runtime_error("no outbox row for " + operationId);
        return {*row->text("status"), *row->integer("attempts"), row->text("last_error"),
                row->text("response")};
    }

    // The operation ids of every push request so far, one list per request.
    std::vector<std::vector<std::string>> pushedBatches() {
        // Request order and the order inside each request are both kept. A push without operations
        // would still add an empty list, so comparing the whole result also catches a request that
        // should not have been made.
        std::vector<std::vector<std::string>> batches;
        for (const auto& request : server.requests()) {
            if (request.path != pushPath) continue;
            std::vector<std::string> ids;
            const FakeJson body = FakeJson::parse(request.body);
            for (const auto& item : body["operations"]) ids.push_back(item["operation_id"]);
            batches.push_back(ids);
        }
        return batches;
    }

    // server_version is left out of the insert and stays NULL, which lets a test tell whether a
    // push result has written it.
    void addDevice(const std::string& id) {
        data.db().execute("INSERT INTO devices (id, display_name, display_name_normalized) VALUES (?, ?, ?)",
                          params(id, "Насос", "насос"));
    }
    // The device row must exist, since the query result is dereferenced unchecked; an empty return
    // value means that the column is NULL.
    std::optional<std::int64_t> serverVersion(const std::string& deviceId) {
        return data.db()
            .selectFirst("SELECT server_version FROM devices WHERE id = ?", params(deviceId))
            ->integer("server_version");
    }

    // Carries what addBlob computed, so a test can form the expected storage key from the hash or
    // overwrite the file with bytes of the same length.
    struct Blob {
        std::string id;
        std::string sha256;
        std::int64_t size = 0;
    };
    // A file record whose content is in the store; uploaded when `uploaded` says so.
    Blob addBlob(const std::string& content, bool uploaded, std::string id = newUuid()) {
        // The final file name is the content's hash, so the bytes are first written under a
        // temporary name, hashed there and then renamed. Two records with equal content therefore
        // share one file.
        const auto folder = data.dir() / "files" / "blobs";
        std::filesystem::create_directories(folder);
        const auto staged = folder / "incoming";
        test::writeFileBytes(staged, content);
        const std::string sha = sha256OfFile(staged);
        std::filesystem::rename(staged, folder / sha);
        // The times 100, 200 and 300 are fixed and far from the test clock, so a check can tell a
        // value that was carried over from one the push wrote. For instance, an adopted record
        // keeps verified_at 200 but gets a new uploaded_at in place of 300.
        data.db().execute(
            "INSERT INTO file_blobs (id, sha256, size_bytes, storage_key, original_filename, created_at, "
            "verified_at, availability_status, uploaded_at) VALUES (?, ?, ?, ?, 'акт.pdf', 100, 200, "
            "'available', ?)",
            params(id, sha, static_cast<std::int64_t>(content.size()), "blobs/" + sha,
                   uploaded ? std::optional<std::int64_t>(300) : std::nullopt));
        return {id, sha, static_cast<std::int64_t>(content.size())};
    }
    // Writes the local link row without queueing anything; attach() queues the operation that
    // tells the server about it.
    std::string addLink(const std::string& blobId, const std::string& deviceId) {
        const std::string id = newUuid();
        data.db().execute(
            "INSERT INTO attachment_links (id, blob_id, device_id, created_at) VALUES (?, ?, ?, 100)",
            params(id, blobId, deviceId));
        return id;
    }
    // Does not create the file record or the link. A test that leaves those rows out gets an
    // operation whose file is unknown on this device.
    std::string attach(const std::string& blobId, const std::string& linkId, const std::string& deviceId) {
        return queue(OutboxKind::attachment,
                     Json{{"blob_id", blobId}, {"link_id", linkId}, {"device_id", deviceId}});
    }
    // The file record's columns as text, or nothing.
    std::optional<std::vector<std::string>> blobRow(const std::string& id) {
        // A second connection to the same file sees committed data only, so this also proves that
        // the engine finished its transaction. Columns are addressed by position: 1 is the storage
        // key, 2 the availability, 4 the upload time, and SQL NULL arrives as the text NULL.
        test::RawSqlite raw(data.file());
        const auto rows = raw.rows(
            "SELECT sha256, storage_key, availability_status, verified_at, uploaded_at FROM file_blobs WHERE "
            "id = '" +
            id + "'");
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }
    // Links made by addLink share created_at 100, so several of them come out ordered by random
    // id; compare this list only where one link is left or where the order does not matter.
    std::vector<std::string> linkBlobs() {
        test::RawSqlite raw(data.file());
        std::vector<std::string> blobs;
        for (const auto& row : raw.rows("SELECT blob_id FROM attachment_links ORDER BY created_at, id"))
            blobs.push_back(row.front());
        return blobs;
    }

    // Members are destroyed in reverse order, so the engine, transfer, file store and client go
    // before the server, database and clock they were built on. Keep new members in that order of
    // dependence.
    FakeSyncServer server;
    test::DatabaseFixture data;
    test::FixedClock clock;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    // Initialised from keyring, which therefore has to be declared above it.
    SecureTokenStore store{"norvane.tokens.push", keyring};
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<FileStore> fileStore;
    std::unique_ptr<FileTransfer> files;
    std::unique_ptr<SyncEngine> engine;
};

// Even a cycle that has nothing to do or stops before sending leaves its text and time in the
// settings, and that text equals the report's summary.
TEST_F(PushTest, CycleOutcomesAreStoredAsTheLastResult) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string summary;
    };
    // A failure summary is a general heading followed by the particular reason. With no tokens
    // both parts happen to read the same, hence the doubled sentence in the second case.
    const std::vector<Case> cases = {
        {"nothing to do", [] {}, "Всё актуально"},
        {"no stored tokens", [this] { store.clear(); }, "Нужно войти заново: Нужно войти заново"},
        {"bound to another server",
         [this] { SyncSettings(data.db()).setBoundServer("https://другой.example"); },
         "База этого устройства привязана к серверу https://другой.example и не может синхронизироваться с " +
             server.url() +
             ": очередь и данные принадлежат первому серверу. Для другого сервера нужна отдельная "
             "установка."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the binding and signing in again undo what the previous case arranged;
        // otherwise the cleared tokens of the second case would also decide the third.
        SyncSettings(data.db()).set("sync.bound_server", std::nullopt);
        api->login("ivanov", "пароль");
        c.arrange();
        const SyncReport report = engine->syncOnce();
        EXPECT_EQ(report.summary(), c.summary);
        EXPECT_EQ(SyncSettings(data.db()).lastResult(), c.summary);
        EXPECT_EQ(SyncSettings(data.db()).lastSyncAt(), clock.now());
    }
    // No case queues an operation, so a push request here would mean that the engine sends empty
    // batches.
    EXPECT_TRUE(pushedBatches().empty());
}

TEST_F(PushTest, ABoundDatabaseRemembersItsServerAndASecondCycleMeanwhileIsRefused) {
    note(newUuid());
    std::optional<SyncReport> inner;
    // The callback runs while the outer cycle is waiting for its push to be answered, so the inner
    // call is certain to overlap with it and no timing is involved.
    server.onPush([&](const FakeJson&) { inner = engine->syncOnce(); });
    // An older result is planted first, so the check at the end passes only if the outer cycle
    // replaced it and the refused inner one did not have the last word.
    SyncSettings(data.db()).setLastSync(clock.now() - 1h, "раньше");

    const SyncReport report = engine->syncOnce();

    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->error, "Синхронизация уже идёт");
    EXPECT_EQ(report.summary(), "отправлено: 1");
    EXPECT_EQ(SyncSettings(data.db()).boundServer(), server.url());
    EXPECT_EQ(SyncSettings(data.db()).lastResult(), "отправлено: 1");
}

// With a limit of 100 per request, 250 operations make requests of 100, 100 and 50, and all of
// them go out in a single cycle.
TEST_F(PushTest, ManyOperationsGoInBatchesOfAHundredEachCountedOnce) {
    std::vector<std::string> operations;
    for (int i = 0; i < 250; ++i) operations.push_back(note(newUuid()));

    const SyncReport report = engine->syncOnce();

    const auto batches = pushedBatches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 100u);
    EXPECT_EQ(batches[1].size(), 100u);
    EXPECT_EQ(batches[2].size(), 50u);
    // Joining the batches and comparing with the queue order shows at once that nothing was
    // skipped, repeated or reordered across batch borders.
    std::vector<std::string> sent;
    for (const auto& batch : batches) sent.insert(sent.end(), batch.begin(), batch.end());
    EXPECT_EQ(sent, operations);
    for (const auto& operation : operations) {
        EXPECT_EQ(stored(operation).status, "confirmed");
        EXPECT_EQ(stored(operation).attempts, 1);
    }
    EXPECT_EQ(report.summary(), "отправлено: 250");
}

// Operations on one record never overtake each other; what waits is counted.
TEST_F(PushTest, OperationsOnARecordWaitBehindOnesThatStayUnsent) {
    // A shorthand for queueing: operations with the same record letter share a device, and copies
    // greater than one serves to fill up a batch.
    struct Op {
        std::string name;
        char record;  // '-' for an operation on a record of its own
        int copies = 1;
    };
    // Describes a run of one or more cycles. The cycles and summaries lists run in parallel, one
    // entry per cycle, and an empty cycles entry means that no push request may be made.
    struct Case {
        const char* name;
        std::vector<Op> first;
        std::map<std::string, std::string> answers;  // status of the first answer
        std::vector<Op> later;                       // queued after the first cycle
        // Per cycle, the named operations of each push request.
        std::vector<std::vector<std::string>> cycles;
        std::vector<std::string> summaries;
    };
    // Batch borders matter in the retryable case: A1 and 99 fillers make the first batch of 100.
    // The server defers A1, so A2 is left out of the second batch and only B1 goes. That gives 99
    // + 1 = 100 sent and 2 for later (A1 and A2), and the next cycle sends A1 and A2 together. A
    // conflict or rejection, in contrast, keeps blocking its record and is counted again in each
    // following cycle.
    const std::vector<Case> cases = {
        {"same record in one batch, in order",
         {{"A1", 'A'}, {"A2", 'A'}, {"B1", 'B'}},
         {},
         {},
         {{"A1 A2 B1"}, {}},
         {"отправлено: 3", "Всё актуально"}},
        {"a conflict holds back its record cycle after cycle",
         {{"A1", 'A'}},
         {{"A1", "conflict"}},
         {{"A2", 'A'}, {"B1", 'B'}},
         {{"A1"}, {"B1"}, {}},
         {"конфликтов: 1", "отправлено: 1; конфликтов: 1; повторим позже: 1",
          "конфликтов: 1; повторим позже: 1"}},
        {"a rejection holds back its record",
         {{"A1", 'A'}},
         {{"A1", "failed_permanent"}},
         {{"A2", 'A'}, {"B1", 'B'}},
         {{"A1"}, {"B1"}},
         {"отклонено сервером: 1", "отправлено: 1; отклонено сервером: 1; повторим позже: 1"}},
        {"a retryable answer holds back the rest of its record in that cycle only",
         {{"A1", 'A'}, {"F", '-', 99}, {"A2", 'A'}, {"B1", 'B'}},
         {{"A1", "failed_retryable"}},
         {},
         {{"A1", "B1"}, {"A1 A2"}},
         {"отправлено: 100; повторим позже: 2", "отправлено: 2"}},
        {"an operation after a full batch follows a confirmed one",
         {{"F", '-', 99}, {"A1", 'A'}, {"A2", 'A'}},
         {},
         {},
         {{"A1", "A2"}},
         {"отправлено: 101"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Conflicts and rejections left by the previous case would be counted again in this one's
        // summaries.
        data.db().execute("DELETE FROM sync_outbox");
        server.clearRequests();
        std::map<char, std::string> records;
        std::map<std::string, std::string> names;  // operation id -> name
        const auto queueAll = [&](const std::vector<Op>& ops) {
            for (const Op& op : ops) {
                for (int i = 0; i < op.copies; ++i) {
                    // A filler gets a device of its own, so it takes up room in a batch without
                    // holding back or waiting for another operation.
                    const std::string device = op.record == '-' ? newUuid() : records[op.record];
                    const std::string operation = note(device);
                    // Fillers stay out of the map and so do not appear in the compared text.
                    if (op.record != '-') names[operation] = op.name;
                    if (const auto answer = c.answers.find(op.name); answer != c.answers.end()) {
                        // The answer is keyed by operation id, which is known only after queueing,
                        // so it has to be scripted here, before the cycle runs.
                        server.scriptResults(operation, {FakeJson{{"operation_id", operation},
                                                                  {"status", answer->second},
                                                                  {"message", "ответ сервера"}}});
                    }
                }
            }
        };
        // Both records must have ids before queueAll runs, because it looks them up by letter;
        // fresh ids also separate the cases from each other.
        for (const char record : {'A', 'B'}) records[record] = newUuid();
        queueAll(c.first);
        for (std::size_t cycle = 0; cycle < c.cycles.size(); ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
            // The index starts at zero, so this is just before the second cycle, when the answers
            // to the first operations are already recorded.
            if (cycle == 1) queueAll(c.later);
            server.clearRequests();
            const SyncReport report = engine->syncOnce();
            std::vector<std::string> batches;
            for (const auto& batch : pushedBatches()) {
                std::string text;
                for (const auto& id : batch) {
                    // A request that held fillers alone would leave an empty text, which is still
                    // added below so that the number of requests is compared too.
                    if (names.count(id) > 0) text += (text.empty() ? "" : " ") + names[id];
                }
                batches.push_back(text);
            }
            EXPECT_EQ(batches, c.cycles[cycle]);
            EXPECT_EQ(report.summary(), c.summaries[cycle]);
        }
    }
}

// Puts every kind of answer into one batch and checks that each settles its own row without
// disturbing its neighbours.
TEST_F(PushTest, EachResultSetsItsRowAndTheReport) {
    const std::string device = newUuid();
    addDevice(device);
    const std::string installedParent = newUuid();
    addDevice(installedParent);
    // Both confirmed operations below get this same result, but only the update writes it to its
    // device. The install names its device as parent_device_id, and that row's version must stay
    // NULL.
    const Json versionSeven = Json{{"device_version", 7}};

    const std::string confirmed = queue(OutboxKind::updateDevice, Json{{"device_id", device}});
    const std::string install = queue(OutboxKind::install, Json{{"parent_device_id", installedParent}});
    // Each of these notes has a device of its own, so a conflict or rejection cannot hold back
    // another operation of the test.
    const std::string conflict = note(newUuid());
    const std::string rejected = note(newUuid());
    const std::string unknown = note(newUuid());
    const std::string missing = note(newUuid());
    const std::string duplicated = note(newUuid());
    // Omitted arguments become explicit JSON nulls in the answer, so the confirmed results also
    // check that null fields are accepted.
    const auto result = [](const std::string& id, const char* status, Json message = nullptr,
                           Json outcome = nullptr) {
        return FakeJson{{"operation_id", id}, {"status", status}, {"message", message}, {"result", outcome}};
    };
    server.scriptResults(confirmed, {result(confirmed, "confirmed", nullptr, versionSeven)});
    server.scriptResults(install, {result(install, "confirmed", nullptr, versionSeven)});
    server.scriptResults(conflict, {result(conflict, "conflict", "Запись изменена на сервере")});
    server.scriptResults(rejected, {result(rejected, "failed_permanent", "Нельзя")});
    // A status word the client does not know is treated as retryable, and the server's message is
    // kept as the row's error.
    server.scriptResults(unknown, {result(unknown, "later", "Сервер занят")});
    // An empty list makes the server answer the batch without mentioning this operation; the
    // client then supplies its own error text and stores no response.
    server.scriptResults(missing, {});
    // When one operation has two results in an answer, the last decides: this one ends confirmed
    // and adds nothing to the conflict count.
    server.scriptResults(
        duplicated, {result(duplicated, "conflict", "сначала"), result(duplicated, "confirmed", "потом")});

    const SyncReport report = engine->syncOnce();

    struct Expected {
        std::string operation;
        const char* status;
        std::optional<std::string> lastError;
    };
    for (const Expected& e : std::vector<Expected>{
             {confirmed, "confirmed", std::nullopt},
             {install, "confirmed", std::nullopt},
             {conflict, "conflict", "Запись изменена на сервере"},
             {rejected, "failed_permanent", "Нельзя"},
             {unknown, "failed_retryable", "Сервер занят"},
             {missing, "failed_retryable", "Сервер не ответил по этой операции"},
             {duplicated, "confirmed", std::nullopt},
         }) {
        SCOPED_TRACE(e.status + std::string(" ") + e.operation);
        EXPECT_EQ(stored(e.operation).status, e.status);
        EXPECT_EQ(stored(e.operation).lastError, e.lastError);
    }
    EXPECT_EQ(FakeJson::parse(*stored(conflict).response),
              result(conflict, "conflict", "Запись изменена на сервере"));
    EXPECT_FALSE(stored(missing).response);
    EXPECT_EQ(serverVersion(device), 7);
    EXPECT_EQ(serverVersion(installedParent), std::nullopt);
    // The three are the update, the install and the operation answered twice; the two for later
    // are the unknown status and the missing answer.
    EXPECT_EQ(report.pushed, 3);
    EXPECT_EQ(report.conflicts, 1);
    EXPECT_EQ(report.rejected, 1);
    EXPECT_EQ(report.retryLater, 2);
}

// Results of a batch are recorded in one transaction, so one unreadable result also undoes the
// valid ones beside it.
TEST_F(PushTest, AMalformedResultRollsBackTheWholeRecording) {
    const std::string device = newUuid();
    addDevice(device);
    const std::string good = queue(OutboxKind::createDevice, Json{{"device_id", device}});
    const std::string bad = note(newUuid());
    server.scriptResults(good, {FakeJson{{"operation_id", good},
                                         {"status", "confirmed"},
                                         {"result", FakeJson{{"device_version", 4}}}}});
    // The status is a number where a string is expected. The result of the other operation is well
    // formed and would be stored if it were recorded separately.
    server.scriptResults(bad, {FakeJson{{"operation_id", bad}, {"status", 5}}});

    const SyncReport report = engine->syncOnce();

    EXPECT_EQ(report.error, "Синхронизация остановлена: Сервер прислал ответ неверного вида");
    EXPECT_EQ(report.pushed, 0);
    // The rows were marked as sending before the request went out, and that earlier commit
    // survives the rollback. The next cycle picks such rows up again.
    EXPECT_EQ(stored(good).status, "sending");
    EXPECT_EQ(stored(bad).status, "sending");
    EXPECT_EQ(serverVersion(device), std::nullopt);

    // The pull then brings the server's row of the created device back; only the push is looked at here.
    const SyncReport next = engine->syncOnce();
    EXPECT_EQ(next.error, std::nullopt);
    EXPECT_EQ(next.pushed, 2);
    // Attempts count sends and not recorded answers, so the send whose result was rolled back is
    // included.
    EXPECT_EQ(stored(bad).attempts, 2);
}

TEST_F(PushTest, AnOperationWhosePayloadIsNoObjectIsRejectedAndHoldsBackItsRecord) {
    const std::string device = newUuid();
    const std::string broken = note(device);
    const std::string after = note(device);
    const std::string other = note(newUuid());
    // The text is cut-off JSON and cannot be parsed. It is damaged after queueing, and the
    // following note on the same device must still be recognised as belonging to the same record.
    data.db().execute("UPDATE sync_outbox SET payload = '[1' WHERE operation_id = ?", params(broken));

    const SyncReport report = engine->syncOnce();

    EXPECT_EQ(pushedBatches(), (std::vector<std::vector<std::string>>{{other}}));
    EXPECT_EQ(stored(broken).status, "failed_permanent");
    EXPECT_EQ(stored(broken).lastError, "Операцию нельзя отправить: её данные в очереди повреждены");
    // The operation is rejected on the device without being put into a request, so no attempt is
    // counted.
    EXPECT_EQ(stored(broken).attempts, 0);
    EXPECT_EQ(stored(after).status, "pending");
    EXPECT_EQ(report.summary(), "отправлено: 1; отклонено сервером: 1; повторим позже: 1");
    // The second cycle has nothing to send, yet the rejected operation and the one waiting behind
    // it are reported again.
    EXPECT_EQ(engine->syncOnce().summary(), "отклонено сервером: 1; повторим позже: 1");
}

// After a failed push the rows must remain sendable, and sending them again must not make the
// server apply them twice.
TEST_F(PushTest, ARefusedBatchIsLeftForLaterAndTheNextCycleSendsTheSameOperations) {
    struct Case {
        const char* name;
        Fault fault;
        const char* status;
        bool lastErrorSet;
        std::string errorStart;
    };
    // The hardest case for repeated sending: the server has applied the operations, but the client
    // cannot know it and must send the same ids again.
    Fault dropped{Fault::Kind::ApplyThenDrop, "POST", pushPath};
    Fault refused{Fault::Kind::Canned, "POST", pushPath};
    refused.status = 503;
    refused.body = R"({"error":{"code":"unavailable","message":"Сервер на обслуживании"}})";
    Fault signedOut{Fault::Kind::Canned, "POST", pushPath};
    signedOut.status = 401;
    signedOut.body = R"({"error":{"code":"invalid_token","message":"Вход не действителен"}})";
    // The fault answers two push requests, so a single repeat of the request with renewed tokens
    // would be refused as well.
    signedOut.times = 2;
    const std::vector<Case> cases = {
        {"connection dropped after the server applied the batch", dropped, "failed_retryable", true,
         "Нет связи с сервером: сервер прислал пустой ответ"},
        {"server refused the batch", refused, "failed_retryable", true,
         "Сервер отказал: Сервер на обслуживании"},
        {"sign-in refused", signedOut, "pending", false, "Нужно войти заново: Вход не действителен"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data.db().execute("DELETE FROM sync_outbox");
        const std::string device = newUuid();
        // The first two share a device, so the repeated batch also has to preserve the order
        // within one record.
        const std::vector<std::string> operations = {note(device), note(device), note(newUuid())};
        server.addFault(c.fault);
        server.clearRequests();

        const SyncReport report = engine->syncOnce();

        ASSERT_TRUE(report.error);
        EXPECT_THAT(*report.error, ::testing::StartsWith(c.errorStart));
        // The message is shown to the user in Russian; English text leaking in from a transport or
        // system error would leave Latin letters here.
        EXPECT_EQ(test::latinLettersOf(*report.error), "");
        // A failed push ends the cycle before the pull, so server data is not fetched while local
        // changes are unsent.
        EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 0);
        for (const auto& operation : operations) {
            EXPECT_EQ(stored(operation).status, c.status);
            EXPECT_EQ(stored(operation).lastError.has_value(), c.lastErrorSet);
            // With a dropped connection the row keeps the same text as the report. For a refusal
            // only the presence of an error is checked, since the two texts need not match.
            if (c.lastErrorSet && c.fault.kind == Fault::Kind::ApplyThenDrop) {
                EXPECT_EQ(stored(operation).lastError, report.error);
            }
            EXPECT_EQ(stored(operation).attempts, 1);
        }

        // Needed after the sign-in refusal; the other cases merely get new tokens.
        api->login("ivanov", "пароль");
        server.clearRequests();
        EXPECT_EQ(engine->syncOnce().summary(), "отправлено: 3");
        EXPECT_EQ(pushedBatches(), std::vector<std::vector<std::string>>{operations});
        for (const auto& operation : operations) {
            EXPECT_EQ(stored(operation).status, "confirmed");
            // One application after two sends shows that the operation id identifies the change to
            // the server, as in the dropped case, where the first send was already applied.
            EXPECT_EQ(server.applications(operation), 1);
        }
    }
}

// Imitates a crash by throwing from the transport while the answer is pending, then rebuilds
// everything on the same database file.
TEST_F(PushTest, ASendCutShortByTheProcessEndingIsSentAgainAfterRecovery) {
    // Atomic because the server's callback sets it while the client's progress hook is reading it.
    std::atomic<bool> arrived{false};
    std::atomic<bool> ended{false};
    HttpTransportOptions transport;
    // Throws once, and not before the push has reached the server. The exchange makes later
    // progress calls pass, so other requests of this client are not broken off as well.
    transport.testProgress = [&] {
        if (arrived && !ended.exchange(true)) throw std::runtime_error("процесс завершён");
    };
    api = makeApi(transport);
    makeEngine();
    const std::vector<std::string> operations = {note(newUuid()), note(newUuid())};
    // While the request is in flight its rows are already committed as sent once.
    std::vector<std::vector<std::string>> seen;
    // The query uses a separate connection, so what it finds is what would be left on disk if the
    // process ended at this moment.
    server.onPush([&](const FakeJson&) {
        test::RawSqlite raw(data.file());
        seen = raw.rows("SELECT status, attempts FROM sync_outbox ORDER BY rowid");
        arrived = true;
    });
    // Holding back the answer leaves time for the progress hook to run after the request has
    // arrived and before the cycle could finish normally.
    server.addFault(Fault{Fault::Kind::DelayHead, "POST", pushPath, 1500ms});

    // Has to exist before the cycle starts in order to capture the warning written during it.
    test::WarningLog log;
    const SyncReport report = engine->syncOnce();

    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"sending", "1"}, {"sending", "1"}}));
    // A failure that is none of ours shows the fixed text; its own text is in the log only.
    EXPECT_EQ(report.error, "Синхронизация остановлена: " + std::string(unexpectedFailureText));
    EXPECT_EQ(SyncSettings(data.db()).lastResult(), report.error);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("процесс завершён"));
    EXPECT_EQ(stored(operations[0]).status, "sending");

    // The next start: a new connection and a new engine on the same file.
    server.onPush(nullptr);
    // The engine goes before the connection it works on is replaced.
    engine.reset();
    data.reopen();
    // This client has no progress hook, and it needs no login because the tokens are still in the
    // shared store.
    api = makeApi();
    makeEngine();
    // Turns rows left as sending back to pending. Their attempt count is kept, which is why the
    // send below brings it to 2.
    engine->recoverInterrupted();
    EXPECT_EQ(stored(operations[0]).status, "pending");
    EXPECT_EQ(stored(operations[1]).status, "pending");

    server.clearRequests();
    EXPECT_EQ(engine->syncOnce().summary(), "отправлено: 2");
    EXPECT_EQ(pushedBatches(), std::vector<std::vector<std::string>>{operations});
    for (const auto& operation : operations) {
        EXPECT_EQ(stored(operation).attempts, 2);
        EXPECT_EQ(server.applications(operation), 1);
    }
}

// The engine reads the queue anew for each batch: with 101 operations the last one is left for a
// second batch, and once it is deleted no second request may follow.
TEST_F(PushTest, AnOperationRemovedFromTheQueueWhileABatchIsInFlightIsNotSent) {
    std::vector<std::string> operations;
    for (int i = 0; i < 101; ++i) operations.push_back(note(newUuid()));
    server.onPush([&](const FakeJson&) {
        test::RawSqlite raw(data.file());
        // Writing from another connection succeeds only because the engine holds no write
        // transaction while it waits for the network; SQLite allows one writer at a time.
        raw.exec("DELETE FROM sync_outbox WHERE operation_id = '" + operations.back() + "'");
    });

    const SyncReport report = engine->syncOnce();

    const auto batches = pushedBatches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 100u);
    EXPECT_EQ(report.summary(), "отправлено: 100");
}

// The server already knows this content under another id. The client counts that as success and
// moves its own record and links to that id.
TEST_F(PushTest, AnAlreadyLinkedAttachmentMovesItsFileRecordToTheServersIdWhichLaterOperationsFind) {
    const std::string device = newUuid();
    const std::string other = newUuid();
    const Blob local = addBlob("содержимое акта", true);
    // This link repeats one the server already has and disappears, while the one on the other
    // device must survive and point to the server's id.
    const std::string duplicate = addLink(local.id, device);
    const std::string kept = addLink(local.id, other);
    const std::string operation = attach(local.id, duplicate, device);
    const std::string serverId = newUuid();
    // The code already_linked turns the conflict into a confirmation, and details.current.blob_id
    // supplies the id to adopt.
    server.scriptResults(operation,
                         {FakeJson{{"operation_id", operation},
                                   {"status", "conflict"},
                                   {"code", "already_linked"},
                                   {"message", "Файл уже прикреплён"},
                                   {"details", FakeJson{{"current", FakeJson{{"blob_id", serverId}}}}}}});

    const SyncReport report = engine->syncOnce();

    EXPECT_EQ(report.summary(), "отправлено: 1");
    EXPECT_EQ(stored(operation).status, "confirmed");
    EXPECT_EQ(stored(operation).lastError, std::nullopt);
    EXPECT_EQ(blobRow(local.id), std::nullopt);
    // The content fields and verified_at 200 come from the local record, but the upload time is
    // the clock's and not the 300 that addBlob stored.
    EXPECT_EQ(blobRow(serverId),
              (std::vector<std::string>{local.sha256, "blobs/" + local.sha256, "available", "200",
                                        std::to_string(toUnixSeconds(clock.now()))}));
    EXPECT_EQ(linkBlobs(), std::vector<std::string>{serverId});
    EXPECT_EQ(data.db()
                  .selectFirst("SELECT blob_id FROM attachment_links WHERE id = ?", params(kept))
                  ->text("blob_id"),
              serverId);
    EXPECT_EQ(SyncSettings(data.db()).blobAlias(local.id), serverId);

    // A later operation still names the local id: the alias leads to the uploaded record, nothing is
    // uploaded.
    const std::string later = attach(local.id, kept, other);
    const SyncReport next = engine->syncOnce();
    // The moved record has an upload time, so reaching it through the alias makes a second upload
    // needless.
    EXPECT_EQ(next.filesSent, 0);
    EXPECT_EQ(stored(later).status, "confirmed");
}

// A confirmation may name a different file id. What happens next depends on the record already
// stored under that id, if there is one.
TEST_F(PushTest, AConfirmedAttachmentAdoptsTheServersFileRecordOnlyForTheSameContent) {
    struct Case {
        const char* name;
        // The record under the server's id before the push: none, or content, availability and upload time.
        std::optional<std::string> serverContent;
        const char* serverAvailability;
        std::optional<std::int64_t> serverUploadedAt;
        // When false, the local record, its link and the missing alias are checked, and the
        // remaining fields of the case are not used.
        bool adopted;
        // storage key (relative to the local record's), availability and upload time of the server's record.
        bool takesLocalContent;
        std::string availability;
        std::optional<std::int64_t> uploadedAt;  // nothing: the push's time
    };
    // In the third case the server's record has no storage key; it takes the local key and becomes
    // available but keeps its own upload time, 500. In the fourth it has no upload time either, so
    // it gets the time of the push. In the last the hashes differ: merging would attach the wrong
    // file, so both records stay.
    const std::vector<Case> cases = {
        {"no record under the server's id", std::nullopt, "", std::nullopt, true, true, "available",
         std::nullopt},
        {"an available record stays as it is", "содержимое", "available", 500, true, false, "available", 500},
        {"a record without content takes the local one", "содержимое", "metadata_only", 500, true, true,
         "available", 500},
        {"a record without content or upload time", "содержимое", "metadata_only", std::nullopt, true, true,
         "available", std::nullopt},
        {"another content refuses the adoption", "другое содержимое", "available", 500, false, false,
         "available", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data.db().execute("DELETE FROM sync_outbox");
        // Links name a file record by blob_id, so they are removed before the records they point
        // to.
        data.db().execute("DELETE FROM attachment_links");
        data.db().execute("DELETE FROM file_blobs");
        const std::string device = newUuid();
        const Blob local = addBlob("содержимое", true);
        const std::string link = addLink(local.id, device);
        const std::string serverId = newUuid();
        std::string serverKey = "blobs/" + local.sha256;
        if (c.serverContent) {
            // Inside this block the name server means the file record and hides the fixture's fake
            // server.
            const Blob server = addBlob(*c.serverContent, false, serverId);
            serverKey = "blobs/" + server.sha256;
            // addBlob always makes an available record, so it is changed here to fit the case; one
            // that is only metadata must have no storage key.
            data.db().execute(
                "UPDATE file_blobs SET availability_status = ?, uploaded_at = ?, storage_key = ? WHERE id = "
                "?",
                params(c.serverAvailability, c.serverUploadedAt,
                       std::string(c.serverAvailability) == "available" ? std::optional(serverKey)
                                                                        : std::nullopt,
                       serverId));
        }
        const std::string operation = attach(local.id, link, device);
        server.scriptResults(operation, {FakeJson{{"operation_id", operation},
                                                  {"status", "confirmed"},
                                                  {"result", FakeJson{{"blob_id", serverId}}}}});

        // The count is 1 even where the adoption is refused: the server accepted the attachment,
        // and the local mismatch is only noted in last_error.
        EXPECT_EQ(engine->syncOnce().pushed, 1);

        EXPECT_EQ(stored(operation).status, "confirmed");
        if (!c.adopted) {
            EXPECT_TRUE(blobRow(local.id));
            EXPECT_EQ(linkBlobs(), std::vector<std::string>{local.id});
            EXPECT_EQ(SyncSettings(data.db()).blobAlias(local.id), std::nullopt);
            EXPECT_THAT(stored(operation).lastError.value_or(""), ::testing::HasSubstr("другим содержимым"));
            continue;
        }
        EXPECT_EQ(stored(operation).lastError, std::nullopt);
        EXPECT_EQ(blobRow(local.id), std::nullopt);
        EXPECT_EQ(linkBlobs(), std::vector<std::string>{serverId});
        EXPECT_EQ(SyncSettings(data.db()).blobAlias(local.id), serverId);
        const auto adopted = blobRow(serverId);
        ASSERT_TRUE(adopted);
        EXPECT_EQ((*adopted)[1], c.takesLocalContent ? "blobs/" + local.sha256 : serverKey);
        EXPECT_EQ((*adopted)[2], c.availability);
        // An upload time the record already had is kept; the push's time fills in only when there
        // was none.
        EXPECT_EQ((*adopted)[4], std::to_string(c.uploadedAt.value_or(toUnixSeconds(clock.now()))));
    }
}

TEST_F(PushTest, AnAdoptedFileRecordKeepsEveryColumnButItsIdAndUploadTime) {
    const Blob local = addBlob("содержимое", true);
    // Every column the adoption does not decide on is set apart from its default, so a column it drops shows.
    const std::set<std::string_view> decided = {"id",          "sha256",      "size_bytes",
                                                "storage_key", "uploaded_at", "availability_status"};
    // Holds only the values set below. The decided columns get none here, so the row keeps what
    // addBlob wrote for them.
    FileBlobsCompanion filled;
    std::int64_t serial = 0;
    // Walks over the columns of the table definition, so a column added later is covered without
    // changing this test.
    forEachSlot(filled, [&](const ColumnSpec& column, auto& slot) {
        using Slot = std::decay_t<decltype(slot)>;
        // Counted before the skip below, so the number is the column's position. Values differ
        // between columns, and a copy that mixes up two columns of one type would show.
        ++serial;
        if (decided.contains(column.sqlName)) return;
        if constexpr (std::is_same_v<Slot, Value<std::string>>) {
            slot = std::string("значение ") + column.sqlName;
        } else if constexpr (std::is_same_v<Slot, Value<std::int64_t>>) {
            slot = 1000 + serial;
        } else if constexpr (std::is_same_v<Slot, Value<bool>>) {
            // Takes the opposite of the default: a column whose default is 1 becomes false, and
            // one with another default or none becomes true.
            slot = column.defaultSql == nullptr || std::string_view(column.defaultSql) != "1";
        } else {
            // All slot types not handled above must accept a time here, or the code does not
            // compile. The instants are whole seconds apart.
            slot = makeUtcInstant(2020, 1, 1) + std::chrono::seconds(serial);
        }
    });
    data.db().fileBlobs().update(filled, "id = ?", params(local.id));
    // Read back after the update, so it holds the filled values as the database returns them.
    const FileBlob before = *data.db().fileBlobs().selectOne("id = ?", params(local.id));

    const std::string device = newUuid();
    const std::string operation = attach(local.id, addLink(local.id, device), device);
    const std::string serverId = newUuid();
    server.scriptResults(operation, {FakeJson{{"operation_id", operation},
                                              {"status", "confirmed"},
                                              {"result", FakeJson{{"blob_id", serverId}}}}});
    EXPECT_EQ(engine->syncOnce().pushed, 1);

    FileBlob expected = before;
    expected.id = serverId;
    // Going through whole seconds drops any fraction, matching the precision the database column
    // keeps.
    expected.uploadedAt = fromUnixSeconds(toUnixSeconds(clock.now()));
    EXPECT_EQ(data.db().fileBlobs().selectOne("id = ?", params(serverId)), expected);
    EXPECT_EQ(data.db().fileBlobs().selectOne("id = ?", params(local.id)), std::nullopt);
}

// Two ways a file can be missing: the device has no record of it, or the server lacks content the
// device believes it has uploaded.
TEST_F(PushTest, AnAttachmentWithoutItsFileWaitsAndOneTheServerLacksIsUploadedAgain) {
    const std::string device = newUuid();
    const std::string missingBlob = newUuid();
    // Neither a file record nor a link is created for these ids, so the operation stays on the
    // device and holds back the next note on the same device.
    const std::string waiting = attach(missingBlob, newUuid(), device);
    const std::string behind = note(device);
    const std::string elsewhere = note(newUuid());
    const Blob lost = addBlob("потерянный на сервере файл", true);
    const std::string lostDevice = newUuid();
    const std::string forgotten = attach(lost.id, addLink(lost.id, lostDevice), lostDevice);
    // The code file_not_uploaded makes the client clear the record's upload time, and this is what
    // leads the next cycle to send the file again.
    server.scriptResults(forgotten, {FakeJson{{"operation_id", forgotten},
                                              {"status", "failed_retryable"},
                                              {"code", "file_not_uploaded"},
                                              {"message", "Файл не загружен"}}});

    const SyncReport report = engine->syncOnce();

    EXPECT_EQ(pushedBatches(), (std::vector<std::vector<std::string>>{{elsewhere, forgotten}}));
    EXPECT_EQ(stored(waiting).status, "pending");
    EXPECT_EQ(stored(waiting).attempts, 0);
    EXPECT_EQ(stored(waiting).lastError, "Запись файла не найдена на устройстве");
    EXPECT_EQ(stored(behind).status, "pending");
    EXPECT_EQ(stored(forgotten).status, "failed_retryable");
    EXPECT_EQ((*blobRow(lost.id))[4], "NULL");
    // The three for later are the attachment without a file, the note behind it and the deferred
    // attachment.
    EXPECT_EQ(report.summary(), "отправлено: 1; повторим позже: 3");

    server.clearRequests();
    const SyncReport next = engine->syncOnce();
    EXPECT_EQ(next.filesSent, 1);
    EXPECT_EQ(server.file(lost.id), "потерянный на сервере файл");
    EXPECT_EQ(stored(forgotten).status, "confirmed");
    // The re-uploaded file lets its attachment through, while the attachment without a record and
    // the note behind it go on waiting.
    EXPECT_EQ(next.summary(), "отправлено: 1; файлов передано: 1; повторим позже: 2");
}

// A problem with one file concerns its record alone and other operations still go out, whereas a
// lost connection would hit them all, so the cycle stops before any push.
TEST_F(PushTest, AnUploadThatCannotBeDoneNowHoldsBackItsRecordAndALostConnectionEndsTheCycle) {
    struct Case {
        const char* name;
        std::function<void(const Blob&)> arrange;
        // Also marks how the cycle goes on: empty means that it ends at the failed upload, and the
        // checks on the other operation and on the push count follow from that.
        std::optional<std::string> lastError;
        std::string summaryStart;
    };
    const std::string uploads = "/api/v1/uploads";
    const std::vector<Case> cases = {
        {"content changed on the disk",
         [this](const Blob& blob) {
             // The replacement has the same length, so the change can be found by the checksum and
             // not by the size.
             test::writeFileBytes(data.dir() / "files" / "blobs" / blob.sha256,
                                  std::string(static_cast<std::size_t>(blob.size), 'x'));
         },
         "Контрольная сумма файла на устройстве не совпала с записанной", "отправлено: 1; повторим позже: 2"},
        {"server refused the upload",
         [&, this](const Blob&) {
             Fault refused{Fault::Kind::Canned, "POST", uploads};
             refused.status = 507;
             refused.body = R"({"error":{"code":"storage_full","message":"Хранилище сервера заполнено"}})";
             server.addFault(refused);
         },
         "Хранилище сервера заполнено", "отправлено: 1; повторим позже: 2"},
        {"connection lost",
         [&, this](const Blob&) {
             server.addFault(Fault{Fault::Kind::CutBody, "POST", uploads});
         },
         std::nullopt, "Нет связи с сервером"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data.db().execute("DELETE FROM sync_outbox");
        const std::string device = newUuid();
        // The case name is part of the content, so each case has its own hash and file, and the
        // bytes spoiled in the first case do not reach the others. The record starts without an
        // upload time, which forces an upload.
        const Blob blob = addBlob("акт осмотра, страница " + std::string(c.name), false);
        const std::string operation = attach(blob.id, addLink(blob.id, device), device);
        const std::string behind = note(device);
        const std::string elsewhere = note(newUuid());
        c.arrange(blob);
        server.clearRequests();

        const SyncReport report = engine->syncOnce();

        EXPECT_THAT(report.summary(), ::testing::StartsWith(c.summaryStart));
        EXPECT_EQ(report.filesSent, 0);
        EXPECT_EQ(stored(operation).status, "pending");
        // The upload comes before the push, so an operation stopped there has not been sent and no
        // attempt is counted.
        EXPECT_EQ(stored(operation).attempts, 0);
        EXPECT_EQ(stored(operation).lastError, c.lastError);
        EXPECT_EQ(stored(behind).status, "pending");
        EXPECT_EQ(stored(elsewhere).status, c.lastError ? "confirmed" : "pending");
        EXPECT_EQ(server.count("POST", pushPath), c.lastError ? 1 : 0);
    }
}

}  // namespace
}  // namespace norvane
