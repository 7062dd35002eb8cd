#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace norvane::test {

class HttpServerThread;
class TestCertificate;

using FakeJson = nlohmann::ordered_json;
// A socket of the relay: a descriptor on Linux, a SOCKET handle on Windows.
using FakeSocket = std::intptr_t;

// One request as the server received it. Over plain HTTP the headers are those of the request head, in the
// order sent; over HTTPS they come from the parsed request (sorted by name).
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A fault for the next `times` requests of one method and path (the path after the host, without query).
struct Fault {
    enum class Kind {
        DelayHead,      // wait `delay` before answering
        StallBody,      // send the body in `pieces` parts with `delay` before each part after the first
        CutBody,        // announce the whole body, send half of it and close
        Canned,         // answer `status` with `body` (JSON content type) instead of the endpoint
        ApplyThenDrop,  // run the endpoint, then close the connection without a byte of the answer
        Rewrite,        // run the endpoint, then let `rewrite` change its JSON answer
    };
    Kind kind;
    std::string method;
    std::string path;
    std::chrono::milliseconds delay{0};
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int times = 1;
    // Matching requests that pass untouched before the fault applies.
    int skip = 0;
    std::function<void(FakeJson&)> rewrite;
    int pieces = 2;
};

// The fake synchronisation server of the tests; see the top of fake_sync_server.cpp for its behaviour.
class FakeSyncServer {
  public:
    FakeSyncServer();
    ~FakeSyncServer();
    FakeSyncServer(const FakeSyncServer&) = delete;
    FakeSyncServer& operator=(const FakeSyncServer&) = delete;

    // "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>". The Windows build has no HTTPS listener:
    // its TLS is OpenSSL's, which the MinGW build lacks.
    std::string url() const;
#ifndef _WIN32
    std::string secureUrl() const;
#endif
    // The plain listener behind the relay, for benchmarks: no extra hop, headers recorded as parsed.
    std::string directUrl() const;
#ifndef _WIN32
    // The authority that signed the HTTPS certificate, for the client's test-only trust option.
    const std::filesystem::path& authorityFile() const;
#endif

    void addUser(const std::string& login, const std::string& password, const std::string& displayName);
    void setTokenLifetimes(std::int64_t accessSeconds, std::int64_t refreshSeconds);
    // Every access token handed out so far is now refused with 401 "token_expired".
    void expireAccessTokens();
    // A request that must refresh waits this long inside /auth/refresh before it is answered.
    void setRefreshDelay(std::chrono::milliseconds delay);
    // While held, a request to /auth/refresh waits inside it until released or the server stops.
    void holdRefresh();
    void releaseRefresh();

    // A change made by another client: stored and appended to the change log.
    void putRow(const std::string& table, FakeJson row);
    void deleteRow(const std::string& table, const std::string& id);
    std::optional<FakeJson> row(const std::string& table, const std::string& id) const;
    // Every row of the table, by id.
    std::map<std::string, FakeJson> rows(const std::string& table) const;
    std::int64_t headCursor() const;
    // At most this many changes per pull page, whatever the client asks for.
    void setPageSize(std::int64_t changes);
    // Whether a pull returns the changes the pulling client's own pushes made (the default) or leaves them
    // out; a client is known by the "client_id" of its sign-in.
    void setEchoOwnChanges(bool echo);

    void putFile(const std::string& blobId, std::string bytes);
    void removeFile(const std::string& blobId);
    std::optional<std::string> file(const std::string& blobId) const;

    void addFault(Fault fault);
    // What a created upload offers as "max_chunk_bytes"; nothing leaves the member out.
    void setMaxChunkOffer(std::optional<FakeJson> offer);

    // The next push of this operation is answered with these results in place of applying it (none leaves
    // the operation out of the answer); the script is used up by that push.
    void scriptResults(const std::string& operationId, std::vector<FakeJson> results);
    // Runs in the push endpoint with the pushed operations before any of them is applied.
    void onPush(std::function<void(const FakeJson& operations)> hook);
    // How many times the operation was applied: a known operation id is answered again, never re-applied.
    int applications(const std::string& operationId) const;

    std::vector<RecordedRequest> requests() const;
    int count(const std::string& method, const std::string& path) const;
    void clearRequests();

  private:
    struct Account {
        std::string password;
        std::string id;
        std::string displayName;
    };
    struct Change {
        std::int64_t cursor;
        std::string kind;
        std::string id;
        std::string action;
        FakeJson row;
        // The client whose push made the change; empty for a change made by the test.
        std::string origin;
    };
    struct Upload {
        std::string sha256;
        std::int64_t size = 0;
        std::string received;
    };

