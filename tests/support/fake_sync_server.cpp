// The fake synchronisation server of the tests (never started by the application).
//
// Behaviour choices:
// - Plain HTTP on 127.0.0.1 goes through a small relay in front of the cpp-httplib listener, so each
//   request head is recorded byte for byte, with its headers in the order sent; the relay also drops a
//   connection on request. HTTPS is served by a second listener with a certificate signed by an authority
//   made at start; there the recorded headers are the parsed ones (sorted by name).
// - Sign-in: accounts are added by the test. Tokens are "access-<n>" and "refresh-<n>"; a refresh token works
//   once. An unknown access token is refused with 401 "invalid_token", an expired one with 401
//   "token_expired".
// - Tables are kept in memory, one map of rows by id per table, and every change (by a push or by the
//   test) is appended to one change log whose position is the cursor. A pull returns the changes after the
//   cursor, this client's own included unless the test leaves them out (a client is known by the client id
//   it signed in with); a cursor beyond the log is refused with 409 "cursor_ahead".
// - Push is idempotent by "operation_id": a known id gets its first result again and changes nothing. A test
//   may script the answer to an operation's next push (any results, or none) in place of applying it, and may
//   hook the endpoint to look at the client's database while the request is in flight.
// - Pushed operations change the tables and the change log as a server would, so that other clients see
//   them in their pulls and in the snapshot: "create_device" stores the device (with its primary code),
//   "update_device" the changed fields (and the status event it names), "archive_device" and
//   "restore_device" the archive mark, "device_event" the entry (and its status change), "attachment" the
//   file record and its link once the file is uploaded (else failed_retryable "file_not_uploaded"),
//   "detach_attachment" the removal, "add_identifier" the code, "install" and "remove" the membership
//   with its event (an install into a slot another device holds is a conflict "slot_taken"), and the four
//   project operations the project or the device's link to it. Every other kind ("replace", "change_code",
//   "retire_identifier", "correct_event"), and an operation without the ids of the rows it would write (or,
//   for a file, without its checksum), as the push tests send them, is confirmed without touching the tables.
// - Conflicts are detected per field: an "update_device" whose change's "old" differs from the server's
//   current value of that field, or a "device_event" whose status change's "old" differs from the current
//   status, is a conflict (whatever the versions say, so edits of different fields made apart both pass),
//   answered "fields_changed" with the details listing those fields ({field, server, client_new,
//   client_old}) and the server version; an edit that changes the device answers its new version as
//   "device_version". An operation on a device the server lacks is failed_permanent "not_found".
// - Uploads: created by blob id; chunks must start at the received length (409 "offset_mismatch" with the
//   offset otherwise); finalize checks the size ("upload_incomplete") and the SHA-256 ("checksum_mismatch",
//   which also restarts the upload). Downloads serve one "bytes=a-b" range with status 206 and Content-Range
//   themselves, a whole file with 200 when no range is asked; a removed file is 410. Their answers (errors
//   included) go out chunked, so that cpp-httplib neither slices them by the Range header nor announces a
//   length; a cut body there ends the stream after half of it.
// - Faults are set per method and path for a number of requests and apply before the endpoint runs (delay,
//   canned answer) or to its answer (stalled or cut body, dropped connection after the endpoint has run);
//   a fault may let a number of matching requests pass first.
//   A JSON answer may also be rewritten by the test.
// - The pull page holds at most the client's limit, or fewer when the test sets a smaller page size.

#include "support/fake_sync_server.h"

#include <httplib.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/sha256.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "support/http_server.h"
#ifndef _WIN32
#include "support/test_certificate.h"
#endif

