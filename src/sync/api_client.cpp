/*
 * Turns server operations into HTTP requests and their answers into JSON, text, a file or streamed
 * bytes. The public methods that reach the server fill a Call and hand it to send, which adds the
 * headers and a current access token and throws on a refused status. An expiring or rejected token
 * leads to refresh, where overlapping threads share one flight, and on to runRefresh, which calls
 * send again without a token. New tokens pass between these methods through the token store, so
 * send reads it again after a refresh. Sign-in and refresh answers go through the require helpers
 * before their tokens are stored.
 */
#include "sync/api_client.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/version_info.h"
#include "sync/server_url.h"

namespace norvane {

namespace {

using namespace std::chrono_literals;

const char* const signInAgainText = "Нужно войти заново";
const char* const notJsonText = "Сервер ответил не JSON";
constexpr int pullLimit = 500;
// No server gives a token for a century; the bound keeps the time arithmetic far from overflow.
constexpr std::int64_t longestLifetimeSeconds = std::int64_t{100} * 366 * 24 * 3600;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Compares header names without regard to ASCII case, as HTTP requires. Other bytes must match
// exactly, and the locale plays no part.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The error of a refused answer: the server's error object when the body carries one.
ApiException errorOf(const HttpResponse& response) {
    // A body that is not JSON, or has no "error" object, falls through to the generic
    // "http_error". Inside an error object, a missing or non-text code or message gets its own
    // default, so one bad field does not lose the other.
    const std::optional<Json> body = parseJson(response.body);
    if (body && body->is_object()) {
        const auto error = body->find("error");
        if (error != body->end() && error->is_object()) {
            const auto code = error->find("code");
            const auto message = error->find("message");
            return ApiException(
                response.status,
                code != error->end() && code->is_string() ? code->get<std::string>() : "error",
                message != error->end() && message->is_string() ? message->get<std::string>()
                                                                : "Ошибка сервера",
                *error);
        }
    }
    return ApiException(response.status, "http_error",
                        "Сервер ответил кодом " + std::to_string(response.status), Json::object());
}

// The result refers into object, so object must outlive it.
const Json& requireMember(const Json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end()) throw ValueTypeError(kMalformedAnswerText);
    return *member;
}

std::string requireText(const Json& object, const char* name) {
    const Json& member = requireMember(object, name);
    if (!member.is_string()) throw ValueTypeError(kMalformedAnswerText);
    return member.get<std::string>();
}

// A fraction such as 3600.0 is a type error, while an integer beyond 3162240000 seconds either way
// is a format error. Negative lifetimes within the bound pass and give a token that has already
// expired.
std::int64_t requireSeconds(const Json& object, const char* name) {
    const Json& member = requireMember(object, name);
    if (!member.is_number_integer()) throw ValueTypeError(kMalformedAnswerText);
    const std::optional<std::int64_t> value = jsonToInt64(member);
    if (!value || *value < -longestLifetimeSeconds || *value > longestLifetimeSeconds) {
        throw ValueFormatError(kMalformedAnswerText);
    }
    return *value;
}

// The whole text must be one number: "12" gives 12, while "", "12x", "+12", " 12" and a value too
// large for 64 bits give nothing. A leading minus is accepted, so callers that need a non-negative
// number must check for it.
std::optional<std::int64_t> decimalOf(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// A build without _WIN32 reports "linux". The built-in version stands in when the running
// product's version can't be read.
std::string buildClientHeader() {
#ifdef _WIN32
    const std::string platform = "windows";
#else
    const std::string platform = "linux";
#endif
    return platform + "/" + runningProductVersion().value_or(builtInProductVersion()) + "/stage";
}

std::string encodePathSegment(std::string_view segment) {
    static const char* const hex = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : segment) {
        // Where char is signed, a byte above 0x7F would be negative and index hex out of bounds.
        // As unsigned, 0xD0 splits into 13 and 0 and becomes "%D0"; likewise "a/b" becomes "a%2Fb"
        // and stays one path segment.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

ApiClient::ApiClient(std::string serverAddress, std::string clientId, std::string clientHeader,
                     SecureTokenStore tokenStore, ApiClientOptions options)
    : baseAddress_(std::move(serverAddress)),
      clientId_(std::move(clientId)),
      clientHeader_(std::move(clientHeader)),
      tokenStore_(std::move(tokenStore)),
      clock_(std::move(options.clock)),
      transport_(options.headTimeout, options.bodyTimeout, std::move(options.transport)) {
    // send appends "/api/v1" directly, so a final slash here would give "//api/v1". One slash is
    // removed, not a whole run of them.
    if (!baseAddress_.empty() && baseAddress_.back() == '/') baseAddress_.pop_back();
}

// Builds and sends one request. resend marks the second attempt after a token refresh, which
// limits the recursion to one level. The caller's Call, with the bytes and callbacks it refers to,
// must stay alive until this returns.
HttpResponse ApiClient::send(const Call& call, bool resend) {
    // Runs before the token store is read, so an address that is refused here never gets a token.
    checkServerUrl(baseAddress_);

    HttpRequest request;
    request.method = call.method;
    request.url = baseAddress_ + "/api/v1" + call.path;
    if (!call.query.empty()) request.url += "?" + call.query;
    request.headers.push_back({"Accept", "application/json"});
    if (call.json) request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    request.headers.push_back({"X-Norvane-Client", clientHeader_});
    // A header of the call replaces a default of the same name instead of being sent twice; with
    // no such default it is added. Authorization is added after this loop and is not subject to
    // it.
    for (const HttpHeader& extra : call.extraHeaders) {
        bool replaced = false;
        for (HttpHeader& header : request.headers) {
            if (sameName(header.name, extra.name)) {
                header.value = extra.value;
                replaced = true;
            }
        }
        if (!replaced) request.headers.push_back(extra);
    }

    std::optional<Tokens> tokens;
    if (call.authorized) {
        tokens = tokenStore_.read();
        if (!tokens) throw AuthRequired(signInAgainText);
        // The 30 seconds keep a token from expiring on its way to the server: at 12:00:00, one
        // valid until 12:00:30 is already refreshed, one valid until 12:00:31 is still used.
        if (tokens->accessExpiresAt <= clock_() + 30s) {
            refresh(*tokens);
            // refresh returns no tokens, it only updates the store. A sign-out on another thread
            // may have emptied the store meanwhile, hence the second check.
            tokens = tokenStore_.read();
            if (!tokens) throw AuthRequired(signInAgainText);
        }
        request.headers.push_back({"Authorization", "Bearer " + tokens->access});
    }
    if (call.json) {
        request.body = dumpJson(*call.json);
    } else {
        request.borrowedBody = call.bytes;
    }

    // A refused answer of a streamed call is read as usual (it carries the error object), never streamed.
    constexpr size_t refusalLimit = 64 * 1024;
    int headStatus = 0;
    std::string refusal;
    if (call.bodySink) {
        // A streamed body keeps the whole-body time-out of every call: a server trickling a byte now and then
        // must not hold a binding or a download open for ever.
        request.maxBodyBytes = call.maxBodyBytes + refusalLimit;
        // The status is kept for the body sink below, which relies on the head arriving before the
        // first chunk. The call's own onHead hears of successful answers only.
        request.onHead = [&](const HttpResponse& head) {
            headStatus = head.status;
            if (isSuccess(head.status) && call.onHead) call.onHead(head);
        };
        request.bodySink = [&](std::string_view chunk) {
            if (isSuccess(headStatus)) {
                call.bodySink(chunk);
            } else if (refusal.size() < refusalLimit) {
                // Keeps the first 64 KiB and drops the rest: with 60 KiB held, a 10 KiB chunk adds
                // 4 KiB. The guard above also keeps the subtraction from wrapping around.
                refusal.append(chunk.substr(0, refusalLimit - refusal.size()));
            }
        };
    }

    HttpResponse response = transport_.send(request);
    if (isSuccess(response.status)) return response;
    // The sink took the body of a streamed answer, so the refusal is put back for errorOf to read.
    if (call.bodySink) response.body = std::move(refusal);

    ApiException error = errorOf(response);
    // Repeating is possible for a streamed call too, as its sink has seen nothing of the refused
    // answer. Calls without authorization stay out, or a 401 to the refresh request itself would
    // start another refresh.
    if (call.authorized && !resend && response.status == 401 &&
        (error.code() == "token_expired" || error.code() == "invalid_token")) {
        // Passes the tokens this request was sent with, so runRefresh can tell whether another
        // thread has replaced them since.
        refresh(*tokens);
        return send(call, true);
    }
    // A 401 that a refresh can't cure, or one that follows the resend, asks for a new sign-in. The
    // stored tokens are left as they are. A refused login is not authorized and stays an
    // ApiException.
    if (call.authorized && response.status == 401) throw AuthRequired(error.message());
    throw error;
}

// Text that is not JSON is an ApiException "bad_response"; valid JSON of another kind, such as a
// list, is a ValueTypeError.
Json ApiClient::decodeObject(const HttpResponse& response) const {
    std::optional<Json> value = parseJson(response.body);
    if (!value) throw ApiException(response.status, "bad_response", notJsonText, Json::object());
    if (!value->is_object()) throw ValueTypeError(kMalformedAnswerText);
    return std::move(*value);
}

Tokens ApiClient::tokensOf(const Json& answer) const {
    // One reading of the clock serves both expiry times. With "expires_in" 900 at 12:00:00 the
    // access token lasts until 12:15:00, and send replaces it from 12:14:30 on.
    const Instant now = clock_();
    Tokens tokens;
    tokens.access = requireText(answer, "access_token");
    tokens.refresh = requireText(answer, "refresh_token");
    tokens.accessExpiresAt = now + std::chrono::seconds(requireSeconds(answer, "expires_in"));
    tokens.refreshExpiresAt = now + std::chrono::seconds(requireSeconds(answer, "refresh_expires_in"));
    return tokens;
}

// The first thread to arrive becomes the leader and does the work; threads that come while it runs
// wait on the same future. All of them return, or throw the same exception, when it ends.
void ApiClient::refresh(const Tokens& failed) {
    std::promise<void> promise;
    std::shared_future<void> flight;
    bool leader = false;
    {
        const std::lock_guard lock(refreshMutex_);
        if (refreshInFlight_) {
            flight = *refreshInFlight_;
        } else {
            flight = promise.get_future().share();
            refreshInFlight_ = flight;
            leader = true;
        }
    }
    if (leader) {
        // Runs without the mutex, so others can join the flight during the network call. An
        // exception has to go into the promise: escaping here, it would leave the finished flight
        // in place for later callers.
        try {
            runRefresh(failed);
            promise.set_value();
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
        // Cleared only after the promise is settled. A thread arriving in between gets the
        // finished flight and returns at once, with the outcome already in the store.
        const std::lock_guard lock(refreshMutex_);
        refreshInFlight_.reset();
    }
    flight.get();
}

void ApiClient::runRefresh(const Tokens& failed) {
    const std::optional<Tokens> stored = tokenStore_.read();
    // Another refresh has already replaced the tokens that failed.
    if (stored && stored->access != failed.access) return;

    Call call;
    call.method = "POST";
    call.path = "/auth/refresh";
    Json body = Json::object();
    body["refresh_token"] = failed.refresh;
    call.json = std::make_shared<const Json>(std::move(body));
    // An authorized call could enter refresh again and wait for the flight this very thread leads,
    // which would never end.
    call.authorized = false;
    HttpResponse response;
    try {
        response = send(call);
    } catch (const ApiException& error) {
        // Only a 401 means that the refresh token is no longer accepted and the sign-in is over.
        // After other failures, such as a 503, the tokens stay stored for a later attempt.
        if (error.status() != 401) throw;
        tokenStore_.clear();
        throw AuthRequired(error.message());
    }
    // Written only while the store still holds tokens: a sign-out meanwhile wins.
    tokenStore_.replaceStored(tokensOf(decodeObject(response)));
}

LoginResult ApiClient::login(const std::string& login, const std::string& password) {
    Call call;
    call.method = "POST";
    call.path = "/auth/login";
    Json body = Json::object();
    body["login"] = login;
    body["password"] = password;
    body["client_id"] = clientId_;
    call.json = std::make_shared<const Json>(std::move(body));
    call.authorized = false;
    const Json answer = decodeObject(send(call));

    // The whole answer is checked before anything is stored.
    const Tokens tokens = tokensOf(answer);
    const Json& user = requireMember(answer, "user");
    if (!user.is_object()) throw ValueTypeError(kMalformedAnswerText);
    // The id and role are required but not kept; a missing one fails the sign-in before the store
    // is touched.
    requireText(user, "id");
    requireText(user, "role");
    LoginResult result{requireText(user, "login"), requireText(user, "display_name")};
    tokenStore_.write(tokens);
    return result;
}

// The request goes before the clearing because send takes the access token from the store.
void ApiClient::logout() {
    try {
        Call call;
        call.method = "POST";
        call.path = "/auth/logout";
        send(call);
    } catch (const std::exception&) {
        // Signing out never depends on the server.
    }
    tokenStore_.clear();
}

// Tells whether tokens are stored; no expiry time is compared here.
bool ApiClient::hasLogin() const { return tokenStore_.read().has_value(); }

Json ApiClient::pull(std::int64_t cursor) {
    Call call;
    call.method = "GET";
    call.path = "/sync/pull";
    call.query = "cursor=" + std::to_string(cursor) + "&limit=" + std::to_string(pullLimit);
    return decodeObject(send(call));
}

Json ApiClient::push(const Json& items) {
    Call call;
    call.method = "POST";
    call.path = "/sync/push";
    Json body = Json::object();
    body["operations"] = items;
    call.json = std::make_shared<const Json>(std::move(body));
    return decodeObject(send(call));
}

// Returns the body unparsed and entirely in memory, whereas snapshotTo writes it out chunk by
// chunk.
std::string ApiClient::snapshot() {
    Call call;
    call.method = "GET";
    call.path = "/sync/snapshot";
    return send(call).body;
}

void ApiClient::snapshotTo(const std::filesystem::path& file) {
    // Zeroed so that a value left by an earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (!stream) {
        throw LocalFileError("Не удалось создать временный файл снимка: " +
                             russianReason(writeFailureOf(errno, file)));
    }
    const auto append = appendToStream(stream, file);
    Call call;
    call.method = "GET";
    call.path = "/sync/snapshot";
    call.bodySink = [&append](std::string_view chunk) { append(chunk); };
    send(call);
    errno = 0;
    // close flushes what is still buffered, so a full disk may show only here. Leaving it to the
    // destructor would lose that error.
    stream.close();
    if (!stream) {
        throw LocalFileError("Не удалось записать временный файл снимка: " +
                             russianReason(writeFailureOf(errno, file)));
    }
}

Json ApiClient::createUpload(const std::string& blobId, const std::optional<std::string>& fileName,
                             const std::optional<std::string>& mediaType, const std::string& sha256,
                             std::int64_t sizeBytes) {
    Call call;
    call.method = "POST";
    call.path = "/uploads";
    Json body = Json::object();
    body["blob_id"] = blobId;
    body["sha256"] = sha256;
    body["size_bytes"] = sizeBytes;
    // An unknown type or file name is sent as an explicit null, so both members are present in
    // each request.
    body["mime_type"] = mediaType ? Json(*mediaType) : Json(nullptr);
    body["filename"] = fileName ? Json(*fileName) : Json(nullptr);
    call.json = std::make_shared<const Json>(std::move(body));
    return decodeObject(send(call));
}

// Returns the offset to continue from. The server's Upload-Offset decides when present; without it
// the whole chunk counts as taken, so 500 bytes at offset 1000 give 1500. An unreadable header is
// an error and not a guess.
std::int64_t ApiClient::uploadChunk(const std::string& blobId, std::int64_t offset, std::string_view bytes) {
    Call call;
    call.method = "PATCH";
    call.path = "/uploads/" + encodePathSegment(blobId);
    call.bytes = bytes;
    call.extraHeaders = {{"Content-Type", "application/offset+octet-stream"},
                         {"Upload-Offset", std::to_string(offset)}};
    const HttpResponse response = send(call);
    const std::optional<std::string> header = response.header("upload-offset");
    if (!header) return offset + static_cast<std::int64_t>(bytes.size());
    const std::optional<std::int64_t> next = decimalOf(*header);
    if (!next) throw ValueFormatError(kMalformedAnswerText);
    return *next;
}

Json ApiClient::finalizeUpload(const std::string& blobId) {
    Call call;
    call.method = "POST";
    call.path = "/uploads/" + encodePathSegment(blobId) + "/finalize";
    return decodeObject(send(call));
}

// Both ends are inclusive, and the part is held in memory. A 206 with "bytes 0-99/5000" gives a
// totalSize of 5000; for a 200 the total is the length of the body itself.
DownloadedRange ApiClient::downloadRange(const std::string& blobId, std::int64_t first, std::int64_t last) {
    Call call;
    call.method = "GET";
    call.path = "/files/" + encodePathSegment(blobId);
    call.extraHeaders = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
    HttpResponse response = send(call);
    DownloadedRange range;
    range.totalSize = static_cast<std::int64_t>(response.body.size());
    if (response.status == 206) {
        if (const std::optional<std::string> contentRange = response.header("content-range")) {
            const auto slash = contentRange->rfind('/');
            const std::optional<std::int64_t> total =
                slash == std::string::npos ? std::nullopt
                                           : decimalOf(std::string_view(*contentRange).substr(slash + 1));
            // An unknown total, sent as "*", is not a number and ends here too.
            if (!total) throw ValueFormatError(kMalformedAnswerText);
            range.totalSize = *total;
        }
    }
    range.bytes = std::move(response.body);
    return range;
}

StreamedRange ApiClient::streamRange(const std::string& blobId, std::int64_t first, std::int64_t last,
                                     std::int64_t fileSize, const std::function<void(std::string_view)>& sink,
                                     const std::function<void()>& onWholeFile) {
    // Guarantees 0 <= first <= last < fileSize, so the length computed below is at least 1 and
    // never more than fileSize.
    if (first < 0 || last < first || fileSize <= last)
        throw std::invalid_argument("streamRange: empty range");
    const auto refuse = [](int status) {
        return ApiException(status, "bad_range", "Сервер прислал не ту часть файла", Json::object());
    };
    const std::int64_t asked = last - first + 1;
    std::int64_t expected = -1;  // exact length of a 206; a 200 may bring fewer bytes than the file has
    std::int64_t limit = asked;
    StreamedRange range;
    int status = 0;

    Call call;
    call.method = "GET";
    call.path = "/files/" + encodePathSegment(blobId);
    call.extraHeaders = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
    // Leaves room for a 200, which brings the whole file even when a small part was asked for. The
    // exact limit is set once the head is known.
    call.maxBodyBytes = static_cast<std::uint64_t>(std::max(asked, fileSize));
    call.onHead = [&](const HttpResponse& head) {
        status = head.status;
        range = StreamedRange{};
        if (head.status == 206) {
            // "bytes <start>-<end>/<total or *>"
            const std::optional<std::string> contentRange = head.header("content-range");
            const std::string_view prefix = "bytes ";
            // rfind with position 0 tests only the start of the text, so this is a prefix check.
            if (!contentRange || contentRange->rfind(prefix, 0) != 0) throw refuse(head.status);
            const std::string_view spec = std::string_view(*contentRange).substr(prefix.size());
            const auto dash = spec.find('-');
            const auto slash = spec.find('/');
            if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
                throw refuse(head.status);
            const std::optional<std::int64_t> start = decimalOf(spec.substr(0, dash));
            const std::optional<std::int64_t> end = decimalOf(spec.substr(dash + 1, slash - dash - 1));
            // The part must begin at first but may end early: for 100 to 199, "bytes 100-149/1000"
            // is accepted and sets expected to 50. Bytes from another position would land in the
            // wrong place in the caller's data.
            if (!start || !end || *start != first || *end < *start || *end > last) throw refuse(head.status);
            expected = *end - *start + 1;
            limit = expected;
        } else if (head.status == 200) {
            // A server may ignore Range and send the whole file; the caller checks it as a whole.
            limit = fileSize;
            range.wholeFile = true;
        } else {
            throw refuse(head.status);
        }
        // Refuses an announced excess before the sink gets a byte. Without this header the check
        // on each chunk still holds the limit.
        if (const std::optional<std::string> length = head.header("content-length")) {
            const std::optional<std::int64_t> announced = decimalOf(*length);
            if (!announced || *announced > limit) throw refuse(head.status);
        }
        // Comes after the checks on the head, so a caller that drops earlier bytes here does not
        // do so for an answer refused by its head.
        if (range.wholeFile && onWholeFile) onWholeFile();
    };
    call.bodySink = [&](std::string_view chunk) {
        // received never exceeds limit, so the difference can't be negative. Checking before the
        // sink is called means that an oversized chunk is not passed on even in part.
        if (static_cast<std::int64_t>(chunk.size()) > limit - range.received) throw refuse(status);
        range.received += static_cast<std::int64_t>(chunk.size());
        sink(chunk);
    };
    send(call);
    // Catches a 206 that ended short of its Content-Range. For a 200 expected is still -1, and the
    // caller has to compare received with the file size.
    if (expected >= 0 && range.received != expected) throw refuse(status);
    return range;
}

}  // namespace norvane