    void route(httplib::Server& server);
    void handle(const httplib::Request& request, httplib::Response& response);
    void dispatch(const httplib::Request& request, httplib::Response& response);
    bool authorize(const httplib::Request& request, httplib::Response& response);
    FakeJson issueTokens(const std::string& clientId);
    // The client id of the request's access token; empty when unknown.
    std::string clientOf(const httplib::Request& request) const;
    void logChange(const std::string& table, const std::string& id, const std::string& action,
                   const FakeJson& row);
    FakeJson applyOperation(const FakeJson& item);
    // The steps of applyOperation by kind; each fills the operation's result.
    FakeJson* existingDevice(const FakeJson& payload, FakeJson& result);
    void bumpDevice(FakeJson& device, FakeJson& result);
    void refuseChangedFields(const FakeJson& device, FakeJson conflicts, FakeJson& result);
    void createDevice(const FakeJson& payload, FakeJson& result);
    void editDevice(const FakeJson& payload, FakeJson& result);
    void addEntry(const FakeJson& payload, FakeJson& result);
    void attach(const FakeJson& payload, FakeJson& result);
    void putRowLocked(const std::string& table, FakeJson row);
    // The current membership that holds the slot an install names, if any.
    const FakeJson* slotHolder(const FakeJson& payload) const;
    void installMembership(const FakeJson& payload);
    void removeMembership(const FakeJson& payload);
    void putEvent(const std::string& id, const std::string& deviceId, const std::string& type,
                  const FakeJson& title, const FakeJson& description, const FakeJson& occurredAt,
                  const FakeJson& details, const FakeJson& actor);
    void putIdentifier(const std::string& id, const FakeJson& payload, const FakeJson& code, bool primary,
                       const std::string& kind);

    void login(const httplib::Request& request, httplib::Response& response);
    void refresh(const httplib::Request& request, httplib::Response& response);
    void pull(const httplib::Request& request, httplib::Response& response);
    void push(const httplib::Request& request, httplib::Response& response);
    void snapshot(httplib::Response& response);
    void createUpload(const httplib::Request& request, httplib::Response& response);
    void uploadChunk(const std::string& blobId, const httplib::Request& request, httplib::Response& response);
    void finalizeUpload(const std::string& blobId, httplib::Response& response);
    void download(const std::string& blobId, const httplib::Request& request, httplib::Response& response);

    // The relay in front of the plain listener records each request head as sent.
    void acceptLoop();
    void relay(FakeSocket client);

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::int64_t accessLifetime_ = 3600;
    std::int64_t refreshLifetime_ = 30 * 24 * 3600;
    std::set<std::string> accessTokens_;
    std::set<std::string> expiredAccessTokens_;
    std::set<std::string> refreshTokens_;
    std::int64_t tokenSerial_ = 0;
    std::chrono::milliseconds refreshDelay_{0};
    bool refreshHeld_ = false;
    std::condition_variable refreshReleased_;
    std::map<std::string, std::map<std::string, FakeJson>> tables_;
    std::vector<Change> log_;
    std::int64_t pageSize_ = 0;
    bool echoOwnChanges_ = true;
    // The client id each token was handed out to; the origin of the changes of the push being applied.
    std::map<std::string, std::string> tokenClients_;
    std::string origin_;
    std::map<std::string, FakeJson> results_;
    std::map<std::string, std::vector<FakeJson>> scripted_;
    std::map<std::string, int> applied_;
    std::function<void(const FakeJson&)> pushHook_;
    std::map<std::string, std::string> files_;
    std::set<std::string> removedFiles_;
    std::map<std::string, Upload> uploads_;
    std::vector<Fault> faults_;
    std::optional<FakeJson> maxChunkOffer_ = FakeJson(1 << 20);
    std::vector<RecordedRequest> requests_;
    // Request heads by the relay's local port towards the inner listener; ports whose answer is dropped.
    std::map<int, RecordedRequest> heads_;
    std::set<int> dropPorts_;

    TempDir folder_;
#ifndef _WIN32
    std::unique_ptr<TestCertificate> certificate_;
#endif
    std::unique_ptr<HttpServerThread> inner_;
#ifndef _WIN32
    std::unique_ptr<HttpServerThread> secure_;
#endif
    FakeSocket listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::vector<std::thread> connectionThreads_;
    std::set<FakeSocket> openSockets_;
};

}  // namespace norvane::test
