/*
 * Carries one file's bytes in either direction, resuming where the server or a part file says the
 * last attempt stopped. An upload proves the local original against its record, asks the server
 * for an offset, sends chunks until finalizing succeeds, and stamps uploaded_at last. A download
 * appends ranges to a part file that outlives a failed call, and installs it in the store only
 * when size and SHA-256 match. Callers of download meet in downloads_ under its mutex, where the
 * first does the work and the others wait for its outcome.
 */
#include "sync/file_transfer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "sync/api_client.h"

namespace norvane {

namespace fs = std::filesystem;

namespace {

const char* const noProgressText = "Загрузка не продвигается";
const char* const writeFailedText = "Не удалось записать скачанную часть файла";
// A pass is a run of chunks plus one finalize attempt. The cap ends an upload whose server names a
// slightly higher offset each time, which the stall counter does not catch.
constexpr int passLimit = 100000;
// Server answers in a row that name an offset no further than the one named before end the upload.
constexpr int stallLimit = 3;

FileBlob rowOf(const FileBlobRecord& record) {
    FileBlob row;
    row.id = record.id;
    row.sha256 = record.sha256;
    row.sizeBytes = record.sizeBytes;
    row.mimeType = record.mimeType;
    row.originalFilename = record.originalFilename;
    row.storageKey = record.storageKey;
    row.availabilityStatus = record.availabilityStatus;
    return row;
}

// A JSON number truncated to an integer; nothing for any other value or one far outside a file's size.
std::optional<std::int64_t> offsetOf(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    // The range is tested before the cast, which is undefined for a double outside int64; NaN
    // fails the test too. So 1024.7 gives 1024, while -1 and 1e16 give nothing.
    const double number = std::trunc(value.get<double>());
    if (!(number >= 0 && number < 9.0e15)) return std::nullopt;
    if (value.is_number_integer()) return jsonToInt64(value);
    return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> errorOffsetOf(const ApiException& error) {
    const Json& details = error.serverError();
    if (!details.is_object()) return std::nullopt;
    const auto offset = details.find("offset");
    if (offset == details.end()) return std::nullopt;
    return offsetOf(*offset);
}

std::int64_t requireOffset(const Json& answer) {
    const auto member = answer.find("offset");
    if (member == answer.end() || !member->is_number()) throw ValueTypeError(kMalformedAnswerText);
    const std::optional<std::int64_t> offset = offsetOf(*member);
    if (!offset) throw ValueFormatError(kMalformedAnswerText);
    return *offset;
}

}  // namespace

FileTransfer::FileTransfer(AppDatabase& db, ApiClient& api, FileStore& store, Clock clock,
                           std::int64_t chunkSize, std::int64_t rangeSize)
    : db_(db),
      api_(api),
      store_(store),
      clock_(std::move(clock)),
      chunkSize_(chunkSize),
      rangeSize_(rangeSize) {}

// Existence, size and checksum are checked before the first request, so a missing or altered
// original costs no traffic.
UploadOutcome FileTransfer::upload(const FileBlobRecord& blob) {
    if (!blob.storageKey) throw FileTransferError("Оригинала файла нет на этом устройстве");
    const fs::path file = store_.fileOf(rowOf(blob));
    if (!fs::exists(file)) throw FileTransferError("Оригинал файла не найден на устройстве");
    const auto length = static_cast<std::int64_t>(fs::file_size(file));
    if (length != blob.sizeBytes)
        throw FileTransferError("Размер файла на устройстве не совпал с записанным: оригинал изменился");
    if (sha256OfFile(file) != blob.sha256)
        throw FileTransferError("Контрольная сумма файла на устройстве не совпала с записанной");

    const Json created =
        api_.createUpload(blob.id, blob.originalFilename, blob.mimeType, blob.sha256, length);
    const auto status = created.find("status");
    if (status == created.end() || !status->is_string()) throw ValueTypeError(kMalformedAnswerText);
    if (*status == "complete" || *status == "exists") {
        markUploaded(blob.id);
        return *status == "complete" ? UploadOutcome::alreadyThere : UploadOutcome::sameContent;
    }
    // With 1310720 bytes, default chunks and a server offset of 524288, the loop sends 524288 and
    // then 262144 bytes before finalizing.
    std::int64_t offset = requireOffset(created);
    std::int64_t chunkSize = chunkSize_;
    // An offer can only shrink the chunk: 262144 replaces the default 524288, while 2097152 leaves
    // it at 524288.
    if (const auto offered = created.find("max_chunk_bytes");
        offered != created.end() && !offered->is_null()) {
        if (!offered->is_number()) throw ValueTypeError(kMalformedAnswerText);
        // Zero or less offers no usable size: the usual one is sent and the server may still refuse it.
        if (const std::optional<std::int64_t> size = offsetOf(*offered); size && *size > 0)
            chunkSize = std::min(*size, chunkSize_);
    }

    std::ifstream in(file, std::ios::binary);
    if (!in) throw FileTransferError("Оригинал файла не найден на устройстве");
    std::string buffer;
    bool restarted = false;
    std::int64_t lastNamed = offset;
    int stalls = 0;
    // Counts accepted chunks whose answer does not move past where they were sent; stalls counts
    // offsets named in error answers.
    int flatChunks = 0;
    // The server names where to go on; naming no further than before, again and again, is no progress.
    const auto resumeAt = [&](std::int64_t named) {
        // The comparison is with the last named offset, not the current one: starting from 0,
        // three answers naming 0 give stalls of 1, 2 and 3, and the third throws.
        stalls = named <= lastNamed ? stalls + 1 : 0;
        lastNamed = named;
        if (stalls >= stallLimit) throw FileTransferError(noProgressText);
        offset = named;
    };
    for (int pass = 1;; ++pass) {
        if (pass > passLimit) throw FileTransferError(noProgressText);
        while (offset < length) {
            const std::int64_t size = std::min(chunkSize, length - offset);
            buffer.resize(static_cast<size_t>(size));
            in.clear();
            in.seekg(offset);
            in.read(buffer.data(), static_cast<std::streamsize>(size));
            if (in.gcount() != size) throw FileTransferError("Не удалось прочитать оригинал файла");
            try {
                const std::int64_t sentAt = offset;
                // The server's offset decides, not sentAt plus size, so a partly accepted chunk is
                // continued from where the server stopped.
                offset = api_.uploadChunk(blob.id, offset, buffer);
                flatChunks = offset <= sentAt ? flatChunks + 1 : 0;
                if (flatChunks >= stallLimit) throw FileTransferError(noProgressText);
            } catch (const ApiException& error) {
                const std::optional<std::int64_t> named =
                    error.status() == 409 ? errorOffsetOf(error) : std::nullopt;
                if (!named) throw;
                resumeAt(*named);
            }
            if (offset < 0) throw ValueFormatError(kMalformedAnswerText);
        }
        try {
            const Json finished = api_.finalizeUpload(blob.id);
            markUploaded(blob.id);
            const auto answer = finished.find("status");
            return answer != finished.end() && *answer == "exists" ? UploadOutcome::sameContent
                                                                   : UploadOutcome::uploaded;
        } catch (const ApiException& error) {
            // One full resend is tried after a checksum mismatch. The stall state restarts with
            // it, or low offsets named in the second run would be measured against the first run's
            // higher ones. A second mismatch is rethrown below.
            if (error.code() == "checksum_mismatch" && !restarted) {
                restarted = true;
                offset = 0;
                lastNamed = 0;
                stalls = 0;
                continue;
            }
            const std::optional<std::int64_t> named =
                error.code() == "upload_incomplete" ? errorOffsetOf(error) : std::nullopt;
            if (!named) throw;
            resumeAt(*named);
        }
    }
}

// SyncEngine::uploadFiles skips blobs with this stamp, so it is set only after the server has
// confirmed the content.
void FileTransfer::markUploaded(const std::string& blobId) {
    FileBlobsCompanion change;
    change.uploadedAt = clock_();
    db_.fileBlobs().update(change, "id = ?", params(blobId));
}

// The lock covers only the map, so different blobs can download at the same time while callers for
// one blob wait on its future.
void FileTransfer::download(const std::string& blobId) {
    std::promise<void> promise;
    std::shared_future<void> task;
    bool leader = false;
    {
        const std::lock_guard lock(downloadsMutex_);
        if (const auto running = downloads_.find(blobId); running != downloads_.end()) {
            task = running->second;
        } else {
            task = promise.get_future().share();
            downloads_.emplace(blobId, task);
            leader = true;
        }
    }
    if (leader) {
        std::exception_ptr failure;
        try {
            runDownload(blobId);
        } catch (...) {
            // Held back so that the entry is erased and the promise fulfilled on failure too;
            // otherwise waiters would get a broken promise and later callers would join a dead
            // entry.
            failure = std::current_exception();
        }
        {
            // Erased before the outcome is published: a waiter that retries right after a failure
            // then starts a new download instead of joining the failed one.
            const std::lock_guard lock(downloadsMutex_);
            downloads_.erase(blobId);
        }
        if (failure) {
            promise.set_exception(failure);
        } else {
            promise.set_value();
        }
    }
    task.get();
}

void FileTransfer::runDownload(const std::string& blobId) {
    const std::optional<FileBlob> blob = db_.fileBlobs().selectOne("id = ?", params(blobId));
    if (!blob) throw FileTransferError("Такого файла в базе устройства нет");
    // A record marked available whose file has vanished from the store is fetched again.
    if (blob->availabilityStatus == "available" && blob->storageKey && fs::exists(store_.fileOf(*blob)))
        return;

    fs::path part;
    try {
        part = store_.downloadPart(blobId);
    } catch (const FileStoreError&) {
        throw FileTransferError("Сервер назвал файл именем, которое нельзя использовать на этом устройстве");
    }
    store_.prepare();
    fs::create_directories(store_.downloadsDir());

    std::int64_t fetched = fs::exists(part) ? static_cast<std::int64_t>(fs::file_size(part)) : 0;
    // A part longer than the record cannot be a beginning of this content. One of equal length
    // skips the loop and goes straight to the check.
    if (fetched > blob->sizeBytes) {
        fs::remove(part);
        fetched = 0;
    }
    {
        // Opening creates the part even for an empty file, whose size and checksum are read below;
        // the block closes the stream before that.
        std::ofstream out(part, std::ios::binary | std::ios::app);
        if (!out) throw FileTransferError(writeFailedText);
        // Each range is kept whole or not at all, so the next call resumes at a range's start.
        const auto dropUnfinishedRange = [&] {
            // Closed first, so that no buffered bytes land after the cut. A failure to cut is
            // ignored to keep the original error.
            out.close();
            std::error_code ignored;
            fs::resize_file(part, static_cast<std::uintmax_t>(fetched), ignored);
        };
        while (fetched < blob->sizeBytes) {
            // Both ends are inclusive: 1500000 bytes in default ranges are 0-1048575 and
            // 1048576-1499999.
            const std::int64_t last = std::min(fetched + rangeSize_ - 1, blob->sizeBytes - 1);
            StreamedRange got;
            try {
                got = api_.streamRange(
                    blobId, fetched, last, blob->sizeBytes,
                    [&out](std::string_view chunk) {
                        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                        if (!out) throw FileTransferError(writeFailedText);
                    },
                    [&] {
                        // The whole file comes instead of the range: it replaces what earlier ranges left.
                        out.close();
                        fetched = 0;
                        out.open(part, std::ios::binary | std::ios::trunc);
                        if (!out) throw FileTransferError(writeFailedText);
                    });
                // Flushing brings out late write errors before the range is counted as fetched.
                out.flush();
                if (!out) throw FileTransferError(writeFailedText);
            } catch (const ApiException& error) {
                dropUnfinishedRange();
                if (error.status() == 404 || error.status() == 410)
                    throw FileTransferError("На сервере этого файла нет: " + error.message());
                throw;
            } catch (...) {
                dropUnfinishedRange();
                throw;
            }
            // With no bytes received, fetched would not move and the loop could ask for the same
            // range forever.
            if (got.received == 0) {
                dropUnfinishedRange();
                throw FileTransferError("Сервер прислал пустую часть файла");
            }
            fetched += got.received;
            // A whole file is checked as it came, by its size and checksum below.
            if (got.wholeFile) break;
        }
    }
    if (static_cast<std::int64_t>(fs::file_size(part)) == blob->sizeBytes &&
        sha256OfFile(part) == blob->sha256) {
        store_.installDownloaded(part, *blob);
        return;
    }
    // Removed, so that the next call starts from zero instead of resuming content already known to
    // be wrong.
    fs::remove(part);
    throw FileTransferError("Скачанный файл не прошёл проверку размера и контрольной суммы");
}

}  // namespace norvane
