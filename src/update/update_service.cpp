/*
 * Looks up a newer build in a channel's manifest and brings its archive to disk. check() fetches
 * manifest.json below the channel folder and gives the parsed value to offerFromManifest, which
 * tests build, path, digest and size before it fills an UpdateOffer. download() takes such an
 * offer, streams the archive into a ".part" file and renames it once isVerifiedArchive accepts it.
 * The address rule is applied in both calls, because an offer reaches download() as a plain
 * struct. Transport failures become short Russian messages for the user, while disk errors leave
 * download() with their own types.
 */
#include "update/update_service.h"

#include <QUrl>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/json.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "platform/folders.h"

namespace norvane {

namespace {

const char* const corruptText = "Манифест обновлений повреждён";
const char* const badPathText = "Манифест указывает на недопустимый путь";
const char* const noAnswerText = "Сервер обновлений не ответил вовремя";
const char* const noConnectionText = "Нет связи с сервером обновлений: ";
const char* const tlsText = "Не удалось установить защищённое соединение";
const char* const interruptedText = "Загрузка прервалась: нет связи с сервером";
// Shown for a failed size or hash check and also for a body that outgrew its limit, since both
// mean the bytes are not the offered archive.
const char* const unverifiedText =
    "Файл не прошёл проверку (размер или контрольная сумма): загрузка отменена";

// 1048576 bytes. A longer answer makes the transport fail with TooLarge, which check() reports as
// a corrupt manifest.
constexpr std::uint64_t maxManifestBytes = 1024 * 1024;
// Larger than any archive this application ships, small enough to stay exact in a JSON double.
constexpr std::int64_t maxArchiveSize = std::int64_t{1} << 40;

// Works on bytes, so a non-ASCII letter is refused too: its UTF-8 bytes fall outside these ranges.
bool isPlainSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '+' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// A relative path of plain segments; with '%' refused nothing can be hidden behind percent-encoding.
bool isSafeArchivePath(std::string_view file) {
    // The search for ".." covers the whole text, so "a..b.zip" is refused although its characters
    // are plain.
    if (file.empty() || file.front() == '/' || file.find("..") != std::string_view::npos) return false;
    if (file.find_first_of("%?#\\:") != std::string_view::npos) return false;
    // For "win/app.zip" the first round takes "win" and moves start to 4, the second finds no
    // slash and takes "app.zip". A doubled or trailing slash yields an empty segment, which
    // isPlainSegment refuses.
    for (size_t start = 0;;) {
        const auto slash = file.find('/', start);
        if (!isPlainSegment(file.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Lets a manifest give a version or notes as something other than a string: the number 2.5 becomes
// the text "2.5".
std::string textOf(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : dumpJson(value);
}

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Nothing is returned for a missing, signed, padded or overflowing value; the caller then treats
// the length as unknown instead of failing.
std::optional<std::int64_t> contentLengthOf(const HttpResponse& head) {
    const auto value = head.header("Content-Length");
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) return {};
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    // The digits were checked above, so what remains to catch here is a number too large for 64
    // signed bits.
    if (error != std::errc() || end != value->data() + value->size()) return {};
    return length;
}

// The download's answer had a status other than 200.
struct UnavailableStatus {
    int status;
};

// The body grew past the length it announced.
struct LongerThanAnnounced {};

}  // namespace

std::string UpdateOffer::title() const {
    return "версия " + version + " (сборка " + std::to_string(build) + ")";
}

// "host/up" and "host/up/" with channel "beta" both give "host/up/beta/". The closing slash
// matters, as file paths are appended directly.
std::string channelBaseOf(const std::string& baseUrl, const std::string& channel) {
    std::string base = baseUrl;
    if (base.empty() || base.back() != '/') base.push_back('/');
    return base + channel + "/";
}

bool isAllowedUpdateAddress(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    const QString scheme = parsed.scheme().toLower();
    // Any non-empty host will do for https. For http the host is compared whole, so
    // "localhost.example" does not pass as localhost.
    if (scheme == QLatin1String("https")) return !parsed.host().isEmpty();
    if (scheme != QLatin1String("http")) return false;
    const QString host = parsed.host().toLower();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
           host == QLatin1String("::1");
}

std::optional<UpdateOffer> offerFromManifest(const nlohmann::ordered_json& manifest, const AppInfo& info,
                                             const std::string& channelBase) {
    if (!manifest.is_object()) throw UpdateCheckFailed(corruptText);
    const auto platforms = manifest.find("platforms");
    // A manifest without an entry for this platform means there is no update, not an error. Only
    // an entry that exists and is an object is held to the stricter checks below.
    if (platforms == manifest.end() || !platforms->is_object()) return std::nullopt;
    const auto found = platforms->find(info.platform);
    if (found == platforms->end() || !found->is_object()) return std::nullopt;
    const auto& entry = *found;

    const auto build = entry.find("build");
    const auto file = entry.find("file");
    const auto sha256 = entry.find("sha256");
    // is_number_integer is false for a float, so a build written as 12.0 counts as corrupt.
    if (build == entry.end() || !build->is_number_integer() || file == entry.end() || !file->is_string() ||
        sha256 == entry.end() || !sha256->is_string()) {
        throw UpdateCheckFailed(corruptText);
    }
    // A build beyond 64 bits is no build number.
    if (build->is_number_unsigned() && build->get<std::uint64_t>() > std::uint64_t{INT64_MAX})
        throw UpdateCheckFailed(corruptText);
    const std::int64_t newBuild = build->get<std::int64_t>();
    // An equal build is no update either. This stands before the path, digest and size checks, so
    // mistakes in those fields of an old entry do not disturb a user who is up to date.
    if (newBuild <= info.build) return std::nullopt;

    const std::string path = file->get<std::string>();
    if (!isSafeArchivePath(path)) throw UpdateCheckFailed(badPathText);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
    // "win/app.zip" gives "app.zip".
    const std::string fileName = path.substr(path.rfind('/') + 1);
    const std::string url = channelBase + path;
    // The archive is downloaded beside it as "<name>.part": both names must fit the file system.
    if (fileName.size() + std::string_view(".part").size() > maxFileNameBytes)
        throw UpdateCheckFailed(corruptText);
    // Stricter than the segment test above: "con.txt" consists of plain characters but is a device
    // name, which isPlainFileName refuses.
    if (!isPlainFileName(fileName) || url.compare(0, channelBase.size(), channelBase) != 0)
        throw UpdateCheckFailed(badPathText);
    // Anything but a whole digest would only be found out once the archive had been downloaded.
    const std::string& digest = sha256->get_ref<const std::string&>();
    // SHA-256 has 32 bytes, hence 64 hexadecimal digits. Either case is accepted here and lowered
    // when the offer is filled.
    if (digest.size() != 64 ||
        !std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        throw UpdateCheckFailed(corruptText);
    }

    // Zero stands for "unknown", so a missing size, a null and an explicit 0 all leave only the
    // hash to compare.
    std::int64_t size = 0;
    if (const auto given = entry.find("size"); given != entry.end() && !given->is_null()) {
        const auto whole = given->is_number() ? jsonToInt64(*given) : std::nullopt;
        // A negative size cut towards zero (-0.5 becomes 0) would turn the size check off.
        if (!whole || given->get<double>() < 0 || *whole > maxArchiveSize)
            throw UpdateCheckFailed(corruptText);
        size = *whole;
    }
    UpdateOffer offer;
    const auto version = entry.find("version");
    offer.version = version == entry.end() || version->is_null() ? "?" : textOf(*version);
    offer.build = newBuild;
    offer.url = url;
    // isVerifiedArchive compares the digest as it stands, so its case must be settled here.
    offer.sha256 = lowerAscii(sha256->get<std::string>());
    offer.size = size;
    const auto notes = entry.find("notes");
    offer.notes = notes == entry.end() || notes->is_null() ? "" : textOf(*notes);
    offer.fileName = fileName;
    return offer;
}

bool isVerifiedArchive(const std::filesystem::path& file, const UpdateOffer& offer) {
    std::error_code error;
    const auto length = std::filesystem::file_size(file, error);
    // A file that is missing or cannot be measured is simply not verified; no exception is thrown
    // for it.
    if (error) return false;
    // The size goes first because it is cheap: a truncated file is refused without reading it
    // through for the hash.
    if (offer.size > 0 && length != static_cast<std::uintmax_t>(offer.size)) return false;
    return sha256OfFile(file) == offer.sha256;
}

// Only composes the path; download() creates the folder when it is needed.
std::filesystem::path defaultUpdatesFolder() { return userCacheFolder() / "Norvane" / "updates"; }

UpdateService::UpdateService(AppInfo info, std::filesystem::path updatesDir, std::string baseUrl,
                             Duration timeout, HttpTransportOptions transportOptions)
    : info_(std::move(info)),
      updatesDir_(std::move(updatesDir)),
      baseUrl_(std::move(baseUrl)),
      transport_(timeout, timeout, std::move(transportOptions)) {}

std::string UpdateService::channelBase() const { return channelBaseOf(baseUrl_, info_.channel); }

std::optional<UpdateOffer> UpdateService::check() {
    const std::string base = channelBase();
    // Tested before the request, so nothing is sent to a refused address. A base without a scheme
    // fails here as well.
    if (!isAllowedUpdateAddress(base)) throw UpdateCheckFailed("Канал обновлений должен быть https");
    HttpRequest request;
    request.url = base + "manifest.json";
    request.headers = {{"Accept", "application/json"}};
    request.maxBodyBytes = maxManifestBytes;
    HttpResponse response;
    try {
        response = transport_.send(request);
    } catch (const HttpError& error) {
        switch (error.kind()) {
            case HttpError::Kind::Timeout:
                throw UpdateCheckFailed(noAnswerText);
            case HttpError::Kind::Tls:
                throw UpdateCheckFailed(tlsText);
            case HttpError::Kind::TooLarge:
                throw UpdateCheckFailed(corruptText);
            case HttpError::Kind::NoConnection:
            case HttpError::Kind::Other:
                // These kinds have no text of their own and go on to the throw below the switch,
                // which adds the transport's reason.
                break;
        }
        throw UpdateCheckFailed(noConnectionText + error.reason());
    }
    // A channel with no manifest counts as having nothing to offer; any other status except 200 is
    // an error.
    if (response.status == 404) return std::nullopt;
    if (response.status != 200)
        throw UpdateCheckFailed("Сервер обновлений ответил " + std::to_string(response.status));
    const auto manifest = parseJson(response.body);
    if (!manifest || !manifest->is_object()) throw UpdateCheckFailed(corruptText);
    return offerFromManifest(*manifest, info_, base);
}

std::filesystem::path UpdateService::download(const UpdateOffer& offer, const DownloadProgress& progress) {
    // Repeated here although offerFromManifest checked the name: the fields are public, and
    // fileName is about to be joined to a path.
    if (!isAllowedUpdateAddress(offer.url) || !isPlainFileName(offer.fileName))
        throw UpdateDownloadFailed("Недопустимый адрес файла");
    std::filesystem::create_directories(updatesDir_);
    const std::filesystem::path target = updatesDir_ / offer.fileName;
    // An archive fetched earlier is reused without a request. Progress is still reported once as
    // complete, so a caller's display can finish. A file that fails the check is fetched again.
    if (std::filesystem::exists(target) && isVerifiedArchive(target, offer)) {
        const auto length = static_cast<std::int64_t>(std::filesystem::file_size(target));
        if (progress) progress(length, length);
        return target;
    }
    std::filesystem::path part = target;
    part += ".part";

    std::ofstream out;
    bool bodyStarted = false;
    std::int64_t total = 0;
    // The most bytes accepted, narrowed by the head. With an offered size of 1000, a
    // Content-Length of 800 lowers it to 800, while 1200 leaves it at 1000.
    std::int64_t limit = offer.size > 0 ? offer.size : INT64_MAX;
    std::int64_t received = 0;
    HttpRequest request;
    request.url = offer.url;
    request.bodyLimit = BodyLimit::Stall;
    request.maxBodyBytes = static_cast<std::uint64_t>(maxArchiveSize);
    // Must run before the first chunk, because it opens the file that bodySink writes to.
    // Exceptions thrown in either callback are expected to come out of send() and reach the catch
    // clauses below.
    request.onHead = [&](const HttpResponse& head) {
        if (head.status != 200) throw UnavailableStatus{head.status};
        const auto length = contentLengthOf(head);
        // The server's length is preferred for the progress display, then the offer's; with
        // neither, total stays 0, meaning unknown.
        total = length.value_or(offer.size);
        if (length && *length < limit) limit = *length;
        // Always from the first byte: whatever an earlier attempt left is replaced.
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("Не удалось записать файл " + part.string());
        bodyStarted = true;
    };
    request.bodySink = [&](std::string_view chunk) {
        // Counted and tested before the write, so a chunk that crosses the limit is not written to
        // disk.
        received += static_cast<std::int64_t>(chunk.size());
        if (received > limit) throw LongerThanAnnounced{};
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw std::runtime_error("Не удалось записать файл " + part.string());
        if (progress) progress(received, total);
    };
    // Closes first, since Windows does not delete a file that is open. Errors are ignored so that
    // the failure being handled is the one reported.
    const auto removePart = [&] {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    };
    try {
        transport_.send(request);
        // Closing flushes the stream's buffer, so a full disk may show only now. It must also come
        // before the verification, which reads the file by its path.
        out.close();
        if (out.fail()) throw std::runtime_error("Не удалось записать файл " + part.string());
    } catch (const UnavailableStatus& unavailable) {
        // A part file left by an earlier attempt goes too: no failure leaves one behind.
        removePart();
        throw UpdateDownloadFailed("Файл недоступен (" + std::to_string(unavailable.status) + ")");
    } catch (const LongerThanAnnounced&) {
        removePart();
        throw UpdateDownloadFailed(unverifiedText);
    } catch (const HttpError& error) {
        removePart();
        // The order of these tests decides the message: a timeout after the body began is reported
        // as an interrupted download, one before it as no answer.
        if (error.kind() == HttpError::Kind::Tls) throw UpdateDownloadFailed(tlsText);
        if (error.kind() == HttpError::Kind::TooLarge) throw UpdateDownloadFailed(unverifiedText);
        if (bodyStarted) throw UpdateDownloadFailed(interruptedText);
        if (error.kind() == HttpError::Kind::Timeout) throw UpdateDownloadFailed(noAnswerText);
        throw UpdateDownloadFailed(noConnectionText + error.reason());
    } catch (...) {
        // Write errors and whatever the progress callback throws arrive here and go on unchanged
        // once the part file is removed.
        removePart();
        throw;
    }
    if (!bodyStarted) {
        // No head was seen (cannot happen with a whole answer), so no file either.
        throw UpdateDownloadFailed(interruptedText);
    }
    // Verified while it still has the ".part" name, so a download that fails the check does not
    // take the place of the target.
    if (!isVerifiedArchive(part, offer)) {
        removePart();
        throw UpdateDownloadFailed(unverifiedText);
    }
    // A file still standing here failed the check at the start. Removing a missing one is no
    // error.
    std::filesystem::remove(target);
    std::filesystem::rename(part, target);
    return target;
}

}  // namespace norvane
