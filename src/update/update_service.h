#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/errors.h"
#include "net/http_transport.h"
#include "update/app_info.h"

namespace norvane {

// A check of the update channel failed; the message is for the user.
class UpdateCheckFailed : public NorvaneError {
  public:
    explicit UpdateCheckFailed(const std::string& message) : NorvaneError(message) {}
};

// Downloading or verifying an offered archive failed; the message is for the user.
class UpdateDownloadFailed : public NorvaneError {
  public:
    explicit UpdateDownloadFailed(const std::string& message) : NorvaneError(message) {}
};

// A newer build that the channel's manifest offers for this platform.
struct UpdateOffer {
    std::string version;
    std::int64_t build = 0;
    std::string url;
    // Lower case.
    std::string sha256;
    // 0 when the manifest gives none; then only the hash is compared.
    std::int64_t size = 0;
    std::string notes;
    // The archive's plain file name, the name of the downloaded file.
    std::string fileName;

    bool operator==(const UpdateOffer&) const = default;

    // "версия <version> (сборка <build>)".
    std::string title() const;
};

// (received bytes, total bytes); total is 0 when unknown.
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

// What the update controller asks of the update endpoint.
class UpdateSource {
  public:
    virtual ~UpdateSource() = default;
    // The offer of a newer build, or nothing. Throws UpdateCheckFailed.
    virtual std::optional<UpdateOffer> check() = 0;
    // Downloads and verifies the offer's archive and returns its file. Throws UpdateDownloadFailed.
    virtual std::filesystem::path download(const UpdateOffer& offer, const DownloadProgress& progress) = 0;
};

// The channel folder below a base address: base, one "/", the channel, "/".
std::string channelBaseOf(const std::string& baseUrl, const std::string& channel);

// True for https addresses, and for http only on localhost, 127.0.0.1 or ::1.
bool isAllowedUpdateAddress(const std::string& url);

// The offer of the manifest's entry for info.platform when its build is newer than info.build; nothing when
// the manifest has no such entry. Throws UpdateCheckFailed for a malformed entry or an unsafe path.
std::optional<UpdateOffer> offerFromManifest(const nlohmann::ordered_json& manifest, const AppInfo& info,
                                             const std::string& channelBase);

// True when the file has the offer's size (when it has one) and its SHA-256.
bool isVerifiedArchive(const std::filesystem::path& file, const UpdateOffer& offer);

// The per-user folder downloads go to.
std::filesystem::path defaultUpdatesFolder();

// Reads the update channel's manifest and downloads offered archives. Blocking: run it on a worker. Keeps no
// state between calls.
class UpdateService : public UpdateSource {
  public:
    using Duration = std::chrono::milliseconds;

    UpdateService(AppInfo info, std::filesystem::path updatesDir, std::string baseUrl,
                  Duration timeout = std::chrono::seconds(20), HttpTransportOptions transportOptions = {});

    std::string channelBase() const;
    std::optional<UpdateOffer> check() override;
    std::filesystem::path download(const UpdateOffer& offer, const DownloadProgress& progress) override;

    const AppInfo& info() const { return info_; }
    const std::filesystem::path& updatesDir() const { return updatesDir_; }

  private:
    AppInfo info_;
    std::filesystem::path updatesDir_;
    std::string baseUrl_;
    HttpTransport transport_;
};

}  // namespace norvane
