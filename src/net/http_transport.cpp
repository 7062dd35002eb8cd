/*
 * Sends HTTP requests through libcurl and turns transport failures into exceptions. Each send()
 * makes its own handles and drives them in a loop that keeps separate time limits for the head and
 * the body. While the loop runs, the callbacks record the answer, or the reason they stopped it,
 * in a Transfer on the same thread. After the loop send() consults that record before libcurl's
 * own result code, because a stopped callback shows there only as a general write or abort error.
 * An HTTP status such as 404 is an ordinary response, not an exception.
 */
#include "net/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/loaded_library.h"
#include "common/log.h"

namespace norvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const timeoutText = "Сервер не ответил вовремя";
// Ends with a colon because errorOf puts a reason after it; tlsText can also stand alone and gets
// its colon only when a reason exists.
const char* const noConnectionText = "Нет связи с сервером: ";
const char* const tlsText = "Не удалось установить защищённое соединение";
const char* const tooLargeText = "Ответ сервера слишком большой";
const char* const brokenText = "соединение оборвалось";
const char* const unreadableText = "ответ сервера не удалось прочитать";
const char* const certificateText = "сертификат сервера не прошёл проверку";

// libcurl and the dozens of libraries under it are loaded at the first transport, not with the program: bound
// at start, they took longer than the rest of the process's start up to the first frame.
struct CurlLibrary {
    // decltype takes the pointer types from curl's header without calling or linking the
    // functions.
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    // Variadic, and called through this pointer without curl's type-checking macros: numeric
    // options must be passed as long (1L) or curl_off_t exactly as the option expects, since
    // nothing converts a plain int.
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

#if defined(_WIN32)
const CurlLibrary& loadCurl() {
    // Filled by position, so this list must follow the member order of CurlLibrary.
    static const CurlLibrary library{curl_global_init,   curl_easy_init,        curl_easy_cleanup,
                                     curl_easy_setopt,   curl_easy_strerror,    curl_multi_init,
                                     curl_multi_cleanup, curl_multi_add_handle, curl_multi_remove_handle,
                                     curl_multi_perform, curl_multi_poll,       curl_multi_info_read,
                                     curl_slist_append,  curl_slist_free_all};
    return library;
}
#else
template <typename Function>
void bind(void* handle, const char* name, Function& function) {
    // The pointer types come from the header but the addresses from whatever library is installed,
    // so a missing function is reported here by name instead of failing at its first call.
    if (!bindSymbol(handle, name, function)) throw std::runtime_error(std::string("libcurl lacks ") + name);
}

CurlLibrary openCurl() {
    // RTLD_NOW resolves every symbol during loading, so a broken dependency fails here; RTLD_LOCAL
    // keeps libcurl's symbols from serving libraries loaded later.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error(std::string("Не удалось загрузить libcurl: ") + (reason ? reason : ""));
    }
    CurlLibrary library{};
    bind(handle, "curl_global_init", library.global_init);
    bind(handle, "curl_easy_init", library.easy_init);
    bind(handle, "curl_easy_cleanup", library.easy_cleanup);
    bind(handle, "curl_easy_setopt", library.easy_setopt);
    bind(handle, "curl_easy_strerror", library.easy_strerror);
    bind(handle, "curl_multi_init", library.multi_init);
    bind(handle, "curl_multi_cleanup", library.multi_cleanup);
    bind(handle, "curl_multi_add_handle", library.multi_add_handle);
    bind(handle, "curl_multi_remove_handle", library.multi_remove_handle);
    bind(handle, "curl_multi_perform", library.multi_perform);
    bind(handle, "curl_multi_poll", library.multi_poll);
    bind(handle, "curl_multi_info_read", library.multi_info_read);
    bind(handle, "curl_slist_append", library.slist_append);
    bind(handle, "curl_slist_free_all", library.slist_free_all);
    return library;
}

// The library stays loaded for the life of the process.
const CurlLibrary& loadCurl() {
    static const CurlLibrary library = openCurl();
    return library;
}
#endif

// Null until initialiseCurlOnce has succeeded; curl() dereferences it unchecked, so nothing may
// call curl() earlier.
const CurlLibrary* curlLibrary = nullptr;

