#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/json.h"
#include "net/http_transport.h"
#include "sync/api_exception.h"
#include "sync/secure_token_store.h"

namespace norvane {

struct LoginResult {
    std::string login;
    std::string displayName;
};

struct DownloadedRange {
    std::string bytes;
    std::int64_t totalSize = 0;
};

struct StreamedRange {
    std::int64_t received = 0;
    // The server ignored the range and sent the whole file (a 200).
    bool wholeFile = false;
};

struct ApiClientOptions {
    std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
    HttpTransportOptions transport;
    Clock clock = systemClock();
};

// "X-Norvane-Client" of this build: platform, "/", version, "+", build, "/", channel.
std::string buildClientHeader();

// The only component that talks to the synchronisation server. Calls block and may overlap on several
// threads; they share only the one token refresh in flight. Failures are ApiException (a refused or
// unreadable answer), AuthRequired (sign in again) and NetworkFailure (no usable connection).
class ApiClient {
  public:
    ApiClient(std::string serverAddress, std::string clientId, std::string clientHeader,
              SecureTokenStore tokenStore, ApiClientOptions options = {});

    const std::string& baseAddress() const { return baseAddress_; }

    LoginResult login(const std::string& login, const std::string& password);
    // Ends the sign-in on the server, ignoring every failure of that, then clears the token store.
    void logout();
    bool hasLogin() const;

    Json pull(std::int64_t cursor);
    // `items` is a JSON list of operations.
    Json push(const Json& items);
    std::string snapshot();
    // The snapshot's body written into `file` (created or truncated) as it arrives, within the body time-out
    // like every answer.
    void snapshotTo(const std::filesystem::path& file);
    Json createUpload(const std::string& blobId, const std::optional<std::string>& fileName,
                      const std::optional<std::string>& mediaType, const std::string& sha256,
                      std::int64_t sizeBytes);
    std::int64_t uploadChunk(const std::string& blobId, std::int64_t offset, std::string_view bytes);
    Json finalizeUpload(const std::string& blobId);
    DownloadedRange downloadRange(const std::string& blobId, std::int64_t first, std::int64_t last);
    // Streams the bytes first..last (both inclusive) of a blob of `fileSize` bytes into sink. A 206 whose
    // Content-Range starts at first with at most the bytes asked for is taken as that range. A 200 is the
    // whole file from its first byte, taken with at most `fileSize` bytes: `onWholeFile` runs before its
    // first byte reaches the sink. Anything else is an ApiException "bad_range" before the sink sees a byte
    // too many. A connection lost mid-body leaves the sink with the bytes that came before.
    StreamedRange streamRange(const std::string& blobId, std::int64_t first, std::int64_t last,
                              std::int64_t fileSize, const std::function<void(std::string_view)>& sink,
                              const std::function<void()>& onWholeFile = {});

  private:
    struct Call {
        std::string method;
        std::string path;
        std::shared_ptr<const Json> json;
        // Raw body bytes owned by the caller of send() (an upload chunk is not copied).
        std::string_view bytes;
        std::vector<HttpHeader> extraHeaders;
        std::string query;
        bool authorized = true;
        // For a streamed answer: the head of a successful answer, then its body chunk by chunk.
        std::function<void(const HttpResponse&)> onHead;
        std::function<void(std::string_view)> bodySink;
        std::uint64_t maxBodyBytes = std::uint64_t{1} << 30;
    };

    HttpResponse send(const Call& call, bool resend = false);
    Json decodeObject(const HttpResponse& response) const;
    Tokens tokensOf(const Json& answer) const;
    void refresh(const Tokens& failed);
    void runRefresh(const Tokens& failed);

    std::string baseAddress_;
    std::string clientId_;
    std::string clientHeader_;
    SecureTokenStore tokenStore_;
    Clock clock_;
    HttpTransport transport_;

    std::mutex refreshMutex_;
    std::optional<std::shared_future<void>> refreshInFlight_;
};

// The one path segment a server id becomes: everything but unreserved characters percent-encoded.
std::string encodePathSegment(std::string_view segment);

}  // namespace norvane
