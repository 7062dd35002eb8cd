/*
 * Runs ApiClient against a FakeSyncServer and checks both ends: the requests the server recorded,
 * and the results, exceptions and stored tokens on the client's side. The fixture supplies the
 * server, one user and a token store, and the tests steer them by queueing faults, moving the
 * stored expiry or changing the store during a request. Clients are often temporaries made for one
 * call, so a session passes from one to the next through the store alone. Tests that index or
 * count the recorded requests clear the record after signing in, because the login is a request
 * too.
 */
#include "sync/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>

#include "platform/protected_store.h"
#include "support/fake_sync_server.h"
#include "support/http_server.h"
#include "support/raw_tcp_server.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using test::FakeSyncServer;
using test::Fault;
using Headers = std::vector<std::pair<std::string, std::string>>;

// This build's platform, version and build number.
#ifdef _WIN32
const std::string clientHeader = "windows/" NORVANE_TEST_PROJECT_VERSION "+" NORVANE_TEST_BUILD_TEXT "/stage";
#else
// Both macros must expand to string literals, since they are joined with the text around them at
// compile time.
const std::string clientHeader = "linux/" NORVANE_TEST_PROJECT_VERSION "+" NORVANE_TEST_BUILD_TEXT "/stage";
#endif

class ApiClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The keyring outlives each test: every one starts signed out.
        store.clear();
        // Login, password and display name: signIn uses the first two, and the third must come
        // back in the login result.
        server.addUser("ivanov", "пароль", "Иванов И. И.");
    }
    // Waits until the server has received `count` requests of one method and path.
    bool arrived(const std::string& method, const std::string& path, int count = 1) {
        // The deadline turns a request that never comes into a false result instead of a test that
        // hangs. More requests than `count` also give true.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server.count(method, path) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    ApiClient client(std::chrono::milliseconds timeout = 2s) { return clientAt(server.url(), timeout); }
    // One timeout serves as both the head and the body limit. Clients made here share the store
    // and the id "client-1", which the sign-in test expects in the login body.
    ApiClient clientAt(const std::string& address, std::chrono::milliseconds timeout = 2s,
                       HttpTransportOptions transport = {}) {
        ApiClientOptions options;
        options.headTimeout = timeout;
        options.bodyTimeout = timeout;
        options.transport = std::move(transport);
        return ApiClient(address, "client-1", clientHeader, store, std::move(options));
    }
    // Signs in through the server, then lets the stored access token expire in `left`.
    Tokens signIn(std::chrono::seconds left = 3600s) {
        // Signing in goes through the server, so the tokens are ones it issued, and it leaves a
        // login request in the record. Only the expiry in the client's store moves afterwards: a
        // negative `left` gives a token the client takes for expired. The tokens are returned as
        // written, so that a test can later check the store against them.
        client().login("ivanov", "пароль");
        Tokens tokens = *store.read();
        tokens.accessExpiresAt = systemNow() + left;
        store.write(tokens);
        return tokens;
    }
    // Queues a fixed answer for the pull endpoint. `times` is 2 where the request sent again after
    // a refresh must meet the same refusal as the first.
    void cannedPull(int status, const std::string& body, Headers headers = {}, int times = 1) {
        Fault fault{Fault::Kind::Canned, "GET", "/api/v1/sync/pull"};
        fault.status = status;
        fault.body = body;
        fault.headers = std::move(headers);
        fault.times = times;
        server.addFault(fault);
    }
    // What is left of the server's address without its scheme is the value the Host header must
    // carry.
    std::string host() const { return server.url().substr(std::string("http://").size()); }

    FakeSyncServer server;
    // Declared before the store because members are built in order of declaration and the store
    // takes the keyring.
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    SecureTokenStore store{"norvane.tokens.api", keyring};
};