const CurlLibrary& curl() { return *curlLibrary; }

void initialiseCurlOnce() {
    static std::once_flag once;
    // Concurrent first requests wait here until one of them has finished loading. If loadCurl
    // throws, the flag stays unset and the next request tries again.
    std::call_once(once, [] {
        const CurlLibrary& library = loadCurl();
        library.global_init(CURL_GLOBAL_DEFAULT);
        // Set last, after global_init, so that the pointer never leads to a library that has not
        // been through it.
        curlLibrary = &library;
    });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // Only ASCII letters are folded, independent of the locale, which is enough for header names.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Returns a view into the same characters, so the result must not outlive them. Line ends are
// removed at the back only, where a header line carries them.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What the callbacks of one transfer share with the loop that drives it.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    // Set by the empty line that ends a final head; the two times below mean nothing before that.
    bool headDone = false;
    SteadyClock::time_point headAt;
    SteadyClock::time_point lastByteAt;
    // Counts body bytes over all chunks, also those handed to a sink and not kept in the response.
    std::uint64_t received = 0;
    bool tooLarge = false;
    // Holds an exception from onHead, bodySink or the progress function. It must not unwind
    // through libcurl's C frames, so the callback stores it and send() rethrows it.
    std::exception_ptr sinkFailure;
    // Set only together with onProgress, which dereferences it without a test.
    const std::function<void()>* progress = nullptr;
};

