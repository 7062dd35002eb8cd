#include "data/file_store.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/uuid_form.h"
#include "data/app_database.h"
#include "data/audit_writer.h"
#include "data/identifiers.h"
#include "data/outbox.h"
#include "data/sql_rules.h"
#include "data/write_context.h"
#include "platform/file_sync.h"
#include "platform/utf8_path.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

constexpr char kBlobs[] = "blobs";
constexpr char kIncoming[] = "incoming";
constexpr char kStaging[] = "staging";
constexpr char kDownloads[] = "downloads";
constexpr char kPartSuffix[] = ".part";
constexpr char kAvailable[] = "available";

constexpr char kStarted[] = "started";
constexpr char kFileReady[] = "file_ready";
constexpr char kDone[] = "done";
constexpr char kNeedsAttention[] = "needs_attention";
constexpr char kAbandoned[] = "abandoned";

constexpr char kShortCopyJournal[] = "Размер копии не совпал с исходным файлом";
constexpr char kNoHashOrKey[] = "В журнале нет хэша или места хранения";
constexpr char kHashMismatch[] = "Файл на устройстве не совпал с хэшем";
constexpr char kReadyFileMissing[] = "Готовый файл не найден на устройстве";
constexpr char kFileUnreadable[] = "Файл на устройстве недоступен";
constexpr char kSaveUnfinished[] = "Сохранение файла не удалось завершить";

// Stored keys use the platform's separator; both are accepted when reading one.
const std::string& separator() {
    static const std::string text(1, static_cast<char>(fs::path::preferred_separator));
    return text;
}

std::string joinKey(std::initializer_list<std::string_view> parts) {
    std::string key;
    for (const auto part : parts) {
        if (!key.empty()) key += separator();
        key += part;
    }
    return key;
}

constexpr char kTempSuffix[] = ".tmp";

// "<sha256>.<uuid>.tmp", the name moveIntoPlace copies under across volumes.
std::string temporaryBlobCopyName(std::string_view target) {
    return std::string(target) + "." + newUuid() + kTempSuffix;
}

bool isTemporaryBlobCopy(std::string_view name) {
    constexpr size_t hash = 64, uuid = 36, suffix = sizeof kTempSuffix - 1;
    return name.size() == hash + 1 + uuid + suffix && isSha256Text(name.substr(0, hash)) &&
           name[hash] == '.' && isUuidForm(name.substr(hash + 1, uuid)) && name.ends_with(kTempSuffix);
}

#ifndef _WIN32
// Copies `from` to a new file `to` with reads and writes of its own: std::filesystem::copy_file hands the
// copy to the kernel, which on a full file system stops short and is reported as an input-output error, while
// a write names the disk being full.
void copyContent(const fs::path& from, const fs::path& to) {
    const auto failed = [&](const char* what) {
        throw fs::filesystem_error(what, from, to, std::error_code(errno, std::generic_category()));
    };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) failed("open copy source");
    struct Closing {
        int fd;
        ~Closing() {
            if (fd >= 0) ::close(fd);
        }
    } input{in}, output{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (output.fd < 0) failed("create copy");
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(input.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            failed("read copy source");
        }
        if (got == 0) break;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t written = ::write(output.fd, buffer.data() + sent, static_cast<size_t>(got - sent));
            if (written < 0) {
                if (errno == EINTR) continue;
                failed("write copy");
            }
            sent += written;
        }
    }
    const int closing = output.fd;
    output.fd = -1;
    if (::close(closing) != 0) failed("close copy");
}
#else
void copyContent(const fs::path& from, const fs::path& to) { fs::copy_file(from, to); }
#endif

[[noreturn]] void refusePath(std::string_view what) {
    throw FileStoreError("Недопустимый путь в хранилище файлов: " + std::string(what));
}

std::string extensionOf(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(name.substr(dot));
}

// A file-system failure leaves the store as a FileStoreError with a Russian reason; the system's English text
// never reaches a message and goes to the log.
[[noreturn]] void rethrowAsFileStoreError(std::string_view action, const std::system_error& failure) {
    std::string message(action);
    if (const auto* fsFailure = dynamic_cast<const fs::filesystem_error*>(&failure)) {
        if (!fsFailure->path1().empty()) message += " «" + fsFailure->path1().string() + "»";
    }
    message += ": " + russianReason(failure.code());
    logFailure(message, failure.what());
    throw FileStoreError(message);
}

}  // namespace