// One table row per call, each compared with the request as the server received it. The header
// lists are compared in order, so a header that is added, missing or moved fails the row.
TEST_F(ApiClientTest, EveryEndpointSendsItsMethodPathQueryHeadersAndBody) {
    EXPECT_EQ(client().login("ivanov", "пароль").displayName, "Иванов И. И.");
    // Read once after the login: the fresh token is far from its expiry, so no refresh slips in
    // between the cases and each call gives exactly one request with this token.
    const std::string bearer = "Bearer " + store.read()->access;
    server.putFile("a/b c", "0123456789");

    struct Case {
        const char* name;
        std::function<void(ApiClient&)> call;
        const char* method;
        // Percent-encoded as sent: the id "blob 1/x" appears as "blob%201%2Fx", so its slash does
        // not add a path segment.
        std::string path;
        const char* query;
        Headers headers;
        // Keeps the length beside the bytes, because the uploaded chunk starts with a zero byte
        // that would end a C string.
        std::string body;
    };
    const std::string json = "application/json; charset=utf-8";
    // The payload has "b" before "a" to show that the order of members survives parsing and
    // sending. The Cyrillic letter goes out unescaped, and Content-Length counts bytes, not
    // letters.
    const std::string pushBody =
        R"({"operations":[{"operation_id":"op-1","kind":"note","payload":{"b":1,"a":"ж"}}]})";
    // The call passes no file name, and the body still names the member, with null.
    const std::string uploadBody =
        R"({"blob_id":"blob-1","sha256":"ab12","size_bytes":10,"mime_type":"image/png","filename":null})";
    // The logout case has to stay last: it empties the store, and a case after it would have no
    // token to send.
    const std::vector<Case> cases = {
        {"pull",
         [](ApiClient& c) { c.pull(7); },
         "GET",
         "/api/v1/sync/pull",
         "cursor=7&limit=500",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"X-Norvane-Client", clientHeader},
          {"Authorization", bearer}},
         ""},
        {"push",
         [](ApiClient& c) {
             c.push(Json::parse(R"([{"operation_id":"op-1","kind":"note","payload":{"b":1,"a":"ж"}}])"));
         },
         "POST",
         "/api/v1/sync/push",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"Content-Type", json},
          {"X-Norvane-Client", clientHeader},
          {"Authorization", bearer},
          {"Content-Length", std::to_string(pushBody.size())}},
         pushBody},
        {"snapshot",
         [](ApiClient& c) { c.snapshot(); },
         "GET",
         "/api/v1/sync/snapshot",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"X-Norvane-Client", clientHeader},
          {"Authorization", bearer}},
         ""},
        {"createUpload",
         [](ApiClient& c) { c.createUpload("blob-1", std::nullopt, "image/png", "ab12", 10); },
         "POST",
         "/api/v1/uploads",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"Content-Type", json},
          {"X-Norvane-Client", clientHeader},
          {"Authorization", bearer},
          {"Content-Length", std::to_string(uploadBody.size())}},
         uploadBody},
        {"uploadChunk",
         [](ApiClient& c) { c.uploadChunk("blob-1", 0, std::string("\x00\xff", 2)); },
         "PATCH",
         "/api/v1/uploads/blob-1",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"X-Norvane-Client", clientHeader},
          {"Content-Type", "application/offset+octet-stream"},
          {"Upload-Offset", "0"},
          {"Authorization", bearer},
          {"Content-Length", "2"}},
         std::string("\x00\xff", 2)},
        {"finalizeUpload",
         [](ApiClient& c) { c.finalizeUpload("blob 1/x"); },
         "POST",
         "/api/v1/uploads/blob%201%2Fx/finalize",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"X-Norvane-Client", clientHeader},
          {"Authorization", bearer},
          {"Content-Length", "0"}},
         ""},
        {"downloadRange",
         [](ApiClient& c) { c.downloadRange("a/b c", 2, 5); },
         "GET",
         "/api/v1/files/a%2Fb%20c",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"X-Norvane-Client", clientHeader},
          {"Range", "bytes=2-5"},
          {"Authorization", bearer}},
         ""},
        {"logout",
         [](ApiClient& c) { c.logout(); },
         "POST",
         "/api/v1/auth/logout",
         "",
         {{"Host", host()},
          {"Accept", "application/json"},
          {"X-Norvane-Client", clientHeader},
          {"Authorization", bearer},
          {"Content-Length", "0"}},
         ""},
    };
    ApiClient api = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the login and the earlier cases, so that the one request left is this case's.
        server.clearRequests();
        try {
            c.call(api);
        } catch (const ApiException&) {
            // Only the request matters here (finalizing an unknown upload is refused).
        }
        const auto requests = server.requests();
        // An assertion that ends the test, because the checks below index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(requests[0].headers, c.headers);
        EXPECT_EQ(requests[0].body, c.body);
    }
}

