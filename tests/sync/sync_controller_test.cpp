#include "sync/sync_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QThread>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "platform/protected_store.h"
#include "support/fake_sync_server.h"
#include "support/fixed_clock.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "sync/api_exception.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

// What one notification saw.
struct Seen {
    bool busy;
    bool signedIn;
    bool onUiThread;
};

class SyncControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ensureQtApplication();
        server.addUser("ivanov", "пароль", "Иванов И. И.");
    }
    void TearDown() override {
        if (controller) controller->dispose();
        controller.reset();
        tokens.clear();
    }

    SyncController& make(std::chrono::milliseconds interval = 1h,
                         std::optional<SecureTokenStore> tokenStore = std::nullopt) {
        SyncController::Options options;
        options.interval = interval;
        options.clock = clock.clock();
        options.api.headTimeout = 3s;
        options.api.bodyTimeout = 3s;
        controller = std::make_unique<SyncController>(db, tokenStore.value_or(tokens), dir / "backups", store,
                                                      "linux/0.1.0+0/stage", std::move(options));
        QObject::connect(controller.get(), &SyncStatus::changed, [this] {
            seen.push_back({controller->busy(), controller->signedIn(),
                            QThread::currentThread() == QCoreApplication::instance()->thread()});
        });
        return *controller;
    }
    // Tokens as a sign-in leaves them, without asking the server.
    void storeTokens() {
        const Instant now = systemNow();
        tokens.write(Tokens{"stale-access", "stale-refresh", now + 1h, now + 24h});
    }
    void queueSending(const std::string& id) {
        SyncOutboxCompanion row =
            SyncOutboxCompanion::insert(id, "op-" + id, "create_device", "{}", clock.now());
        row.status = "sending";
        db.syncOutbox().insert(row);
    }
    std::string statusOf(const std::string& id) {
        return db.syncOutbox().selectOne("id = ?", params(id))->status;
    }
    // Signs in through the controller and waits for it; the cycle it starts is waited for as well.
    void signIn() {
        bool done = false;
        std::exception_ptr failure;
        controller->signIn(" ivanov ", "пароль", server.url() + "/", [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
        if (failure) std::rethrow_exception(failure);
        ASSERT_TRUE(test::processEventsUntil([&] { return !controller->busy(); }));
    }
    std::exception_ptr signInExpectingFailure(const std::string& password, const std::string& address) {
        bool done = false;
        std::exception_ptr failure;
        controller->signIn("ivanov", password, address, [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        EXPECT_TRUE(test::processEventsUntil([&] { return done; }));
        return failure;
    }
    std::map<std::string, std::string> storedSettings() {
        std::map<std::string, std::string> values;
        for (const ResultRow& row : db.select("SELECT key, value FROM app_settings")) {
            values[*row.text("key")] = row.text("value").value_or("");
        }
        return values;
    }
    static std::string codeOf(std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const ApiException& error) {
            return error.code();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "none";
    }

    test::TempDir dir;
    test::FixedClock clock;
    AppDatabase db{dir / "norvane.db"};
    FileStore store{db, dir / "data"};
    SyncSettings settings{db};
    test::FakeSyncServer server;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    SecureTokenStore tokens{"norvane.tokens.controller", keyring};
    std::unique_ptr<SyncController> controller;
    std::vector<Seen> seen;
};

TEST_F(SyncControllerTest, StartReturnsInterruptedSendsToPendingOnlyWithTokensAndAnAddress) {
    struct Case {
        const char* name;
        bool tokens;
        std::optional<std::string> address;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"signed in with an address", true, "http://127.0.0.1:1", "pending"},
        {"no tokens", false, "http://127.0.0.1:1", "sending"},
        {"no address", true, std::nullopt, "sending"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "row-" + std::to_string(++serial);
        queueSending(id);
        tokens.clear();
        if (c.tokens) storeTokens();
        settings.set("sync.server_url", c.address);
        settings.setLastSync(clock.now(), "Нет связи с сервером");
        seen.clear();

        SyncController& sync = make();
        sync.start();
        // Synchronously: nothing can read the state between start() and this line.
        EXPECT_EQ(statusOf(id), c.status);
        EXPECT_EQ(sync.signedIn(), c.tokens);
        EXPECT_EQ(sync.serverUrl(), c.address);
        EXPECT_EQ(sync.lastResult(), "Нет связи с сервером");
        EXPECT_TRUE(sync.lastOk());
        ASSERT_EQ(seen.size(), 1u);
        // No address or no tokens: no cycle can start.
        if (!c.tokens || !c.address) {
            EXPECT_FALSE(sync.syncNow());
        }
        EXPECT_FALSE(sync.busy());
        controller->dispose();
        db.syncOutbox().deleteWhere();
    }
}

TEST_F(SyncControllerTest, TheLoginIsTrimmedOfEveryWhitespaceOfUserText) {
    make().start();
    bool done = false;
    std::exception_ptr failure;
    // A no-break space and an ideographic space, as a paste from a document may bring them.
    controller->signIn("\u00a0ivanov\u3000\t", "пароль", server.url(), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    EXPECT_FALSE(failure) << codeOf(failure);
    EXPECT_EQ(storedSettings()["sync.login"], "ivanov");
    ASSERT_TRUE(test::processEventsUntil([&] { return !controller->busy(); }));
}

TEST_F(SyncControllerTest, ARefusedSignInStoresAtMostTheAddressAndNotifiesNobody) {
    SyncController& sync = make();
    sync.start();
    seen.clear();

    settings.setBoundServer("https://other.example.org");
    const auto before = storedSettings();
    EXPECT_EQ(codeOf(signInExpectingFailure("пароль", server.url())), "server_mismatch");
    EXPECT_EQ(storedSettings(), before);
    EXPECT_EQ(server.count("POST", "/api/v1/auth/login"), 0);

    settings.set("sync.bound_server", std::nullopt);
    auto expected = storedSettings();
    EXPECT_EQ(codeOf(signInExpectingFailure("не тот", server.url() + "//")), "invalid_credentials");
    // Besides the address, only the device's own client id, made for the first request.
    expected["sync.server_url"] = server.url();
    expected["sync.client_id"] = storedSettings()["sync.client_id"];
    EXPECT_EQ(storedSettings(), expected);
    EXPECT_FALSE(tokens.read());
    EXPECT_FALSE(sync.signedIn());
    EXPECT_EQ(sync.serverUrl(), std::nullopt);
    EXPECT_EQ(codeOf(signInExpectingFailure("пароль", "ftp://127.0.0.1")), "insecure_url");
    EXPECT_TRUE(seen.empty());
}

TEST_F(SyncControllerTest, DownloadNeedsASignInAndThenBringsTheFile) {
    SyncController& sync = make();
    sync.start();
    const auto download = [&](const std::string& id) {
        bool done = false;
        std::exception_ptr failure;
        sync.downloadFile(id, [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        EXPECT_TRUE(test::processEventsUntil([&] { return done; }));
        return failure;
    };
    EXPECT_EQ(codeOf(download("blob-1")), "Чтобы скачать файл, войдите на сервер");

    const std::string bytes(3000, 'z');
    const fs::path scratch = dir / "scratch";
    std::ofstream(scratch, std::ios::binary) << bytes;
    db.fileBlobs().insert(FileBlobsCompanion::insert("blob-1", sha256OfFile(scratch), 3000, clock.now()));
    server.putFile("blob-1", bytes);
    signIn();
    seen.clear();
    EXPECT_EQ(download("blob-1"), nullptr);
    EXPECT_EQ(db.fileBlobs().selectOne("id = ?", params("blob-1"))->availabilityStatus, "available");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SyncControllerTest, ACycleNotifiesTwiceOnTheUiThreadAndNoSecondStartsWhileItRuns) {
    SyncController& sync = make();
    sync.start();
    signIn();
    EXPECT_EQ(settings.serverUrl(), server.url());
    seen.clear();

    std::optional<SyncReport> report;
    QObject::connect(&sync, &SyncController::cycleFinished, [&](const SyncReport& r) { report = r; });
    // Every request of the cycle waits for a held token refresh first, so the cycle is still running below.
    server.expireAccessTokens();
    server.holdRefresh();
    EXPECT_TRUE(sync.syncNow());
    EXPECT_FALSE(sync.syncNow());
    server.releaseRefresh();
    ASSERT_TRUE(test::processEventsUntil([&] { return report.has_value(); }));

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].busy);
    EXPECT_FALSE(seen[1].busy);
    EXPECT_TRUE(seen[0].onUiThread && seen[1].onUiThread);
    EXPECT_EQ(sync.lastOk(), !report->error.has_value());
    EXPECT_EQ(sync.lastResult(), settings.lastResult());
    EXPECT_TRUE(sync.lastSyncAt());
}

TEST_F(SyncControllerTest, SignOutWithoutAServerClearsTheTokensAndTheTicksStopRunningCycles) {
    storeTokens();
    settings.setServerUrl("http://127.0.0.1:1");
    SyncController& sync = make(50ms);
    sync.start();
    // Signed in, a tick starts a cycle.
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() >= 3; }));
    EXPECT_TRUE(seen[1].busy);
    ASSERT_TRUE(test::processEventsUntil([&] { return !sync.busy(); }));

    bool done = false;
    std::exception_ptr failure;
    sync.signOut([&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    EXPECT_EQ(failure, nullptr);
    EXPECT_FALSE(tokens.read());
    EXPECT_FALSE(sync.signedIn());
    EXPECT_EQ(sync.serverUrl(), "http://127.0.0.1:1");

    seen.clear();
    test::processEventsUntil([] { return false; }, 300);
    EXPECT_TRUE(seen.empty());
}

TEST_F(SyncControllerTest, DisposeDuringACycleWaitsForItAndNotifiesNobodyAfterwards) {
    SyncController& sync = make();
    sync.start();
    signIn();
    const std::optional<Instant> before = settings.lastSyncAt();
    clock.advance(1h);
    server.expireAccessTokens();
    server.setRefreshDelay(400ms);
    // Something to push, so that the cycle talks to the server.
    db.syncOutbox().insert(SyncOutboxCompanion::insert("row-1", "op-row-1", "create_device",
                                                       R"({"id":"device-1"})", clock.now()));
    server.clearRequests();
    ASSERT_TRUE(sync.syncNow());
    // The cycle has begun: its first request waits in the slow refresh.
    ASSERT_TRUE(test::processEventsUntil([&] { return !server.requests().empty(); }));
    seen.clear();
    sync.dispose();
    test::processEventsUntil([] { return false; }, 200);
    EXPECT_TRUE(seen.empty());
    // The cycle ran to its end and stored its result.
    EXPECT_NE(settings.lastSyncAt(), before);
    EXPECT_FALSE(sync.syncNow());
}

// A protected store that answers every call with a failure of its own (a locked or broken keyring).
class FailingStore : public ProtectedStore {
  public:
    std::optional<std::string> read(const std::string&) override { throw failure(); }
    void write(const std::string&, const std::string&) override { throw failure(); }
    void remove(const std::string&) override { throw failure(); }

  private:
    static ProtectedStoreError failure() { return ProtectedStoreError(false, "org.example.Error: locked"); }
};

std::optional<TokenStoreError> storeFailureOf(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const TokenStoreError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

TEST_F(SyncControllerTest, AFailingPasswordStoreReadsAsSignedOutAndASignInSaysSoInRussian) {
    queueSending("row-1");
    settings.setServerUrl(server.url());
    SyncController& sync =
        make(1h, SecureTokenStore("norvane.tokens.failing", std::make_shared<FailingStore>()));
    sync.start();
    EXPECT_FALSE(sync.signedIn());
    EXPECT_EQ(statusOf("row-1"), "sending");
    EXPECT_FALSE(sync.syncNow());

    seen.clear();
    const std::optional<TokenStoreError> failure =
        storeFailureOf(signInExpectingFailure("пароль", server.url()));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), "Хранилище паролей отказало: вход не сохранён");
    EXPECT_EQ(failure->detail(), "org.example.Error: locked");
    EXPECT_FALSE(sync.signedIn());
    EXPECT_TRUE(seen.empty());
}

// Where no Secret Service answers at all (run once per way a machine lacks one).
class NoSecretServiceController : public SyncControllerTest {
  protected:
    // The sync tests' own launcher gives them a keyring; CTest runs these cases without one.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("NORVANE_NO_KEYRING"))
            GTEST_SKIP() << "a Secret Service may answer here";
        SyncControllerTest::SetUp();
    }
    // Nothing to clear: the store cannot hold anything.
    void TearDown() override {
        if (controller) controller->dispose();
        controller.reset();
    }
};

TEST_F(NoSecretServiceController, StartsSignedOutAndASignInFailsInRussianBeforeThePasswordGoesOut) {
    settings.setServerUrl(server.url());
    SyncController& sync = make();
    sync.start();
    EXPECT_FALSE(sync.signedIn());
    EXPECT_EQ(sync.serverUrl(), server.url());
    ASSERT_EQ(seen.size(), 1u);

    seen.clear();
    settings.set("sync.server_url", std::nullopt);
    const auto before = storedSettings();
    const std::optional<TokenStoreError> failure =
        storeFailureOf(signInExpectingFailure("пароль", server.url()));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(
        failure->message(),
        "Хранилище паролей недоступно: вход нельзя сохранить. Запустите службу хранения паролей и войдите "
        "снова");
    EXPECT_FALSE(failure->detail().empty());
    EXPECT_EQ(server.count("POST", "/api/v1/auth/login"), 0);
    EXPECT_EQ(storedSettings(), before);
    EXPECT_FALSE(sync.signedIn());
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace norvane