std::optional<std::string> mimeTypeOf(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string extension(fileName.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::array<std::pair<std::string_view, std::string_view>, 6> types = {{
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".heic", "image/heic"},
        {".webp", "image/webp"},
        {".pdf", "application/pdf"},
    }};
    for (const auto& [known, type] : types) {
        if (extension == known) return std::string(type);
    }
    return std::nullopt;
}

FileStore::FileStore(AppDatabase& db, fs::path root, Clock now)
    : db_(db), root_(std::move(root)), now_(std::move(now)) {}

fs::path FileStore::blobsDir() const { return root_ / kBlobs; }
fs::path FileStore::incomingDir() const { return root_ / kIncoming; }
fs::path FileStore::downloadsDir() const { return root_ / kDownloads; }

void FileStore::prepare() try {
    fs::create_directories(blobsDir());
    fs::create_directories(incomingDir());
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось подготовить папки файлов", failure);
}

void FileStore::passCheckpoint(SaveStage stage) const {
    if (checkpoint_) checkpoint_(stage);
}

SavedAttachment FileStore::attach(const std::string& eventId, const std::string& fileName,
                                  const fs::path& source) try {
    if (!fs::exists(source)) throw FileStoreError("Исходный файл не найден: " + source.string());
    prepare();
    const std::uintmax_t sourceSize = fs::file_size(source);
    if (sourceSize == 0) throw FileStoreError("Пустой файл не сохраняется");

    const std::string id = newUuid();
    const fs::path temp = incomingDir() / (id + kPartSuffix);
    const Instant started = now_();
    FileSaveJournalCompanion row =
        FileSaveJournalCompanion::insert(id, kStarted, temp.string(), started, started);
    row.eventId = eventId;
    row.deviceId = std::nullopt;
    row.caption = std::nullopt;
    row.originalFilename = fileName;
    row.mimeType = mimeTypeOf(fileName);
    db_.fileSaveJournal().insert(row);
    passCheckpoint(SaveStage::afterJournal);

    try {
        copyContent(source, temp);
    } catch (const std::system_error&) {
        // A partial copy only takes the room a second attempt needs; the row is abandoned at the next start.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    const std::uintmax_t copySize = fs::file_size(temp);
    if (copySize != sourceSize) {
        fail(id);
        throw FileStoreError("Файл скопирован не полностью");
    }
    passCheckpoint(SaveStage::afterCopy);

    // The disk writes the copy while it is hashed from memory; the sync before the commit then waits little.
    startWritingBack(temp);
    const std::string sha256 = sha256OfFile(temp);
    const std::string key = joinKey({kBlobs, sha256});
    FileSaveJournalCompanion ready;
    ready.state = kFileReady;
    ready.storageKey = key;
    ready.sha256 = sha256;
    ready.sizeBytes = static_cast<std::int64_t>(copySize);
    ready.updatedAt = now_();
    update(id, ready);
    passCheckpoint(SaveStage::afterHash);

    moveIntoPlace(temp, key);
    passCheckpoint(SaveStage::afterMove);

    const auto saved = journalRow(id);
    if (!saved) throw DatabaseError("Запись журнала сохранения файла пропала: " + id);
    return commit(*saved);
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось сохранить файл", failure);
}

SavedAttachment FileStore::commit(const FileSaveJournalData& row) {
    journaledWrite(db_, now_(), [&](WriteContext& context) {
        const Instant t = context.at();
        auto& blobs = db_.fileBlobs();
        const auto found =
            blobs.selectOne("sha256 = ? AND size_bytes = ?", params(row.sha256, row.sizeBytes));
        std::string blobId;
        if (found) {
            blobId = found->id;
            if (found->availabilityStatus != kAvailable) {
                FileBlobsCompanion change;
                change.storageKey = row.storageKey;
                change.verifiedAt = t;
                change.availabilityStatus = kAvailable;
                blobs.update(change, "id = ?", params(blobId));
            }
        } else {
            blobId = newUuid();
            FileBlobsCompanion insert = FileBlobsCompanion::insert(blobId, *row.sha256, *row.sizeBytes, t);
            insert.mimeType = row.mimeType;
            insert.storageKey = row.storageKey;
            insert.originalFilename = row.originalFilename;
            insert.verifiedAt = t;
            insert.availabilityStatus = kAvailable;
            blobs.insert(insert);
        }

        auto& links = db_.attachmentLinks();
        static constexpr std::string_view onEvent = " AND blob_id = ? AND event_id = ?";
        static constexpr std::string_view onDevice = " AND blob_id = ? AND device_id = ?";
        const bool linked = row.eventId ? links.countWhere(sql::joined<sql::activeAttachmentLink, onEvent>,
                                                           params(blobId, row.eventId)) > 0
                                        : links.countWhere(sql::joined<sql::activeAttachmentLink, onDevice>,
                                                           params(blobId, row.deviceId)) > 0;
        if (!linked) {
            const std::string linkId = newUuid();
            AttachmentLinksCompanion link = AttachmentLinksCompanion::insert(linkId, blobId, t);
            link.deviceId = row.deviceId;
            link.eventId = row.eventId;
            link.caption = row.caption;
            links.insert(link);

            const std::optional<std::string>& actor = context.actorText();
            const Json newValues = {{"blob_id", blobId},
                                    {"device_id", jsonOrNull(row.deviceId)},
                                    {"event_id", jsonOrNull(row.eventId)}};
            AuditWriter::write(context, {.entityKind = "attachment_links",
                                         .entityId = linkId,
                                         .newValues = newValues,
                                         .operation = "insert"});

            const Json payload = {
                {"blob_id", blobId},
                {"link_id", linkId},
                {"sha256", *row.sha256},
                {"size_bytes", *row.sizeBytes},
                {"device_id", jsonOrNull(row.deviceId)},
                {"event_id", jsonOrNull(row.eventId)},
                {"caption", jsonOrNull(row.caption)},
                {"file_name", jsonOrNull(row.originalFilename)},
                {"mime_type", jsonOrNull(row.mimeType)},
                {"actor_text", jsonOrNull(actor)},
            };
            enqueueOperation(context, {.kind = OutboxKind::attachment, .payload = payload});
        }

        FileSaveJournalCompanion done;
        done.state = kDone;
        done.updatedAt = t;
        update(row.id, done);
    });
    return {};
}

void FileStore::moveIntoPlace(const fs::path& file, std::string_view key) {
    const fs::path target = resolve(key);
    const fs::path folder = target.parent_path();
    fs::create_directories(folder);
    const bool fileExists = fs::exists(file);
    // A content file is named by its hash. One that a power cut cut short or left unwritten, or a damaged
    // disk changed, is not that content and is replaced by the new file.
    if (fs::is_regular_file(target) && (!fileExists || fs::file_size(target) == fs::file_size(file)) &&
        sha256OfFile(target) == target.filename().string()) {
        // Verified by reading, which the page cache may serve: the commit that follows needs it on the disk.
        syncFileContent(target);
        if (fileExists) fs::remove(file);
        return;
    }
    // The content name must never point at data that is not on the disk yet.
    if (fileExists) syncFileContent(file);
    try {
        fs::rename(file, target);
    } catch (const fs::filesystem_error&) {
        // Across volumes: copy beside the target under a temporary name, so the content name never holds
        // a partial file, then rename within the folder.
        const fs::path temp = folder / temporaryBlobCopyName(target.filename().string());
        try {
            copyContent(file, temp);
            if (fs::file_size(temp) != fs::file_size(file))
                throw FileStoreError("Файл скопирован не полностью");
            syncFileContent(temp);
            fs::rename(temp, target);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw;
        }
        fs::remove(file);
    }
    syncFolderEntries(folder);
}

std::optional<FileSaveJournalData> FileStore::journalRow(const std::string& id) {
    return db_.fileSaveJournal().selectOne("id = ?", params(id));
}

void FileStore::update(const std::string& id, const FileSaveJournalCompanion& changes) {
    db_.fileSaveJournal().update(changes, "id = ?", params(id));
}

void FileStore::fail(const std::string& id) {
    FileSaveJournalCompanion change;
    change.state = kNeedsAttention;
    change.lastError = std::string(kShortCopyJournal);
    change.updatedAt = now_();
    update(id, change);
}

FileSaveJournalData FileStore::attention(const FileSaveJournalData& row, const std::string& text) {
    FileSaveJournalCompanion change;
    change.state = kNeedsAttention;
    change.lastError = text;
    change.updatedAt = now_();
    update(row.id, change);
    if (auto updated = journalRow(row.id)) return *updated;
    return row;
}

RecoveryReport FileStore::recover() try {
    prepare();
    RecoveryReport report;
    const auto rows = db_.fileSaveJournal().select("state IN ('started', 'file_ready')");
    for (const auto& row : rows) {
        // One row that cannot be settled must not keep the others, or the next start, waiting. Only a fault
        // of the file ends a row in needs_attention; any other failure (the database refusing the commit)
        // leaves the row as it is for the next start to settle.
        std::optional<std::string> problem;
        try {
            settle(row, report);
        } catch (const fs::filesystem_error&) {
            problem = kFileUnreadable;
        } catch (const FileStoreError&) {
            problem = kSaveUnfinished;
        } catch (const std::exception&) {
            continue;
        }
        if (!problem) continue;
        try {
            report.attention.push_back(attention(row, *problem));
        } catch (const DatabaseError&) {
            // Not marked: the row stays unsettled and the next start tries it again.
        }
    }

    // Copies are known by their file name: the data folder may be reached under another path than the one
    // a row was written under (a linked or moved profile).
    std::set<std::string> named;
    for (const auto& result : db_.select("SELECT temp_path FROM file_save_journal")) {
        if (auto path = result.text("temp_path")) named.insert(std::string(splitStoredKey(*path).back()));
    }
    std::error_code error;
    for (fs::directory_iterator it(incomingDir(), error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (it->is_directory(entryError) || entryError) continue;
        if (named.count(it->path().filename().string()) > 0) continue;
        if (fs::remove(it->path(), entryError)) ++report.removed;
    }
    // A copy from another volume goes through "<hash>.<uuid>.tmp" beside its target; one that a process ended
    // during the copy left behind is named by no row and would otherwise stay for ever.
    std::error_code blobsError;
    for (fs::directory_iterator it(blobsDir(), blobsError), end; !blobsError && it != end;
         it.increment(blobsError)) {
        std::error_code entryError;
        if (it->is_directory(entryError) || entryError) continue;
        if (!isTemporaryBlobCopy(it->path().filename().string())) continue;
        if (fs::remove(it->path(), entryError)) ++report.removed;
    }
    return report;
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось завершить прерванные сохранения файлов", failure);
}

void FileStore::settle(const FileSaveJournalData& row, RecoveryReport& report) {
    // The copy is looked for under its fixed name in this store's incoming folder, not at the stored path,
    // which may spell the data folder otherwise or point outside it.
    const std::string tempName = row.id + kPartSuffix;
    const bool plainName = isPlainFileName(tempName);
    const fs::path temp = incomingDir() / tempName;

    if (row.state == kStarted) {
        if (plainName && fs::exists(fs::symlink_status(temp))) fs::remove(temp);
        FileSaveJournalCompanion change;
        change.state = kAbandoned;
        change.updatedAt = now_();
        update(row.id, change);
        ++report.removed;
        return;
    }

    if (!row.sha256 || !row.storageKey || !row.sizeBytes) {
        report.attention.push_back(attention(row, kNoHashOrKey));
        return;
    }
    const auto parts = splitStoredKey(*row.storageKey);
    std::optional<fs::path> target;
    if (parts.size() == 2 && parts[0] == kBlobs) target = joinInside(root_, *row.storageKey);
    if (target && !fs::exists(*target) && plainName && fs::exists(temp)) moveIntoPlace(temp, *row.storageKey);
    if (!target || !fs::exists(*target)) {
        report.attention.push_back(attention(row, kReadyFileMissing));
        return;
    }
    if (sha256OfFile(*target) != *row.sha256) {
        report.attention.push_back(attention(row, kHashMismatch));
        return;
    }
    syncFileContent(*target);
    commit(row);
    ++report.completed;
    // The content is in place; a copy left beside it would otherwise be kept for ever, as its row names it.
    if (plainName) {
        std::error_code ignored;
        fs::remove(temp, ignored);
    }
}

std::string FileStore::stage(const fs::path& source, const std::string& entryKey) try {
    const fs::path folder = stagingDir(entryKey);
    if (!fs::exists(source)) throw FileStoreError("Исходный файл не найден: " + source.string());
    fs::create_directories(folder);
    std::string name = newUuid() + extensionOf(source.filename().string());
    // An extension that no platform accepts in a file name is dropped rather than stored in a key.
    if (!isPlainFileName(name)) name = newUuid();
    try {
        copyContent(source, folder / name);
    } catch (...) {
        std::error_code ignored;
        fs::remove(folder / name, ignored);
        throw;
    }
    return joinKey({kStaging, entryKey, name});
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось скопировать выбранный файл", failure);
}

void FileStore::clearStaging(const std::string& entryKey) try {
    const fs::path folder = stagingDir(entryKey);
    if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось удалить временные файлы записи", failure);
}

void FileStore::clearStaged(const std::string& entryKey, const std::vector<std::string>& keys) try {
    const fs::path folder = stagingDir(entryKey);
    for (const std::string& key : keys) {
        const auto parts = splitStoredKey(key);
        if (parts.size() != 3 || parts[0] != kStaging || parts[1] != entryKey || !isPlainFileName(parts[2])) {
            continue;
        }
        fs::remove(folder / std::string(parts[2]));
    }
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(folder)) && fs::is_empty(folder, error) && !error) {
        fs::remove(folder);
    }
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось удалить временные файлы записи", failure);
}