TEST_F(ApiClientTest, SignInSendsTheLoginAndARefreshSendsTheRefreshToken) {
    client().login("ivanov", "пароль");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/auth/login");
    EXPECT_EQ(requests[0].body, R"({"login":"ivanov","password":"пароль","client_id":"client-1"})");
    // Taken before the pull below, whose refresh writes the store again.
    const std::string refreshToken = store.read()->refresh;
    // No Authorization header stands in this list or in the one for the refresh: both requests
    // prove themselves by their bodies.
    EXPECT_EQ(requests[0].headers, (Headers{{"Host", host()},
                                            {"Accept", "application/json"},
                                            {"Content-Type", "application/json; charset=utf-8"},
                                            {"X-Norvane-Client", clientHeader},
                                            {"Content-Length", std::to_string(requests[0].body.size())}}));

    Tokens tokens = *store.read();
    // An expiry of now makes the token due, so the pull has to send a refresh before its own
    // request: two requests, in that order.
    tokens.accessExpiresAt = systemNow();
    store.write(tokens);
    server.clearRequests();
    client().pull(0);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/refresh");
    EXPECT_EQ(requests[0].body, R"({"refresh_token":")" + refreshToken + R"("})");
    EXPECT_EQ(requests[0].headers, (Headers{{"Host", host()},
                                            {"Accept", "application/json"},
                                            {"Content-Type", "application/json; charset=utf-8"},
                                            {"X-Norvane-Client", clientHeader},
                                            {"Content-Length", std::to_string(requests[0].body.size())}}));
    EXPECT_EQ(requests[1].path, "/api/v1/sync/pull");
}

TEST_F(ApiClientTest, ALoginStoresTheTokensWithTheirExpiries) {
    // The login falls between two readings of the clock, so the expiry must lie between each
    // reading plus 3600 seconds. No exact time is needed.
    const Instant before = systemNow();
    const LoginResult result = client().login("ivanov", "пароль");
    EXPECT_EQ(result.login, "ivanov");
    EXPECT_EQ(result.displayName, "Иванов И. И.");
    const auto tokens = store.read();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->access, "access-1");
    EXPECT_EQ(tokens->refresh, "refresh-1");
    EXPECT_GE(tokens->accessExpiresAt, before + 3600s);
    EXPECT_LE(tokens->accessExpiresAt, systemNow() + 3600s);
    // Thirty days less one hour, 2592000 - 3600 = 2588400 seconds. The exact match holds when both
    // expiries are counted from the same reading of the clock, whatever that reading was.
    EXPECT_EQ(tokens->refreshExpiresAt - tokens->accessExpiresAt,
              std::chrono::seconds(30 * 24 * 3600 - 3600));
    // A second client knows of the login because it reads the same store.
    EXPECT_TRUE(client().hasLogin());
}