// libcurl passes one complete header line per call, not terminated by a zero. Returning anything
// but its length aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: a 1xx answer before this one leaves nothing behind.
        transfer.response.headers.clear();
        const auto space = line.find(' ');
        transfer.response.status = 0;
        if (space != std::string_view::npos) {
            // For "HTTP/1.1 404 Not Found" the digits after the first space build 4, 40, 404; the
            // loop stops at the next space. Without digits the status stays 0.
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                transfer.response.status = transfer.response.status * 10 + (line[i] - '0');
        }
        return length;
    }
    if (trimmed(line).empty()) {
        // The empty line after a 1xx head does not count, so the head's time limit goes on until
        // the final answer.
        if (transfer.response.status >= 200) {
            transfer.headDone = true;
            transfer.headAt = SteadyClock::now();
            // The stall limit needs a starting point before the first body byte arrives.
            transfer.lastByteAt = transfer.headAt;
            if (transfer.request->onHead) {
                try {
                    transfer.request->onHead(transfer.response);
                } catch (...) {
                    transfer.sinkFailure = std::current_exception();
                    // An empty line still has its line end, so 0 differs from the length and stops
                    // the transfer.
                    return 0;
                }
            }
        }
        return length;
    }
    // Splits at the first colon only, so a value such as a time keeps its own colons.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.response.headers.push_back(
            {std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastByteAt = SteadyClock::now();
    transfer.received += length;
    // Tested before the chunk is passed on: with a limit of 10, chunks of 6 and 4 bytes pass, and
    // one more byte stops the transfer without reaching the sink or the body.
    if (transfer.received > transfer.request->maxBodyBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    if (transfer.request->bodySink) {
        try {
            transfer.request->bodySink(std::string_view(data, length));
        } catch (...) {
            transfer.sinkFailure = std::current_exception();
            return 0;
        }
    } else {
        transfer.response.body.append(data, length);
    }
    return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        (*transfer.progress)();
    } catch (...) {
        transfer.sinkFailure = std::current_exception();
        // Any value but 0 makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

struct CurlFailure {
    HttpError::Kind kind;
    // Russian, after the head of its kind; empty where the head says it all.
    std::string reason;
};

// Sorts libcurl's codes into the kinds callers tell apart, with a reason for the message.
CurlFailure failureOf(CURLcode code) {
    using Kind = HttpError::Kind;
    switch (code) {
        // Reached when libcurl's own connect limit expires; the loop in send() reports its
        // deadlines as the same kind.
        case CURLE_OPERATION_TIMEDOUT:
            return {Kind::Timeout, {}};
        case CURLE_COULDNT_RESOLVE_HOST:
            return {Kind::NoConnection, "адрес сервера не найден"};
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {Kind::NoConnection, "адрес прокси-сервера не найден"};
        case CURLE_COULDNT_CONNECT:
            return {Kind::NoConnection, "сервер не принимает подключение"};
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return {Kind::NoConnection, brokenText};
        case CURLE_PARTIAL_FILE:
            return {Kind::NoConnection, "сервер оборвал ответ, не передав его до конца"};
        case CURLE_GOT_NOTHING:
            return {Kind::NoConnection, "сервер прислал пустой ответ"};
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
            return {Kind::NoConnection, unreadableText};
        case CURLE_UNSUPPORTED_PROTOCOL:  // also an answer without an HTTP status line
        case CURLE_BAD_CONTENT_ENCODING:
            return {Kind::Other, unreadableText};
        case CURLE_URL_MALFORMAT:
            return {Kind::Other, "неверный адрес сервера"};
        case CURLE_OUT_OF_MEMORY:
            return {Kind::Other, "не хватило памяти"};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return {Kind::Tls, certificateText};
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
            return {Kind::Tls, "не удалось прочитать доверенные сертификаты системы"};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return {Kind::Tls, {}};
        // Code 43, for instance, gives "ошибка обмена с сервером (код 43)", so an unlisted failure
        // can still be identified.
        default:
            return {Kind::Other,
                    "ошибка обмена с сервером (код " + std::to_string(static_cast<int>(code)) + ")"};
    }
}

HttpError errorOf(HttpError::Kind kind, std::string reason = {}, std::string detail = {}) {
    switch (kind) {
        case HttpError::Kind::Timeout:
            return HttpError(kind, timeoutText, {}, std::move(detail));
        case HttpError::Kind::Tls: {
            // Built before the reason is moved into the error on the next line.
            const std::string message = reason.empty() ? tlsText : tlsText + (": " + reason);
            return HttpError(kind, message, std::move(reason), std::move(detail));
        }
        case HttpError::Kind::TooLarge:
            return HttpError(kind, tooLargeText);
        case HttpError::Kind::NoConnection:
        case HttpError::Kind::Other:
            break;
    }
    // NoConnection and Other share this wording; only the kind tells them apart. The reason is
    // used twice, so it is copied here.
    return HttpError(kind, noConnectionText + reason, reason, std::move(detail));
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // A header sent more than once yields its first value; the others remain in the list.
    for (const auto& h : headers) {
        if (equalsIgnoringCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

HttpTransport::HttpTransport(Duration headTimeout, Duration bodyTimeout, HttpTransportOptions options)
    : headTimeout_(headTimeout), bodyTimeout_(bodyTimeout), options_(std::move(options)) {}

HttpResponse HttpTransport::send(const HttpRequest& request) const {
    // Loaded at the first request, on the thread that sends it: a transport is made while the window opens,
    // and loading the library and its TLS there held the home page's first frame.
    initialiseCurlOnce();
    // Fresh handles for every request: no connection, cookie or option carries over, and
    // concurrent calls share only the loaded library.
    std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
    if (!easy || !multi) throw std::bad_alloc();
    CURL* handle = easy.get();

    Transfer transfer;
    transfer.request = &request;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_slist* rawList = nullptr;
    bool hasContentType = false;
    for (const auto& header : request.headers) {
        if (equalsIgnoringCase(header.name, "Content-Type")) hasContentType = true;
        // libcurl takes "Name:" without a value as an order to leave the header out; "Name;" makes
        // it send the header empty.
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        rawList = curl().slist_append(rawList, line.c_str());
    }
    // libcurl would otherwise add a form content type to a POST and an Expect header to a large body.
    if (!hasContentType) rawList = curl().slist_append(rawList, "Content-Type:");
    rawList = curl().slist_append(rawList, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headerList(rawList);

    curl().easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // A URL with another scheme, such as file, fails as an unsupported protocol.
    curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // requests run on several threads.
    curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back to the caller as a plain 3xx response with its Location header.
    curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.testTrustedCa) {
        curl().easy_setopt(handle, CURLOPT_CAINFO, options_.testTrustedCa->c_str());
        // Clears the default certificate directory, so that it is not consulted beside the given
        // file.
        curl().easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    if (options_.testProgress) {
        transfer.progress = &options_.testProgress;
        curl().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl().easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        // libcurl leaves the progress function uncalled unless this is switched off.
        curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // At least 1, because libcurl reads 0 as its own default connect limit rather than as no time
    // at all.
    curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<Duration::rep>(1, headTimeout_.count())));

    if (request.method == "GET") {
        curl().easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // CUSTOMREQUEST replaces only the word in the request line; CURLOPT_POST below is what
        // makes libcurl send a body, so a PUT is sent as a POST under another name.
        if (request.method != "POST")
            curl().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl().easy_setopt(handle, CURLOPT_POST, 1L);
        const std::string_view body = request.borrowedBody ? *request.borrowedBody : request.body;
        curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl keeps this pointer and does not copy the bytes; the request must stay alive and
        // unchanged until send() returns. The size is set explicitly, so the body may contain zero
        // bytes.
        curl().easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }

    curl().multi_add_handle(multi.get(), handle);
    const auto start = SteadyClock::now();
    bool timedOut = false;
    int running = 1;
    while (true) {
        // Callbacks run inside this call. It comes before the deadline test, so an answer
        // completed in this step counts even if the limit has just passed.
        if (curl().multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (running == 0) break;
        const auto now = SteadyClock::now();
        // With 10 s for the head and 30 s for the body, a head at 4 s and the latest byte at 20 s,
        // Stall allows until 50 s, moving with each chunk, while the other limit stays at 34 s.
        SteadyClock::time_point deadline;
        if (!transfer.headDone) {
            deadline = start + headTimeout_;
        } else if (request.bodyLimit == BodyLimit::Stall) {
            deadline = transfer.lastByteAt + bodyTimeout_;
        } else {
            deadline = transfer.headAt + bodyTimeout_;
        }
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        // Rounded up, so a remainder of 0.4 ms waits 1 ms instead of spinning with 0. The cap of
        // 200 ms brings the loop back to multi_perform, and so to the progress function, on a
        // quiet connection too.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        curl().multi_poll(multi.get(), nullptr, 0,
                          static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 200)), nullptr);
    }

    CURLcode result = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
            // Copied out now, because the message is no longer valid once the handle is removed.
            result = message->data.result;
            finished = true;
        }
    }
    curl().multi_remove_handle(multi.get(), handle);

    // The order matters: the loop's timeout leaves no result code, and a callback's exception or
    // an oversized body must win over the write error it caused.
    if (timedOut) throw errorOf(HttpError::Kind::Timeout);
    if (transfer.sinkFailure) std::rethrow_exception(transfer.sinkFailure);
    if (transfer.tooLarge) throw errorOf(HttpError::Kind::TooLarge);
    // No completion message means multi_perform itself failed and left the loop.
    if (!finished) throw errorOf(HttpError::Kind::NoConnection, brokenText);
    if (result != CURLE_OK) {
        // libcurl does not fill the buffer for every error; the general text for the code stands
        // in then.
        const std::string detail =
            errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl().easy_strerror(result);
        HttpError failure = transportFailure(result, detail);
        logFailure(failure.message(), request.method + " " + request.url + ": " + detail);
        throw failure;
    }
    // A member of a local object is not moved implicitly; without std::move the whole body would
    // be copied.
    return std::move(transfer.response);
}

HttpError transportFailure(int curlCode, std::string detail) {
    CurlFailure failure = failureOf(static_cast<CURLcode>(curlCode));
    return errorOf(failure.kind, std::move(failure.reason), std::move(detail));
}

// The returned function keeps a reference to the stream, which must outlive it, and its own copy
// of the path, used only for the error message.
std::function<void(std::string_view)> appendToStream(std::ofstream& stream, std::filesystem::path file) {
    return [&stream, file = std::move(file)](std::string_view chunk) {
        // Cleared so that a failure is not explained by an error left over from an earlier call.
        errno = 0;
        stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The stream buffers, so a full disk may show only at a later chunk or when the caller
        // flushes or closes. Thrown from a bodySink, the error reaches send()'s caller through
        // sinkFailure.
        if (!stream)
            throw LocalFileError("Не удалось записать файл: " + russianReason(writeFailureOf(errno, file)));
    };
}

}  // namespace norvane