std::vector<std::string> FileStore::stagedEntries() const {
    std::vector<std::string> keys;
    std::error_code error;
    for (fs::directory_iterator it(root_ / kStaging, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isUuidForm(name) && it->is_directory(error)) keys.push_back(name);
    }
    return keys;
}

fs::path FileStore::stagingDir(const std::string& entryKey) const {
    if (!isUuidForm(entryKey)) refusePath(entryKey);
    return root_ / kStaging / entryKey;
}

fs::path FileStore::resolve(std::string_view key) const {
    const auto parts = splitStoredKey(key);
    const bool shaped =
        !parts.empty() &&
        (((parts[0] == kBlobs || parts[0] == kIncoming || parts[0] == kDownloads) && parts.size() == 2) ||
         (parts[0] == kStaging && parts.size() == 3 && isUuidForm(parts[1])));
    if (!shaped) refusePath(key);
    auto path = joinInside(root_, key);
    if (!path) refusePath(key);
    return *path;
}

fs::path FileStore::fileOf(const FileBlob& blob) const {
    if (!blob.storageKey) throw FileStoreError("У файла нет содержимого на устройстве");
    const auto parts = splitStoredKey(*blob.storageKey);
    if (parts.size() != 2 || parts[0] != kBlobs) refusePath(*blob.storageKey);
    return resolve(*blob.storageKey);
}

fs::path FileStore::downloadPart(const std::string& blobId) const {
    // The name with its suffix must fit the file system too: a longer id fails here, not at the download.
    const std::string name = blobId + kPartSuffix;
    if (!isPlainFileName(blobId) || !isPlainFileName(name)) refusePath(blobId);
    return downloadsDir() / pathOfUtf8(name);
}

void FileStore::installDownloaded(const fs::path& file, const FileBlob& blob) try {
    if (!isSha256Text(blob.sha256)) refusePath(blob.sha256);
    if (!isInsideFolder(downloadsDir(), file)) refusePath(file.string());
    const std::string key = joinKey({kBlobs, blob.sha256});
    moveIntoPlace(file, key);
    FileBlobsCompanion change;
    change.storageKey = key;
    change.verifiedAt = now_();
    change.availabilityStatus = kAvailable;
    db_.fileBlobs().update(change, "id = ?", params(blob.id));
} catch (const std::system_error& failure) {
    rethrowAsFileStoreError("Не удалось поместить загруженный файл в хранилище", failure);
}

}  // namespace norvane