TEST_F(ApiClientTest, AWrongPasswordIsAnApiExceptionAndAMalformedAnswerStoresNothing) {
    try {
        client().login("ivanov", "не тот");
        ADD_FAILURE() << "signed in";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.code(), "invalid_credentials");
        EXPECT_EQ(error.message(), "Неверный логин или пароль");
    }
    EXPECT_EQ(store.read(), std::nullopt);

    // Tokens from a good login are in the store before the bad answers, so the loop shows that a
    // failed login leaves them as they were, neither replaced nor cleared.
    const Tokens earlier = signIn();
    const std::string tokens =
        R"("access_token":"a","refresh_token":"r","expires_in":60,"refresh_expires_in":600)";
    const std::string user = R"("id":"u","login":"ivanov","display_name":"И","role":"engineer")";
    // Each answer breaks one thing: no user, a user that is a text, a user without its role, a
    // numeric id, a lifetime given as text, no refresh token, and a lifetime of 1e300 seconds. The
    // token part is otherwise complete, so a client that stored tokens before reading the whole
    // answer would fail here.
    const std::vector<std::string> answers = {
        "{" + tokens + "}",
        "{" + tokens + R"(,"user":"ivanov"})",
        "{" + tokens + R"(,"user":{"id":"u","login":"ivanov","display_name":"И"}})",
        "{" + tokens + R"(,"user":{"id":5,"login":"ivanov","display_name":"И","role":"engineer"}})",
        R"({"access_token":"a","refresh_token":"r","expires_in":"60","refresh_expires_in":600,"user":{)" +
            user + "}}",
        R"({"access_token":"a","expires_in":60,"refresh_expires_in":600,"user":{)" + user + "}}",
        R"({"access_token":"a","refresh_token":"r","expires_in":1e300,"refresh_expires_in":600,"user":{)" +
            user + "}}",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        Fault fault{Fault::Kind::Canned, "POST", "/api/v1/auth/login"};
        fault.body = answer;
        server.addFault(fault);
        // The kind of exception is left open; what counts is that the call throws and the store
        // stays the same.
        EXPECT_ANY_THROW(client().login("ivanov", "пароль"));
        EXPECT_EQ(store.read(), earlier);
    }
}

// The exception a pull must end with: ApiException, AuthRequired or ValueTypeError.
enum class Raised { Api, Auth, Type };

TEST_F(ApiClientTest, RefusedAndUnreadableAnswersMapToTheirErrors) {
    struct Case {
        int status;
        std::string body;
        Raised raised;
        // Compared only for Raised::Api, as is serverError. An AuthRequired is checked by its
        // message, and a ValueTypeError by its type alone.
        const char* code;
        std::string message;
        const char* serverError;
    };
    // When the body holds an "error" object, its code and message are used, and a missing one gets
    // a default: {"message":"Плохо"} gives the code "error", {"code":"boom"} the general server
    // error text. Without such an object the code is "http_error" and the message carries the
    // status. A 200 has two ways to fail: text that is not JSON, an invalid UTF-8 byte included,
    // is "bad_response", while good JSON of the wrong shape, like [1], is a type error.
    const Case cases[] = {
        {500, "<html>oops</html>", Raised::Api, "http_error", "Сервер ответил кодом 500", "{}"},
        {500, R"({"error":{"code":"boom"}})", Raised::Api, "boom", "Ошибка сервера", R"({"code":"boom"})"},
        {409, R"({"error":{"code":"cursor_ahead","message":"Курсор впереди","cursor":3}})", Raised::Api,
         "cursor_ahead", "Курсор впереди",
         R"({"code":"cursor_ahead","message":"Курсор впереди","cursor":3})"},
        {422, R"({"error":{"message":"Плохо"}})", Raised::Api, "error", "Плохо", R"({"message":"Плохо"})"},
        {422, R"({"error":"text"})", Raised::Api, "http_error", "Сервер ответил кодом 422", "{}"},
        {404, "[1]", Raised::Api, "http_error", "Сервер ответил кодом 404", "{}"},
        {302, "", Raised::Api, "http_error", "Сервер ответил кодом 302", "{}"},
        {403, R"({"error":{"code":"forbidden","message":"Нет прав"}})", Raised::Api, "forbidden", "Нет прав",
         R"({"code":"forbidden","message":"Нет прав"})"},
        {200, "not json", Raised::Api, "bad_response", "Сервер ответил не JSON", "{}"},
        {200, "{\"changes\":[\xff]}", Raised::Api, "bad_response", "Сервер ответил не JSON", "{}"},
        {200, "[1]", Raised::Type, "", "", ""},
        {401, R"({"error":{"code":"account_locked","message":"Учётная запись заблокирована"}})", Raised::Auth,
         "", "Учётная запись заблокирована", ""},
        {401, "denied", Raised::Auth, "", "Сервер ответил кодом 401", ""},
        {401, R"({"error":{"code":"other"}})", Raised::Auth, "", "Ошибка сервера", ""},
    };
    const Tokens tokens = signIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The redirect points back at this server, so that following it would show up as a second
        // request in the record.
        cannedPull(c.status, c.body,
                   c.status == 302 ? Headers{{"Location", server.url() + "/elsewhere"}} : Headers{});
        server.clearRequests();
        try {
            client().pull(0);
            ADD_FAILURE() << "no failure";
        } catch (const ApiException& error) {
            EXPECT_EQ(c.raised, Raised::Api);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.serverError().dump(), c.serverError);
        } catch (const AuthRequired& error) {
            EXPECT_EQ(c.raised, Raised::Auth);
            EXPECT_EQ(error.message(), c.message);
        } catch (const ValueTypeError&) {
            EXPECT_EQ(c.raised, Raised::Type);
        }
        // One request each: no redirect followed, no refresh for a 401 of another code.
        EXPECT_EQ(server.requests().size(), 1u);
        // Even the refusals that ask for a new sign-in leave the tokens in place.
        EXPECT_EQ(store.read(), tokens);
    }
}

