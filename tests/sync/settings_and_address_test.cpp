#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/database_fixture.h"
#include "sync/api_exception.h"
#include "sync/server_url.h"
#include "sync/sync_settings.h"

namespace norvane {
namespace {

const char* const clearTextHttp =
    "Адрес должен начинаться с https://: по http пароль уходит открытым текстом";
const char* const httpsOnly = "Адрес сервера должен начинаться с https://";
const char* const badUrl = "Адрес сервера записан неверно";

TEST(CheckServerUrl, AcceptsHttpsAndLoopbackHttpAndRefusesTheRest) {
    struct Case {
        const char* typed;
        const char* result;  // nullptr: refused
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {" https://Sync.Example.org/Base/// ", "https://Sync.Example.org/Base", nullptr, nullptr},
        {"HTTPS://sync.example.org:8443", "HTTPS://sync.example.org:8443", nullptr, nullptr},
        {"http://localhost", "http://localhost", nullptr, nullptr},
        {"http://LocalHost:8080/", "http://LocalHost:8080", nullptr, nullptr},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000", nullptr, nullptr},
        {"http://[::1]:5000", "http://[::1]:5000", nullptr, nullptr},
        {"http://[::1]", "http://[::1]", nullptr, nullptr},
        {"", nullptr, "no_url", "Укажите адрес сервера"},
        {"   ", nullptr, "no_url", "Укажите адрес сервера"},
        {"///", nullptr, "no_url", "Укажите адрес сервера"},
        {"http://sync.example.org", nullptr, "insecure_url", clearTextHttp},
        {"http://127.0.0.2", nullptr, "insecure_url", clearTextHttp},
        {"ftp://sync.example.org", nullptr, "insecure_url", httpsOnly},
        {"sync.example.org", nullptr, "bad_url", badUrl},
        {"localhost:8080", nullptr, "bad_url", badUrl},
        {"https://", nullptr, "bad_url", badUrl},
        {"https:///path", nullptr, "bad_url", badUrl},
        {"https://exa mple.org", nullptr, "bad_url", badUrl},
        // A credential, a query or a fragment has no place in the address.
        {"https://user:secret@sync.example.org", nullptr, "bad_url", badUrl},
        {"https://user@sync.example.org", nullptr, "bad_url", badUrl},
        {"https://sync.example.org/?token=1", nullptr, "bad_url", badUrl},
        {"https://sync.example.org/#top", nullptr, "bad_url", badUrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("[") + c.typed + "]");
        if (c.result != nullptr) {
            EXPECT_EQ(checkServerUrl(c.typed), c.result);
            continue;
        }
        try {
            checkServerUrl(c.typed);
            ADD_FAILURE() << "accepted";
        } catch (const ApiException& error) {
            EXPECT_EQ(error.status(), 0);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_TRUE(error.serverError().empty());
            // No part of a typed credential is repeated back.
            EXPECT_EQ(error.message().find("secret"), std::string::npos);
        }
    }
}

class SyncSettingsTest : public ::testing::Test {
  protected:
    int rowsOf(const std::string& key) {
        return static_cast<int>(
            *fixture.db()
                 .selectFirst("SELECT count(*) AS c FROM app_settings WHERE key = ?", params(key))
                 ->integer("c"));
    }
    test::DatabaseFixture fixture;
    SyncSettings settings{fixture.db()};
};

TEST_F(SyncSettingsTest, WritingNoneDeletesAndWritingTwiceKeepsOneRow) {
    settings.set("sync.login", std::nullopt);
    EXPECT_EQ(rowsOf("sync.login"), 0);
    settings.setServerUrl("https://a.example");
    settings.setServerUrl("https://b.example");
    EXPECT_EQ(rowsOf("sync.server_url"), 1);
    EXPECT_EQ(settings.serverUrl(), "https://b.example");
    settings.set("sync.server_url", std::nullopt);
    EXPECT_EQ(settings.serverUrl(), std::nullopt);
}

TEST_F(SyncSettingsTest, TheCursorBindsAndUnbindKeepsTheBoundServer) {
    EXPECT_FALSE(settings.isBound());
    settings.setCursor(42);
    settings.setBoundAt(makeUtcInstant(2026, 12, 14, 15, 20, 31, 123456));
    settings.setBoundServer("https://sync.example.org");
    EXPECT_EQ(settings.cursor(), 42);
    EXPECT_TRUE(settings.isBound());
    EXPECT_EQ(settings.get("sync.bound_at"), "2026-12-14T15:20:31.123456Z");
    settings.unbind();
    EXPECT_FALSE(settings.isBound());
    EXPECT_EQ(settings.get("sync.bound_at"), std::nullopt);
    EXPECT_EQ(settings.boundServer(), "https://sync.example.org");

    for (const char* stored : {"", "12a", "1.5", "abc", "99999999999999999999"}) {
        SCOPED_TRACE(stored);
        settings.set("sync.cursor", std::string(stored));
        EXPECT_EQ(settings.cursor(), std::nullopt);
        EXPECT_FALSE(settings.isBound());
    }
}

TEST_F(SyncSettingsTest, LastSyncIsWrittenAsUtcTextAndAnUnparsableTimeReadsAsAbsent) {
    settings.setLastSync(makeUtcInstant(2026, 12, 14, 15, 20, 31, 123000), "Отправлено: 3");
    EXPECT_EQ(settings.get("sync.last_sync_at"), "2026-12-14T15:20:31.123Z");
    EXPECT_EQ(settings.lastSyncAt(), makeUtcInstant(2026, 12, 14, 15, 20, 31, 123000));
    EXPECT_EQ(settings.lastResult(), "Отправлено: 3");
    settings.set("sync.last_sync_at", std::string("вчера"));
    EXPECT_EQ(settings.lastSyncAt(), std::nullopt);
}

TEST_F(SyncSettingsTest, ClientIdIsMadeOnceAndNeverChanges) {
    const std::string first = settings.clientId();
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(settings.clientId(), first);
    EXPECT_EQ(SyncSettings(fixture.db()).clientId(), first);
    EXPECT_EQ(rowsOf("sync.client_id"), 1);
}

TEST_F(SyncSettingsTest, MarksCountOnlyAsExactlyOneAndUserAndAliasesAreStored) {
    EXPECT_FALSE(settings.filesBackfilled());
    for (const char* stored : {"true", "01", "1 ", "yes"}) {
        settings.set("sync.files_backfilled", std::string(stored));
        EXPECT_FALSE(settings.filesBackfilled()) << stored;
    }
    settings.setFilesBackfilled();
    EXPECT_TRUE(settings.filesBackfilled());
    EXPECT_FALSE(settings.projectsBackfilled());
    settings.setProjectsBackfilled();
    EXPECT_TRUE(settings.projectsBackfilled());

    settings.setUser("ivanov", "Иванов И. И.");
    EXPECT_EQ(settings.get("sync.login"), "ivanov");
    EXPECT_EQ(settings.userName(), "Иванов И. И.");

    EXPECT_EQ(settings.blobAlias("local-1"), std::nullopt);
    settings.setBlobAlias("local-1", "server-9");
    EXPECT_EQ(settings.get("sync.blob_alias.local-1"), "server-9");
    EXPECT_EQ(settings.blobAlias("local-1"), "server-9");
    settings.setBindBackup("/tmp/backup.sqlite");
    EXPECT_EQ(settings.get("sync.bind_backup"), "/tmp/backup.sqlite");
}

TEST_F(SyncSettingsTest, WritesInsideATransactionRollBackWithIt) {
    EXPECT_THROW(fixture.db().transaction([&] {
        settings.setCursor(7);
        throw std::runtime_error("abandoned");
    }),
                 std::runtime_error);
    EXPECT_FALSE(settings.isBound());
}

}  // namespace
}  // namespace norvane
