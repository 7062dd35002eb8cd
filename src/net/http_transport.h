#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace norvane {

// The one HTTP(S) transport of the application: one libcurl easy handle per request, so requests may overlap;
// peer and host verification always on against the system CA store; redirects are never followed (a 3xx is an
// answer like any other).

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

// How the body phase of an answer is limited once its head has arrived.
enum class BodyLimit {
    // The whole body within the body time-out.
    Total,
    // No gap without a byte longer than the body time-out (large downloads).
    Stall,
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order after the headers libcurl writes itself (Host, Content-Length).
    std::vector<HttpHeader> headers;
    std::string body;
    // When set, sent in place of `body` without a copy; the bytes must stay alive until send() returns.
    std::optional<std::string_view> borrowedBody;
    BodyLimit bodyLimit = BodyLimit::Total;
    // When set, the body goes to this callback chunk by chunk instead of into the response; an exception from
    // it ends the transfer and is rethrown.
    std::function<void(std::string_view chunk)> bodySink;
    // When set, called once with the status and headers of the final answer before any of its body; an
    // exception from it ends the transfer and is rethrown (a download refuses a wrong status or length here).
    std::function<void(const HttpResponse& head)> onHead;
    // More body bytes than this end the transfer with `HttpError::Kind::TooLarge`.
    std::uint64_t maxBodyBytes = std::uint64_t{1} << 30;
};

struct HttpResponse {
    int status = 0;
    // The headers of the final answer, in the order received.
    std::vector<HttpHeader> headers;
    // Empty when the request had a body sink.
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// A failure of the transfer itself (no answer, or an answer that did not arrive whole). The message is
// Russian and may be shown; libcurl's own words are only the detail, for the log.
class HttpError : public NetworkFailure {
  public:
    enum class Kind {
        Timeout,       // head or body not in time
        NoConnection,  // refused, unresolved, reset, cut short
        Tls,           // handshake or certificate check failed
        TooLarge,      // the body exceeded the request's cap
        Other,         // any other failure libcurl reports
    };
    HttpError(Kind kind, const std::string& message, std::string reason = {}, std::string detail = {})
        : NetworkFailure(message), kind_(kind), reason_(std::move(reason)), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // What broke, in Russian and without our head ("соединение оборвалось"), for callers that word the
    // failure themselves; empty for a time-out, a failed handshake and a body too large.
    const std::string& reason() const { return reason_; }
    // libcurl's own (English) text, for the log only; may be empty.
    const std::string& detail() const { return detail_; }

  private:
    Kind kind_;
    std::string reason_;
    std::string detail_;
};

// The failure for one of libcurl's result codes (a CURLcode other than CURLE_OK), worded in Russian;
// `detail` is libcurl's text for it and goes only into the failure's detail.
HttpError transportFailure(int curlCode, std::string detail);

struct HttpTransportOptions {
    // Test only: trust this PEM certificate (in addition to nothing else). Never set from a setting or input.
    std::optional<std::filesystem::path> testTrustedCa;
    // Test only: called from libcurl's progress callback while a request runs. An exception from it ends the
    // transfer at once and is rethrown, as a process that ends mid-request would leave the request.
    std::function<void()> testProgress;
};

class HttpTransport {
  public:
    using Duration = std::chrono::milliseconds;

    // The head must arrive within headTimeout of the start, then the body within bodyTimeout.
    HttpTransport(Duration headTimeout, Duration bodyTimeout, HttpTransportOptions options = {});

    // Sends one request and reads its answer, whatever its status; throws HttpError when no whole answer
    // came.
    HttpResponse send(const HttpRequest& request) const;

  private:
    Duration headTimeout_;
    Duration bodyTimeout_;
    HttpTransportOptions options_;
};

// A body sink that appends to `stream`, open on `file`; a failed write throws LocalFileError with the reason
// in Russian ("на диске нет места" on a full disk).
std::function<void(std::string_view)> appendToStream(std::ofstream& stream, std::filesystem::path file);

}  // namespace norvane