TEST_F(ApiClientTest, AnExpiredTokenIsRefreshedOnceAndTheRequestSentAgain) {
    signIn();
    // The server stops accepting the token while the stored expiry is still an hour away, so the
    // client learns of it only from the 401. The pull is then counted twice, once refused and once
    // with the new token.
    server.expireAccessTokens();
    EXPECT_NO_THROW(client().pull(0));
    EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1);
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 2);
    EXPECT_EQ(store.read()->access, "access-2");

    // A second 401 after the resend ends the request; the tokens stay.
    server.clearRequests();
    // Both the first pull and the one sent again get token_expired. The client must stop after one
    // refresh; trying again on each such answer could go on without end.
    cannedPull(401, R"({"error":{"code":"token_expired","message":"Срок истёк"}})", {}, 2);
    try {
        client().pull(0);
        ADD_FAILURE() << "no failure";
    } catch (const AuthRequired& error) {
        EXPECT_EQ(error.message(), "Срок истёк");
    }
    EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1);
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 2);
    // The refresh itself succeeded, so its new token is kept although the pull failed.
    EXPECT_EQ(store.read()->access, "access-3");
}

TEST_F(ApiClientTest, AnAccessTokenCloseToItsExpiryIsRefreshedFirst) {
    struct Case {
        std::chrono::seconds left;
        int refreshes;
    };
    // A token with 20 seconds left is refreshed and one with 40 is not, so the client's margin
    // lies between the two. The last case is a token already a minute past its expiry.
    for (const Case& c : {Case{20s, 1}, Case{40s, 0}, Case{-60s, 1}}) {
        SCOPED_TRACE(c.left.count());
        const Tokens tokens = signIn(c.left);
        server.clearRequests();
        client().pull(0);
        EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), c.refreshes);
        // Both sides are truth values: the access token must have changed exactly when a refresh
        // was expected.
        EXPECT_EQ(store.read()->access != tokens.access, c.refreshes == 1);
    }
}