namespace norvane::test {

namespace {

const char* const tableNames[] = {
    "device_types",         "locations",  "devices",          "device_identifiers", "device_events",
    "assembly_memberships", "file_blobs", "attachment_links", "projects",           "project_device_links"};

void sendError(httplib::Response& response, int status, const std::string& code, const std::string& message,
               FakeJson extra = FakeJson::object()) {
    FakeJson error = FakeJson::object();
    error["code"] = code;
    error["message"] = message;
    for (const auto& [key, value] : extra.items()) error[key] = value;
    response.status = status;
    response.set_content(FakeJson{{"error", error}}.dump(), "application/json");
}

void sendJson(httplib::Response& response, const FakeJson& body, int status = 200) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

std::optional<FakeJson> bodyOf(const httplib::Request& request) {
    FakeJson value = FakeJson::parse(request.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

#ifdef _WIN32
// Windows' own SHA-256 (CNG), the one the client hashes with there; the build has no OpenSSL.
std::string sha256Of(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hexDigest();
}
#else
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}
#endif

RecordedRequest parseHead(const std::string& head) {
    RecordedRequest recorded;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.rfind(' ');
    recorded.method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const size_t question = target.find('?');
    recorded.path = target.substr(0, question);
    if (question != std::string::npos) recorded.query = target.substr(question + 1);
    size_t start = lineEnd + 2;
    while (start < head.size()) {
        lineEnd = head.find("\r\n", start);
        if (lineEnd == std::string::npos || lineEnd == start) break;
        const std::string line = head.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        recorded.headers.emplace_back(line.substr(0, colon), value);
        start = lineEnd + 2;
    }
    return recorded;
}

// The member's value; null when it is missing or the value is not an object.
FakeJson member(const FakeJson& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? FakeJson() : *found;
}

bool isText(const FakeJson& value, const char* key) { return member(value, key).is_string(); }

// The current UTC time as the server writes its own times.
std::string nowText() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The relay's few socket calls in the forms of both systems.
#ifdef _WIN32
using PollEntry = WSAPOLLFD;
constexpr FakeSocket noSocket = static_cast<FakeSocket>(INVALID_SOCKET);
SOCKET nativeOf(FakeSocket socket) { return static_cast<SOCKET>(socket); }
int pollSockets(PollEntry* entries, unsigned count, int timeoutMs) {
    return ::WSAPoll(entries, count, timeoutMs);
}
void closeSocket(FakeSocket socket) { ::closesocket(nativeOf(socket)); }
void shutDownSocket(FakeSocket socket) { ::shutdown(nativeOf(socket), SD_BOTH); }
constexpr int sendFlags = 0;
using ByteCount = int;
#else
using PollEntry = pollfd;
constexpr FakeSocket noSocket = -1;
int nativeOf(FakeSocket socket) { return static_cast<int>(socket); }
int pollSockets(PollEntry* entries, unsigned count, int timeoutMs) {
    return ::poll(entries, count, timeoutMs);
}
void closeSocket(FakeSocket socket) { ::close(nativeOf(socket)); }
void shutDownSocket(FakeSocket socket) { ::shutdown(nativeOf(socket), SHUT_RDWR); }
constexpr int sendFlags = MSG_NOSIGNAL;
using ByteCount = ssize_t;
#endif

FakeSocket openSocket() { return static_cast<FakeSocket>(::socket(AF_INET, SOCK_STREAM, 0)); }

ByteCount receive(FakeSocket socket, char* buffer, size_t size) {
    return ::recv(nativeOf(socket), buffer, static_cast<int>(size), 0);
}

PollEntry pollEntry(FakeSocket socket) {
    PollEntry entry{};
    entry.fd = nativeOf(socket);
    entry.events = POLLIN;
    return entry;
}

bool writeAll(FakeSocket socket, const char* data, size_t size) {
    while (size > 0) {
        const ByteCount written = ::send(nativeOf(socket), data, static_cast<int>(size), sendFlags);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

FakeSyncServer::FakeSyncServer()
#ifndef _WIN32
    : certificate_(std::make_unique<TestCertificate>(folder_.path())),
      inner_(std::make_unique<HttpServerThread>()),
      secure_(std::make_unique<HttpServerThread>(*certificate_)) {
    route(secure_->server());
    secure_->start();
#else
    : inner_(std::make_unique<HttpServerThread>()) {
#endif
    route(inner_->server());
    inner_->start();

    listener_ = openSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(nativeOf(listener_), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(nativeOf(listener_), 64) != 0) {
        throw std::runtime_error("the fake server cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(nativeOf(listener_), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeSyncServer::~FakeSyncServer() {
    stopping_ = true;
    releaseRefresh();
    acceptThread_.join();
    closeSocket(listener_);
    {
        const std::lock_guard lock(connectionsMutex_);
        for (FakeSocket socket : openSockets_) shutDownSocket(socket);
    }
    for (auto& thread : connectionThreads_) thread.join();
    inner_->stop();
#ifndef _WIN32
    secure_->stop();
#endif
}

std::string FakeSyncServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeSyncServer::directUrl() const { return inner_->baseUrl(); }
#ifndef _WIN32
std::string FakeSyncServer::secureUrl() const { return secure_->baseUrl(); }
const std::filesystem::path& FakeSyncServer::authorityFile() const { return certificate_->authorityFile(); }
#endif

void FakeSyncServer::acceptLoop() {
    while (!stopping_) {
        PollEntry waiting = pollEntry(listener_);
        if (pollSockets(&waiting, 1, 20) <= 0) continue;
        const auto client = static_cast<FakeSocket>(::accept(nativeOf(listener_), nullptr, nullptr));
        if (client == noSocket) continue;
        const std::lock_guard lock(connectionsMutex_);
        openSockets_.insert(client);
        connectionThreads_.emplace_back([this, client] { relay(client); });
    }
}

void FakeSyncServer::relay(FakeSocket client) {
    const FakeSocket inner = openSocket();
    {
        const std::lock_guard lock(connectionsMutex_);
        openSockets_.insert(inner);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(inner_->port()));
    int localPort = -1;
    std::string head;
    // Large hops, so that a relayed body costs few wake-ups of the three threads it passes through.
    std::vector<char> room(256 * 1024);
    char* const buffer = room.data();
    if (::connect(nativeOf(inner), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        ::getsockname(nativeOf(inner), reinterpret_cast<sockaddr*>(&address), &length);
        localPort = ntohs(address.sin_port);
        // The head as sent, recorded before the inner listener sees it.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ByteCount got = receive(client, buffer, room.size());
            if (got <= 0) break;
            head.append(buffer, static_cast<size_t>(got));
        }
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            {
                const std::lock_guard lock(mutex_);
                heads_[localPort] = parseHead(head.substr(0, end + 2));
            }
            bool open = writeAll(inner, head.data(), head.size());
            while (open && !stopping_) {
                PollEntry sockets[2] = {pollEntry(client), pollEntry(inner)};
                if (pollSockets(sockets, 2, 50) < 0) break;
                if (sockets[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ByteCount got = receive(client, buffer, room.size());
                    if (got <= 0) break;
                    open = writeAll(inner, buffer, static_cast<size_t>(got));
                }
                if (open && (sockets[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ByteCount got = receive(inner, buffer, room.size());
                    if (got <= 0) break;
                    bool drop = false;
                    {
                        const std::lock_guard lock(mutex_);
                        drop = dropPorts_.count(localPort) > 0;
                    }
                    if (drop) break;
                    open = writeAll(client, buffer, static_cast<size_t>(got));
                }
            }
        }
    }
    {
        const std::lock_guard lock(mutex_);
        heads_.erase(localPort);
        dropPorts_.erase(localPort);
    }
    const std::lock_guard lock(connectionsMutex_);
    openSockets_.erase(client);
    openSockets_.erase(inner);
    closeSocket(client);
    closeSocket(inner);
}

void FakeSyncServer::route(httplib::Server& server) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Patch(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
}

void FakeSyncServer::handle(const httplib::Request& request, httplib::Response& response) {
    std::optional<Fault> fault;
    {
        const std::lock_guard lock(mutex_);
        RecordedRequest recorded;
        const auto head = heads_.find(request.remote_port);
        if (head != heads_.end() && request.local_port == inner_->port()) {
            recorded = head->second;
        } else {
            recorded.method = request.method;
            const size_t question = request.target.find('?');
            recorded.path = request.target.substr(0, question);
            if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
            for (const auto& [name, value] : request.headers) {
                if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                    name != "LOCAL_PORT") {
                    recorded.headers.emplace_back(name, value);
                }
            }
        }
        recorded.body = request.body;
        requests_.push_back(std::move(recorded));
        for (Fault& candidate : faults_) {
            if (candidate.times > 0 && candidate.method == request.method && candidate.path == request.path) {
                if (candidate.skip > 0) {
                    --candidate.skip;
                    continue;
                }
                --candidate.times;
                fault = candidate;
                break;
            }
        }
    }
    if (fault && fault->kind == Fault::Kind::Canned) {
        response.status = fault->status;
        for (const auto& [name, value] : fault->headers) response.set_header(name, value);
        // Sent chunked, so that cpp-httplib does not answer a Range header on its own.
        const std::string body = fault->body;
        if (!body.empty()) {
            response.set_chunked_content_provider("application/json",
                                                  [body](size_t, httplib::DataSink& sink) {
                                                      sink.write(body.data(), body.size());
                                                      sink.done();
                                                      return true;
                                                  });
        }
        return;
    }
    if (fault && fault->kind == Fault::Kind::DelayHead) std::this_thread::sleep_for(fault->delay);
    dispatch(request, response);
    if (request.path.rfind("/api/v1/files/", 0) == 0) {
        const bool cut = fault && fault->kind == Fault::Kind::CutBody;
        const bool stall = fault && fault->kind == Fault::Kind::StallBody;
        const auto delay = stall ? fault->delay : std::chrono::milliseconds(0);
        const std::string body = std::move(response.body);
        std::string type = response.get_header_value("Content-Type");
        response.body.clear();
        response.headers.erase("Content-Type");
        response.set_chunked_content_provider(type.empty() ? "application/octet-stream" : type,
                                              [body, cut, delay](size_t, httplib::DataSink& sink) {
                                                  const size_t half = body.size() / 2;
                                                  sink.write(body.data(), half);
                                                  if (cut) return false;
                                                  std::this_thread::sleep_for(delay);
                                                  sink.write(body.data() + half, body.size() - half);
                                                  sink.done();
                                                  return true;
                                              });
        if (fault && fault->kind == Fault::Kind::ApplyThenDrop) {
            const std::lock_guard lock(mutex_);
            dropPorts_.insert(request.remote_port);
        }
        return;
    }
    if (!fault) return;
    if (fault->kind == Fault::Kind::Rewrite) {
        FakeJson body = FakeJson::parse(response.body);
        fault->rewrite(body);
        response.set_content(body.dump(), "application/json");
        return;
    }
    if (fault->kind == Fault::Kind::ApplyThenDrop) {
        const std::lock_guard lock(mutex_);
        dropPorts_.insert(request.remote_port);
        return;
    }
    if (fault->kind == Fault::Kind::StallBody || fault->kind == Fault::Kind::CutBody) {
        const std::string body = response.body;
        const bool cut = fault->kind == Fault::Kind::CutBody;
        const auto delay = fault->delay;
        const size_t pieces = static_cast<size_t>(std::max(2, fault->pieces));
        const std::string type = response.get_header_value("Content-Type");
        response.body.clear();
        response.set_content_provider(body.size(), type.empty() ? "application/json" : type,
                                      [body, cut, delay, pieces](size_t, size_t, httplib::DataSink& sink) {
                                          if (cut) {
                                              sink.write(body.data(), body.size() / 2);
                                              return false;
                                          }
                                          size_t sent = 0;
                                          for (size_t piece = 1; piece <= pieces; ++piece) {
                                              if (piece > 1) std::this_thread::sleep_for(delay);
                                              const size_t end = body.size() * piece / pieces;
                                              sink.write(body.data() + sent, end - sent);
                                              sent = end;
                                          }
                                          return true;
                                      });
    }
}

void FakeSyncServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    const std::string prefix = "/api/v1";
    if (request.path.rfind(prefix, 0) != 0) {
        sendError(response, 404, "not_found", "Нет такого адреса");
        return;
    }
    const std::string path = request.path.substr(prefix.size());
    const std::string& method = request.method;
    if (method == "POST" && path == "/auth/login") return login(request, response);
    if (method == "POST" && path == "/auth/refresh") return refresh(request, response);
    if (!authorize(request, response)) return;
    if (method == "POST" && path == "/auth/logout") {
        const std::lock_guard lock(mutex_);
        accessTokens_.erase(request.get_header_value("Authorization").substr(7));
        return sendJson(response, FakeJson::object());
    }
    if (method == "GET" && path == "/sync/pull") return pull(request, response);
    if (method == "POST" && path == "/sync/push") return push(request, response);
    if (method == "GET" && path == "/sync/snapshot") return snapshot(response);
    if (method == "POST" && path == "/uploads") return createUpload(request, response);
    const std::string uploads = "/uploads/";
    const std::string finalize = "/finalize";
    if (path.rfind(uploads, 0) == 0) {
        std::string blobId = path.substr(uploads.size());
        if (method == "POST" && blobId.size() > finalize.size() &&
            blobId.compare(blobId.size() - finalize.size(), finalize.size(), finalize) == 0) {
            return finalizeUpload(blobId.substr(0, blobId.size() - finalize.size()), response);
        }
        if (method == "PATCH") return uploadChunk(blobId, request, response);
    }
    const std::string files = "/files/";
    if (method == "GET" && path.rfind(files, 0) == 0)
        return download(path.substr(files.size()), request, response);
    sendError(response, 404, "not_found", "Нет такого адреса");
}

bool FakeSyncServer::authorize(const httplib::Request& request, httplib::Response& response) {
    const std::string header = request.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    const std::string token = header.rfind(bearer, 0) == 0 ? header.substr(bearer.size()) : std::string();
    const std::lock_guard lock(mutex_);
    if (expiredAccessTokens_.count(token) > 0) {
        sendError(response, 401, "token_expired", "Срок действия входа истёк");
        return false;
    }
    if (accessTokens_.count(token) == 0) {
        sendError(response, 401, "invalid_token", "Вход не действителен");
        return false;
    }
    return true;
}

FakeJson FakeSyncServer::issueTokens(const std::string& clientId) {
    ++tokenSerial_;
    const std::string access = "access-" + std::to_string(tokenSerial_);
    const std::string refresh = "refresh-" + std::to_string(tokenSerial_);
    accessTokens_.insert(access);
    refreshTokens_.insert(refresh);
    tokenClients_[access] = clientId;
    tokenClients_[refresh] = clientId;
    FakeJson answer = FakeJson::object();
    answer["access_token"] = access;
    answer["refresh_token"] = refresh;
    answer["expires_in"] = accessLifetime_;
    answer["refresh_expires_in"] = refreshLifetime_;
    return answer;
}

void FakeSyncServer::login(const httplib::Request& request, httplib::Response& response) {
    const auto body = bodyOf(request);
    const std::lock_guard lock(mutex_);
    const auto account = body && (*body)["login"].is_string()
                             ? accounts_.find((*body)["login"].get<std::string>())
                             : accounts_.end();
    if (account == accounts_.end() || !(*body)["password"].is_string() ||
        (*body)["password"].get<std::string>() != account->second.password) {
        return sendError(response, 401, "invalid_credentials", "Неверный логин или пароль");
    }
    FakeJson answer = issueTokens(body->value("client_id", ""));
    answer["user"] = FakeJson{{"id", account->second.id},
                              {"login", account->first},
                              {"display_name", account->second.displayName},
                              {"role", "engineer"}};
    sendJson(response, answer);
}

void FakeSyncServer::refresh(const httplib::Request& request, httplib::Response& response) {
    std::chrono::milliseconds delay;
    {
        std::unique_lock lock(mutex_);
        refreshReleased_.wait(lock, [this] { return !refreshHeld_; });
        delay = refreshDelay_;
    }
    std::this_thread::sleep_for(delay);
    const auto body = bodyOf(request);
    const std::lock_guard lock(mutex_);
    const std::string token =
        body && (*body)["refresh_token"].is_string() ? (*body)["refresh_token"].get<std::string>() : "";
    if (refreshTokens_.erase(token) == 0) return sendError(response, 401, "invalid_token", "Сессия истекла");
    sendJson(response, issueTokens(tokenClients_[token]));
}

std::string FakeSyncServer::clientOf(const httplib::Request& request) const {
    const std::string header = request.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (header.rfind(bearer, 0) != 0) return {};
    const auto found = tokenClients_.find(header.substr(bearer.size()));
    return found == tokenClients_.end() ? std::string() : found->second;
}

void FakeSyncServer::pull(const httplib::Request& request, httplib::Response& response) {
    const std::int64_t cursor = std::stoll(request.get_param_value("cursor"));
    std::int64_t limit = std::stoll(request.get_param_value("limit"));
    const std::lock_guard lock(mutex_);
    const std::string client = echoOwnChanges_ ? std::string() : clientOf(request);
    if (pageSize_ > 0) limit = std::min(limit, pageSize_);
    const std::int64_t head = static_cast<std::int64_t>(log_.size());
    if (cursor > head) {
        return sendError(response, 409, "cursor_ahead", "Курсор впереди сервера", FakeJson{{"cursor", head}});
    }
    FakeJson changes = FakeJson::array();
    std::int64_t last = cursor;
    for (std::int64_t i = cursor; i < head && static_cast<std::int64_t>(changes.size()) < limit; ++i) {
        const Change& change = log_[static_cast<size_t>(i)];
        last = change.cursor;
        if (!client.empty() && change.origin == client) continue;
        FakeJson item = FakeJson::object();
        item["kind"] = change.kind;
        item["id"] = change.id;
        item["cursor"] = change.cursor;
        item["action"] = change.action;
        item["row"] = change.row;
        changes.push_back(std::move(item));
    }
    sendJson(response, FakeJson{{"changes", changes}, {"cursor", last}, {"has_more", last < head}});
}

void FakeSyncServer::push(const httplib::Request& request, httplib::Response& response) {
    const auto body = bodyOf(request);
    if (!body || !(*body)["operations"].is_array()) {
        return sendError(response, 400, "bad_request", "Нет списка операций");
    }
    std::function<void(const FakeJson&)> hook;
    {
        const std::lock_guard lock(mutex_);
        hook = pushHook_;
    }
    if (hook) hook((*body)["operations"]);
    FakeJson results = FakeJson::array();
    const std::lock_guard lock(mutex_);
    origin_ = clientOf(request);
    for (const FakeJson& item : (*body)["operations"]) {
        const auto script = scripted_.find(item.value("operation_id", ""));
        if (script == scripted_.end()) {
            results.push_back(applyOperation(item));
            continue;
        }
        for (const FakeJson& result : script->second) results.push_back(result);
        scripted_.erase(script);
    }
    origin_.clear();
    sendJson(response, FakeJson{{"results", results}});
}

FakeJson FakeSyncServer::applyOperation(const FakeJson& item) {
    const std::string operationId = item.value("operation_id", "");
    if (const auto known = results_.find(operationId); known != results_.end()) return known->second;
    ++applied_[operationId];
    const std::string kind = item.value("kind", "");
    const FakeJson payload =
        item.contains("payload") && item["payload"].is_object() ? item["payload"] : FakeJson::object();
    FakeJson result = FakeJson::object();
    result["operation_id"] = operationId;
    result["status"] = "confirmed";
    result["code"] = nullptr;
    result["message"] = nullptr;
    result["details"] = nullptr;
    result["result"] = nullptr;
    if (kind == "create_device") {
        createDevice(payload, result);
    } else if (kind == "update_device") {
        editDevice(payload, result);
    } else if (kind == "archive_device" || kind == "restore_device") {
        if (FakeJson* device = existingDevice(payload, result)) {
            (*device)["archived_at"] = kind == "archive_device" ? member(payload, "at") : FakeJson();
            bumpDevice(*device, result);
        }
    } else if (kind == "device_event" && isText(payload, "event_id")) {
        addEntry(payload, result);
    } else if (kind == "attachment" && isText(payload, "sha256")) {
        attach(payload, result);
    } else if (kind == "detach_attachment") {
        auto& links = tables_["attachment_links"];
        if (const auto link = links.find(payload.value("link_id", "")); link != links.end()) {
            link->second["removed_at"] = member(payload, "at");
            logChange("attachment_links", link->first, "upsert", link->second);
        }
    } else if (kind == "install" && isText(payload, "membership_id")) {
        if (const FakeJson* holder = slotHolder(payload)) {
            result["status"] = "conflict";
            result["code"] = "slot_taken";
            result["message"] = "Место занято другим экземпляром";
            result["details"] = FakeJson{{"current", *holder}};
        } else {
            installMembership(payload);
        }
    } else if (kind == "remove" && isText(payload, "membership_id")) {
        removeMembership(payload);
    } else if (kind == "create_project" && isText(payload, "project_id")) {
        FakeJson project = FakeJson::object();
        for (const char* key : {"name", "code", "description", "parent_id"})
            project[key] = member(payload, key);
        project["id"] = payload["project_id"];
        project["archived_at"] = nullptr;
        project["created_at"] = member(payload, "at");
        putRowLocked("projects", std::move(project));
    } else if (kind == "update_project") {
        auto& projects = tables_["projects"];
        if (const auto project = projects.find(payload.value("project_id", "")); project != projects.end()) {
            for (const char* key : {"name", "code", "description", "parent_id"}) {
                if (payload.contains(key)) project->second[key] = payload[key];
            }
            if (payload.contains("archived"))
                project->second["archived_at"] =
                    payload.value("archived", false) ? member(payload, "at") : FakeJson();
            logChange("projects", project->first, "upsert", project->second);
        }
    } else if (kind == "assign_to_project" && isText(payload, "link_id")) {
        FakeJson link = FakeJson::object();
        link["id"] = payload["link_id"];
        link["project_id"] = member(payload, "project_id");
        link["device_id"] = member(payload, "device_id");
        link["linked_from"] = member(payload, "at");
        link["linked_to"] = nullptr;
        link["description"] = member(payload, "description");
        link["created_at"] = member(payload, "at");
        putRowLocked("project_device_links", std::move(link));
    } else if (kind == "unassign_from_project") {
        auto& links = tables_["project_device_links"];
        if (const auto link = links.find(payload.value("link_id", "")); link != links.end()) {
            link->second["linked_to"] = member(payload, "at");
            logChange("project_device_links", link->first, "upsert", link->second);
        }
    } else if (kind == "add_identifier" && isText(payload, "identifier_id")) {
        putIdentifier(payload.value("identifier_id", ""), payload, member(payload, "code"),
                      payload.value("is_primary", false), payload.value("kind", "code"));
    }
    results_[operationId] = result;
    return result;
}

FakeJson* FakeSyncServer::existingDevice(const FakeJson& payload, FakeJson& result) {
    auto& devices = tables_["devices"];
    const auto device = devices.find(payload.value("device_id", ""));
    if (device != devices.end()) return &device->second;
    result["status"] = "failed_permanent";
    result["code"] = "not_found";
    result["message"] = "Устройство не найдено на сервере";
    return nullptr;
}

void FakeSyncServer::bumpDevice(FakeJson& device, FakeJson& result) {
    device["version"] = device.value("version", 1) + 1;
    logChange("devices", device.value("id", ""), "upsert", device);
    result["result"] = FakeJson{{"device_version", device["version"]}};
}

void FakeSyncServer::refuseChangedFields(const FakeJson& device, FakeJson conflicts, FakeJson& result) {
    result["status"] = "conflict";
    result["code"] = "fields_changed";
    result["message"] = "Запись изменена на сервере";
    result["details"] =
        FakeJson{{"fields", std::move(conflicts)}, {"server_version", device.value("version", 1)}};
}

void FakeSyncServer::createDevice(const FakeJson& payload, FakeJson& result) {
    const std::string id = payload.value("device_id", "");
    const FakeJson manufactured = payload.value("manufactured", FakeJson::object());
    FakeJson row = FakeJson::object();
    row["id"] = id;
    row["display_name"] = member(payload, "display_name");
    row["device_type_id"] = member(payload, "device_type_id");
    row["current_location_id"] = member(payload, "current_location_id");
    row["technical_status"] = "unknown";
    row["manufactured_year"] = member(manufactured, "year");
    row["manufactured_month"] = member(manufactured, "month");
    row["manufactured_day"] = member(manufactured, "day");
    row["manufactured_date_is_estimated"] = manufactured.value("estimated", false);
    row["version"] = 1;
    tables_["devices"][id] = row;
    logChange("devices", id, "upsert", row);
    if (isText(payload, "identifier_id") && isText(payload, "code"))
        putIdentifier(payload.value("identifier_id", ""), payload, payload["code"], true, "code");
    result["result"] = FakeJson{{"device_version", 1}};
}

void FakeSyncServer::editDevice(const FakeJson& payload, FakeJson& result) {
    FakeJson* device = existingDevice(payload, result);
    if (!device) return;
    // A field counts as changed elsewhere when its value is no longer the one this client saw, whatever
    // the versions say: edits of different fields made apart both go through.
    FakeJson conflicts = FakeJson::array();
    const FakeJson changes = payload.value("changes", FakeJson::object());
    for (const auto& [field, change] : changes.items()) {
        const FakeJson current = member(*device, field.c_str());
        if (current != member(change, "old")) {
            conflicts.push_back(FakeJson{{"field", field},
                                         {"server", current},
                                         {"client_new", member(change, "new")},
                                         {"client_old", member(change, "old")}});
        }
    }
    if (!conflicts.empty()) return refuseChangedFields(*device, std::move(conflicts), result);
    for (const auto& [field, change] : changes.items()) (*device)[field] = member(change, "new");
    bumpDevice(*device, result);
    if (isText(payload, "status_event_id") && changes.contains("technical_status")) {
        const FakeJson& status = changes["technical_status"];
        putEvent(
            payload.value("status_event_id", ""), payload.value("device_id", ""), "status_change",
            "Изменено техническое состояние", nullptr, member(payload, "at"),
            FakeJson{{"status_change", {{"old", member(status, "old")}, {"new", member(status, "new")}}}},
            member(payload, "actor_text"));
    }
}

void FakeSyncServer::addEntry(const FakeJson& payload, FakeJson& result) {
    FakeJson* device = existingDevice(payload, result);
    if (!device) return;
    const FakeJson statusChange = member(payload, "status_change");
    if (statusChange.is_object()) {
        const FakeJson current = member(*device, "technical_status");
        if (current != member(statusChange, "old")) {
            return refuseChangedFields(
                *device,
                FakeJson::array({FakeJson{{"field", "technical_status"},
                                          {"server", current},
                                          {"client_new", member(statusChange, "new")},
                                          {"client_old", member(statusChange, "old")}}}),
                result);
        }
    }
    putEvent(payload.value("event_id", ""), payload.value("device_id", ""), payload.value("event_type", ""),
             member(payload, "title"), member(payload, "description"), member(payload, "occurred_at"),
             FakeJson{{"status_change", statusChange}}, member(payload, "actor_text"));
    if (statusChange.is_object()) {
        (*device)["technical_status"] = member(statusChange, "new");
        bumpDevice(*device, result);
    }
}

void FakeSyncServer::attach(const FakeJson& payload, FakeJson& result) {
    const std::string blobId = payload.value("blob_id", "");
    if (files_.count(blobId) == 0) {
        result["status"] = "failed_retryable";
        result["code"] = "file_not_uploaded";
        result["message"] = "Файл ещё не загружен на сервер";
        return;
    }
    auto& blobs = tables_["file_blobs"];
    if (blobs.count(blobId) == 0) {
        FakeJson blob = FakeJson::object();
        blob["id"] = blobId;
        blob["sha256"] = member(payload, "sha256");
        blob["size_bytes"] = member(payload, "size_bytes");
        blob["mime_type"] = member(payload, "mime_type");
        blob["original_filename"] = member(payload, "file_name");
        blob["created_at"] = nowText();
        blob["storage_key"] = "blobs/" + blobId;
        blob["availability_status"] = "available";
        blob["verified_at"] = nowText();
        blobs[blobId] = blob;
        logChange("file_blobs", blobId, "upsert", blob);
    }
    const std::string linkId = payload.value("link_id", "");
    FakeJson link = FakeJson::object();
    link["id"] = linkId;
    link["blob_id"] = blobId;
    link["device_id"] = member(payload, "device_id");
    link["event_id"] = member(payload, "event_id");
    link["caption"] = member(payload, "caption");
    link["created_at"] = nowText();
    link["removed_at"] = nullptr;
    tables_["attachment_links"][linkId] = link;
    logChange("attachment_links", linkId, "upsert", link);
    result["result"] = FakeJson{{"blob_id", blobId}};
}

void FakeSyncServer::putRowLocked(const std::string& table, FakeJson row) {
    const std::string id = row.value("id", "");
    tables_[table][id] = row;
    logChange(table, id, "upsert", row);
}

const FakeJson* FakeSyncServer::slotHolder(const FakeJson& payload) const {
    const auto memberships = tables_.find("assembly_memberships");
    if (memberships == tables_.end() || !isText(payload, "slot_label")) return nullptr;
    for (const auto& [id, membership] : memberships->second) {
        if (id != payload.value("membership_id", "") && member(membership, "removed_at").is_null() &&
            member(membership, "parent_device_id") == member(payload, "parent_device_id") &&
            member(membership, "slot_label") == member(payload, "slot_label")) {
            return &membership;
        }
    }
    return nullptr;
}

void FakeSyncServer::installMembership(const FakeJson& payload) {
    FakeJson details = FakeJson::object();
    details["parent_device_id"] = member(payload, "parent_device_id");
    details["slot_label"] = member(payload, "slot_label");
    putEvent(payload.value("event_id", ""), payload.value("child_device_id", ""), "install",
             "Установка в сборку", nullptr, member(payload, "at"), details, member(payload, "actor_text"));
    FakeJson membership = FakeJson::object();
    membership["id"] = payload["membership_id"];
    membership["parent_device_id"] = member(payload, "parent_device_id");
    membership["child_device_id"] = member(payload, "child_device_id");
    membership["slot_label"] = member(payload, "slot_label");
    membership["installed_at"] = member(payload, "at");
    membership["installed_date_precision"] = "exact";
    membership["removed_at"] = nullptr;
    membership["removed_date_precision"] = "unknown";
    membership["is_verified"] = true;
    membership["is_removed"] = false;
    membership["source_kind"] = "manual";
    membership["install_event_id"] = member(payload, "event_id");
    membership["remove_event_id"] = nullptr;
    putRowLocked("assembly_memberships", std::move(membership));
}

void FakeSyncServer::removeMembership(const FakeJson& payload) {
    auto& memberships = tables_["assembly_memberships"];
    const auto membership = memberships.find(payload.value("membership_id", ""));
    if (membership == memberships.end()) return;
    putEvent(payload.value("event_id", ""), payload.value("child_device_id", ""), "remove",
             "Снятие из сборки", nullptr, member(payload, "at"),
             FakeJson{{"parent_device_id", member(payload, "parent_device_id")}},
             member(payload, "actor_text"));
    membership->second["removed_at"] = member(payload, "at");
    membership->second["removed_date_precision"] = "exact";
    membership->second["remove_event_id"] = member(payload, "event_id");
    logChange("assembly_memberships", membership->first, "upsert", membership->second);
}

void FakeSyncServer::putEvent(const std::string& id, const std::string& deviceId, const std::string& type,
                              const FakeJson& title, const FakeJson& description, const FakeJson& occurredAt,
                              const FakeJson& details, const FakeJson& actor) {
    FakeJson kept = FakeJson::object();
    for (const auto& [key, value] : details.items()) {
        if (!value.is_null()) kept[key] = value;
    }
    FakeJson event = FakeJson::object();
    event["id"] = id;
    event["device_id"] = deviceId;
    event["event_type"] = type;
    event["recorded_at"] = occurredAt.is_string() ? occurredAt : FakeJson(nowText());
    event["title"] = title;
    event["description"] = description;
    event["occurred_at"] = occurredAt;
    event["occurred_date_precision"] = "exact";
    event["occurred_date_is_estimated"] = false;
    event["status"] = "confirmed";
    event["source_kind"] = "manual";
    event["details_json"] = kept.empty() ? FakeJson() : kept;
    event["actor_text"] = actor;
    tables_["device_events"][id] = event;
    logChange("device_events", id, "upsert", event);
}

void FakeSyncServer::putIdentifier(const std::string& id, const FakeJson& payload, const FakeJson& code,
                                   bool primary, const std::string& kind) {
    FakeJson identifier = FakeJson::object();
    identifier["id"] = id;
    identifier["device_id"] = member(payload, "device_id");
    identifier["code_original"] = code;
    identifier["namespace"] = "internal";
    identifier["kind"] = kind;
    identifier["is_primary"] = primary;
    identifier["is_superseded"] = false;
    tables_["device_identifiers"][id] = identifier;
    logChange("device_identifiers", id, "upsert", identifier);
}

void FakeSyncServer::snapshot(httplib::Response& response) {
    const std::lock_guard lock(mutex_);
    FakeJson tables = FakeJson::object();
    for (const char* name : tableNames) {
        FakeJson rows = FakeJson::array();
        if (const auto table = tables_.find(name); table != tables_.end()) {
            for (const auto& [id, row] : table->second) rows.push_back(row);
        }
        tables[name] = rows;
    }
    sendJson(response, FakeJson{{"format", "norvane-export"},
                                {"format_version", 1},
                                {"cursor", static_cast<std::int64_t>(log_.size())},
                                {"tables", tables}});
}

void FakeSyncServer::createUpload(const httplib::Request& request, httplib::Response& response) {
    const auto body = bodyOf(request);
    if (!body || !(*body)["blob_id"].is_string())
        return sendError(response, 400, "bad_request", "Нет blob_id");
    const std::string blobId = (*body)["blob_id"];
    const std::lock_guard lock(mutex_);
    if (const auto stored = files_.find(blobId); stored != files_.end()) {
        return sendJson(response, FakeJson{{"status", "exists"}, {"offset", stored->second.size()}});
    }
    Upload& upload = uploads_[blobId];
    upload.sha256 = body->value("sha256", "");
    upload.size = body->value("size_bytes", std::int64_t{0});
    // Room for the whole file up front, so that appending the chunks does not copy what came before again.
    constexpr std::int64_t reserveLimit = std::int64_t{256} << 20;
    if (upload.received.empty() && upload.size > 0)
        upload.received.reserve(static_cast<size_t>(std::min(upload.size, reserveLimit)));
    FakeJson answer{{"status", upload.received.empty() ? "created" : "partial"},
                    {"offset", upload.received.size()}};
    if (maxChunkOffer_) answer["max_chunk_bytes"] = *maxChunkOffer_;
    sendJson(response, answer);
}

void FakeSyncServer::uploadChunk(const std::string& blobId, const httplib::Request& request,
                                 httplib::Response& response) {
    const std::lock_guard lock(mutex_);
    const auto upload = uploads_.find(blobId);
    if (upload == uploads_.end()) return sendError(response, 404, "not_found", "Загрузка не найдена");
    const std::string offset = request.get_header_value("Upload-Offset");
    const std::string received = std::to_string(upload->second.received.size());
    if (offset != received) {
        return sendError(response, 409, "offset_mismatch", "Смещение не совпадает",
                         FakeJson{{"offset", upload->second.received.size()}});
    }
    upload->second.received += request.body;
    response.status = 204;
    response.set_header("Upload-Offset", std::to_string(upload->second.received.size()));
}

void FakeSyncServer::finalizeUpload(const std::string& blobId, httplib::Response& response) {
    const std::lock_guard lock(mutex_);
    const auto upload = uploads_.find(blobId);
    if (upload == uploads_.end()) {
        if (files_.count(blobId) > 0) return sendJson(response, FakeJson{{"status", "exists"}});
        return sendError(response, 404, "not_found", "Загрузка не найдена");
    }
    Upload& state = upload->second;
    if (static_cast<std::int64_t>(state.received.size()) < state.size) {
        return sendError(response, 409, "upload_incomplete", "Файл загружен не полностью",
                         FakeJson{{"offset", state.received.size()}});
    }
    if (sha256Of(state.received) != state.sha256) {
        state.received.clear();
        return sendError(response, 422, "checksum_mismatch", "Контрольная сумма не совпала",
                         FakeJson{{"offset", 0}});
    }
    files_[blobId] = std::move(state.received);
    uploads_.erase(upload);
    sendJson(response, FakeJson{{"status", "complete"}});
}

void FakeSyncServer::download(const std::string& blobId, const httplib::Request& request,
                              httplib::Response& response) {
    const std::lock_guard lock(mutex_);
    if (removedFiles_.count(blobId) > 0) return sendError(response, 410, "gone", "Файл удалён");
    const auto stored = files_.find(blobId);
    if (stored == files_.end()) return sendError(response, 404, "not_found", "Файл не найден");
    const std::string& bytes = stored->second;
    const std::string range = request.get_header_value("Range");
    if (range.empty()) {
        response.status = 200;
        response.body = bytes;
        response.set_header("Content-Type", "application/octet-stream");
        return;
    }
    const std::string prefix = "bytes=";
    const size_t dash = range.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    try {
        if (range.rfind(prefix, 0) != 0 || dash == std::string::npos) throw std::invalid_argument("range");
        first = std::stoull(range.substr(prefix.size(), dash - prefix.size()));
        last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : bytes.size() - 1;
    } catch (const std::exception&) {
        return sendError(response, 416, "bad_range", "Неверный диапазон");
    }
    if (first >= bytes.size() || last < first)
        return sendError(response, 416, "bad_range", "Неверный диапазон");
    last = std::min<std::uint64_t>(last, bytes.size() - 1);
    response.status = 206;
    response.body = bytes.substr(first, last - first + 1);
    response.set_header("Content-Type", "application/octet-stream");
    response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(bytes.size()));
}

void FakeSyncServer::logChange(const std::string& table, const std::string& id, const std::string& action,
                               const FakeJson& row) {
    log_.push_back(Change{static_cast<std::int64_t>(log_.size()) + 1, table, id, action, row, origin_});
}

void FakeSyncServer::addUser(const std::string& login, const std::string& password,
                             const std::string& displayName) {
    const std::lock_guard lock(mutex_);
    accounts_[login] = Account{password, "user-" + login, displayName};
}

void FakeSyncServer::setTokenLifetimes(std::int64_t accessSeconds, std::int64_t refreshSeconds) {
    const std::lock_guard lock(mutex_);
    accessLifetime_ = accessSeconds;
    refreshLifetime_ = refreshSeconds;
}

void FakeSyncServer::expireAccessTokens() {
    const std::lock_guard lock(mutex_);
    expiredAccessTokens_.insert(accessTokens_.begin(), accessTokens_.end());
    accessTokens_.clear();
}

void FakeSyncServer::setRefreshDelay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    refreshDelay_ = delay;
}

void FakeSyncServer::holdRefresh() {
    const std::lock_guard lock(mutex_);
    refreshHeld_ = true;
}

void FakeSyncServer::releaseRefresh() {
    {
        const std::lock_guard lock(mutex_);
        refreshHeld_ = false;
    }
    refreshReleased_.notify_all();
}

void FakeSyncServer::putRow(const std::string& table, FakeJson row) {
    const std::lock_guard lock(mutex_);
    putRowLocked(table, std::move(row));
}

void FakeSyncServer::deleteRow(const std::string& table, const std::string& id) {
    const std::lock_guard lock(mutex_);
    tables_[table].erase(id);
    logChange(table, id, "delete", nullptr);
}

std::optional<FakeJson> FakeSyncServer::row(const std::string& table, const std::string& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = tables_.find(table);
    if (found == tables_.end()) return std::nullopt;
    const auto stored = found->second.find(id);
    if (stored == found->second.end()) return std::nullopt;
    return stored->second;
}

std::map<std::string, FakeJson> FakeSyncServer::rows(const std::string& table) const {
    const std::lock_guard lock(mutex_);
    const auto found = tables_.find(table);
    return found == tables_.end() ? std::map<std::string, FakeJson>() : found->second;
}

void FakeSyncServer::setPageSize(std::int64_t changes) {
    const std::lock_guard lock(mutex_);
    pageSize_ = changes;
}

void FakeSyncServer::setEchoOwnChanges(bool echo) {
    const std::lock_guard lock(mutex_);
    echoOwnChanges_ = echo;
}

std::int64_t FakeSyncServer::headCursor() const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(log_.size());
}

void FakeSyncServer::putFile(const std::string& blobId, std::string bytes) {
    const std::lock_guard lock(mutex_);
    files_[blobId] = std::move(bytes);
    removedFiles_.erase(blobId);
}

void FakeSyncServer::removeFile(const std::string& blobId) {
    const std::lock_guard lock(mutex_);
    files_.erase(blobId);
    removedFiles_.insert(blobId);
}

std::optional<std::string> FakeSyncServer::file(const std::string& blobId) const {
    const std::lock_guard lock(mutex_);
    const auto stored = files_.find(blobId);
    if (stored == files_.end()) return std::nullopt;
    return stored->second;
}

void FakeSyncServer::setMaxChunkOffer(std::optional<FakeJson> offer) {
    const std::lock_guard lock(mutex_);
    maxChunkOffer_ = std::move(offer);
}

void FakeSyncServer::addFault(Fault fault) {
    const std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FakeSyncServer::scriptResults(const std::string& operationId, std::vector<FakeJson> results) {
    const std::lock_guard lock(mutex_);
    scripted_[operationId] = std::move(results);
}

void FakeSyncServer::onPush(std::function<void(const FakeJson& operations)> hook) {
    const std::lock_guard lock(mutex_);
    pushHook_ = std::move(hook);
}

int FakeSyncServer::applications(const std::string& operationId) const {
    const std::lock_guard lock(mutex_);
    const auto found = applied_.find(operationId);
    return found == applied_.end() ? 0 : found->second;
}

std::vector<RecordedRequest> FakeSyncServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

int FakeSyncServer::count(const std::string& method, const std::string& path) const {
    const std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& request : requests_) total += request.method == method && request.path == path ? 1 : 0;
    return total;
}

void FakeSyncServer::clearRequests() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace norvane::test