TEST_F(ApiClientTest, ARefreshRefusedClearsTheStoreAndOneThatTimesOutKeepsIt) {
    // Tokens this server did not issue, with 10 seconds left on the access token. That is close
    // enough to the expiry for the client to refresh first, and the server refuses the refresh.
    Tokens unknown{"access-x", "refresh-x", systemNow() + 10s, systemNow() + 3600s};
    store.write(unknown);
    try {
        client().pull(0);
        ADD_FAILURE() << "no failure";
    } catch (const AuthRequired& error) {
        EXPECT_EQ(error.message(), "Сессия истекла");
    }
    EXPECT_EQ(store.read(), std::nullopt);
    // With the refresh refused, the pull itself is not sent.
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 0);

    // These tokens are real ones, and only the answer to the refresh is late: 400 ms against a
    // limit of 100 ms. A timeout does not say that the session is over, so the user must stay
    // signed in.
    const Tokens tokens = signIn(10s);
    server.addFault(Fault{Fault::Kind::DelayHead, "POST", "/api/v1/auth/refresh", 400ms});
    try {
        client(100ms).pull(0);
        ADD_FAILURE() << "no failure";
    } catch (const NetworkFailure& error) {
        EXPECT_EQ(error.message(), "Сервер не ответил вовремя");
    }
    EXPECT_EQ(store.read(), tokens);
}

TEST_F(ApiClientTest, TwoRequestsThatFindAnExpiredTokenShareOneRefresh) {
    signIn(-1s);
    // The refresh is held at the server long after the second request has come to wait for it.
    server.setRefreshDelay(1500ms);
    // Both threads use this one client; the test is about requests that share it.
    ApiClient api = client();
    std::thread other([&] { api.pull(0); });
    // The second pull starts only when the first one's refresh has reached the server, so it is
    // sure to come while that refresh is in flight.
    ASSERT_TRUE(arrived("POST", "/api/v1/auth/refresh"));
    api.pull(0);
    other.join();
    // One refresh for two pulls: the request that waited took the new token instead of asking for
    // another.
    EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1);
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 2);
}

TEST_F(ApiClientTest, ASignOutDuringARefreshInFlightLeavesTheStoreEmpty) {
    signIn(-1s);
    // The server keeps back its answer to the refresh until releaseRefresh, so the store is
    // cleared during the refresh by design and not by luck of timing.
    server.holdRefresh();
    ApiClient api = client();
    // Written by the request's thread and read only after join, so it needs no lock.
    std::optional<std::string> failure;
    std::thread request([&] {
        try {
            api.pull(0);
        } catch (const AuthRequired& error) {
            failure = error.message();
        }
    });
    // Records the failure and goes on, because the held refresh must still be released and the
    // thread joined before the test ends.
    if (!arrived("POST", "/api/v1/auth/refresh")) ADD_FAILURE() << "no refresh";
    // The sign-out of another client clears the store while the refresh waits for its answer.
    store.clear();
    server.releaseRefresh();
    request.join();
    EXPECT_EQ(failure, "Нужно войти заново");
    // The server's answer brought new tokens, but writing them would undo the sign-out. The client
    // has to notice that the store was emptied while it waited.
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1);
    EXPECT_EQ(server.count("GET", "/api/v1/sync/pull"), 0);
}

TEST_F(ApiClientTest, AnAuthorizedRequestWithoutTokensNeedsASignIn) {
    try {
        client().pull(0);
        ADD_FAILURE() << "no failure";
    } catch (const AuthRequired& error) {
        EXPECT_EQ(error.message(), "Нужно войти заново");
    }
    // The empty store is enough to refuse the call, so nothing reaches the server.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(client().hasLogin());
}

TEST_F(ApiClientTest, SignOutClearsTheTokensEvenWhenTheServerIsUnreachable) {
    signIn();
    // Starting a server and stopping it again gives an address where nothing listens any more. The
    // logout sent there must neither throw nor keep the tokens.
    test::HttpServerThread closed;
    closed.start();
    const std::string address = closed.baseUrl();
    closed.stop();
    clientAt(address).logout();
    EXPECT_EQ(store.read(), std::nullopt);

    // The first logout emptied the store, so the second needs a new login. The count of one below
    // is this logout's, as the first went to the closed address.
    signIn();
    client().logout();
    EXPECT_EQ(store.read(), std::nullopt);
    EXPECT_EQ(server.count("POST", "/api/v1/auth/logout"), 1);
}

TEST_F(ApiClientTest, TransportFaultsBecomeNetworkFailures) {
    signIn();
    struct Case {
        Fault fault;
        std::string message;
        // Short for the cases that wait out the client, long enough for the others on a loaded machine.
        std::chrono::milliseconds timeout;
    };
    // The first two delays of 400 ms outlast the 150 ms limit, one before the head and one within
    // the body, and both read as a timeout. The last two end the connection at once, and their 10
    // second limit keeps a slow machine from turning them into timeouts as well.
    const Case cases[] = {
        {Fault{Fault::Kind::DelayHead, "GET", "/api/v1/sync/pull", 400ms}, "Сервер не ответил вовремя",
         150ms},
        {Fault{Fault::Kind::StallBody, "GET", "/api/v1/sync/pull", 400ms}, "Сервер не ответил вовремя",
         150ms},
        {Fault{Fault::Kind::CutBody, "GET", "/api/v1/sync/pull"},
         "Нет связи с сервером: сервер оборвал ответ, не передав его до конца", 10s},
        {Fault{Fault::Kind::ApplyThenDrop, "GET", "/api/v1/sync/pull"},
         "Нет связи с сервером: сервер прислал пустой ответ", 10s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        server.addFault(c.fault);
        try {
            client(c.timeout).pull(0);
            ADD_FAILURE() << "no failure";
        } catch (const NetworkFailure& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }

    try {
        // Here the connection itself is refused, which has a message of its own, apart from a
        // connection that opens and then breaks.
        clientAt(test::closedPortUrl()).pull(0);
        ADD_FAILURE() << "no failure";
    } catch (const NetworkFailure& error) {
        EXPECT_EQ(error.message(), "Нет связи с сервером: сервер не принимает подключение");
    }
}

TEST_F(ApiClientTest, APushAppliedButNotAnsweredIsConfirmedOnceWhenSentAgain) {
    signIn();
    // The row starts at version 1, so its version later tells how often the edit was applied.
    server.putRow("devices", test::FakeJson{{"id", "d1"}, {"display_name", "Щит"}, {"version", 1}});
    const Json items =
        Json::parse(R"([{"operation_id":"op-7","kind":"update_device","payload":{"device_id":"d1",)"
                    R"("changes":{"display_name":{"old":"Щит","new":"Щит 2"}}}}])");
    // The server carries out the push and then drops the connection, so the client cannot tell
    // whether it took effect.
    server.addFault(Fault{Fault::Kind::ApplyThenDrop, "POST", "/api/v1/sync/push"});
    EXPECT_THROW(client().push(items), NetworkFailure);
    // The same items go out again with the same operation id, op-7, by which the server knows the
    // operation. It answers "confirmed" without applying the edit anew: the version is 2, where a
    // second application would have made it 3.
    const Json answer = client().push(items);
    EXPECT_EQ(answer["results"][0]["status"], "confirmed");
    EXPECT_EQ(server.row("devices", "d1")->at("version"), 2);
    EXPECT_EQ(server.headCursor(), 2);
}

#ifndef _WIN32
// The test's HTTPS server is OpenSSL's, which the Windows build lacks.
TEST_F(ApiClientTest, TheHttpsListenerIsRefusedUntilItsAuthorityIsTrustedByTheTestOption) {
    // A sanitized handshake on a loaded machine can take seconds; this case is about trust, not time.
    constexpr auto patient = 30s;
    try {
        // No authority is given here, so the handshake must fail and the login and password stay
        // unsent.
        clientAt(server.secureUrl(), patient).login("ivanov", "пароль");
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const NetworkFailure& error) {
        EXPECT_EQ(error.message(),
                  "Не удалось установить защищённое соединение: сертификат сервера не прошёл проверку");
    }
    EXPECT_EQ(store.read(), std::nullopt);
    // The same address and login as above with only the authority's file added, so trust alone
    // makes the difference.
    EXPECT_EQ(clientAt(server.secureUrl(), patient, HttpTransportOptions{server.authorityFile()})
                  .login("ivanov", "пароль")
                  .login,
              "ivanov");
}
#endif

TEST_F(ApiClientTest, ChunkOffsetsAndRangeTotalsComeFromTheAnswerOrTheBytes) {
    signIn();
    ApiClient api = client();
    api.createUpload("blob-1", std::string("a.txt"), std::nullopt, "00", 6);
    // Three bytes from offset 0 put the next offset at 3.
    EXPECT_EQ(api.uploadChunk("blob-1", 0, "abc"), 3);

    // This answer has no Upload-Offset header, so the client works out the next offset from what
    // it sent: 3 + 3 = 6.
    Fault noHeader{Fault::Kind::Canned, "PATCH", "/api/v1/uploads/blob-1"};
    noHeader.status = 204;
    server.addFault(noHeader);
    EXPECT_EQ(api.uploadChunk("blob-1", 3, "def"), 6);

    server.putFile("f1", "0123456789");
    // Both ends of a range are included: 2 to 5 is four bytes. The total of 10 is the size of the
    // file, not of the part.
    const DownloadedRange part = api.downloadRange("f1", 2, 5);
    EXPECT_EQ(part.bytes, "2345");
    EXPECT_EQ(part.totalSize, 10);

    // An answer with the whole file and no Content-Range. The client hands on all ten bytes
    // without cutting out the range, and takes the total from their number.
    Fault whole{Fault::Kind::Canned, "GET", "/api/v1/files/f1"};
    whole.body = "0123456789";
    server.addFault(whole);
    const DownloadedRange all = api.downloadRange("f1", 2, 5);
    EXPECT_EQ(all.bytes, "0123456789");
    EXPECT_EQ(all.totalSize, 10);

    try {
        api.downloadRange("f1-gone", 0, 1);
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.status(), 404);
    }
}

TEST_F(ApiClientTest, ARangeMustArriveWithinTheBodyLimitEvenWhileBytesKeepComing) {
    // Ten bytes, one at a time, `gap` apart: each gap is well within the limit, the whole body is not.
    test::HttpServerThread files;
    files.server().Get(
        R"(/api/v1/files/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
            // Nine gaps of 100 ms make about 900 ms for "trickled", more than twice the 400 ms
            // limit used below, though no single gap comes near it. Any other name is sent without
            // a pause.
            const auto gap = std::chrono::milliseconds(request.matches[1] == "trickled" ? 100 : 0);
            response.status = 206;
            response.set_header("Content-Range", "bytes 0-9/10");
            response.set_chunked_content_provider("application/octet-stream",
                                                  [gap](size_t, httplib::DataSink& sink) {
                                                      for (char c = '0'; c <= '9'; ++c) {
                                                          // The server's own pace, not an order of threads.
                                                          if (c != '0') std::this_thread::sleep_for(gap);
                                                          sink.write(&c, 1);
                                                      }
                                                      // Ends the chunked body; without it the client would
                                                      // go on waiting for more, even for "quick".
                                                      sink.done();
                                                      return true;
                                                  });
        });
    files.start();
    // The login goes to the fixture's server, while the client below talks to `files`. The two
    // share the token store, so the ranges are requested with a valid token.
    signIn();
    std::string received;
    const auto sink = [&received](std::string_view chunk) { received.append(chunk); };
    ApiClient files400 = clientAt(files.baseUrl(), 400ms);
    // The quick file shows that the limit and the server's handler work for a normal body, so the
    // failure below comes from the pace alone.
    EXPECT_EQ(files400.streamRange("quick", 0, 9, 10, sink).received, 10);
    EXPECT_EQ(received, "0123456789");
    EXPECT_THROW(files400.streamRange("trickled", 0, 9, 10, sink), NetworkFailure);
}

// A plain test without the fixture, as the header depends on neither a server nor the token store.
TEST(ClientHeader, AnnouncesThisPlatformWithTheBuildsVersionAndTheStageChannel) {
    EXPECT_EQ(buildClientHeader(), clientHeader);
}

}  // namespace
}  // namespace norvane
