/*
 * Runs FileTransfer's uploads and downloads against a fake sync server, with a database and file
 * store in a temporary directory. The fixture logs in, then puts a blob's row in the database and
 * its bytes either in the local store or on the server. A test may queue faults on the server,
 * runs a transfer, and judges it by the requests recorded, the row and the files on disk. Requests
 * are often counted exactly, so the log is cleared after login and between the phases of a test.
 * Loops over cases share one fixture, so several of them take a new id or wipe the row and store
 * for each case.
 */
#include "sync/file_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "platform/protected_store.h"
#include "support/fake_sync_server.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"
#include "sync/api_client.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeJson;
using test::FakeSyncServer;
using test::Fault;
using test::RecordedRequest;

// Equals the range size that downloads ask for and twice the largest upload chunk, 524288 bytes;
// the expected offsets below follow from both.
constexpr std::int64_t MiB = 1048576;

// Gives repeatable content. The multiplier alone would repeat every 256 bytes; the i / 997 term
// shifts the pattern so that blocks at different offsets differ. Seeds 1 and 2 differ by 7 at
// every byte, giving contents of equal length but different digests.
std::string patterned(std::int64_t size, int seed = 1) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 997) & 0xFF);
    return bytes;
}

std::string readFile(const fs::path& file) {
    // Binary mode keeps line-end bytes as they are on platforms that translate text. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const std::string& bytes) {
    // The store's directories may not exist yet, since tests place blobs and parts before the
    // store has written anything.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Header names are compared without regard to case. A missing header gives an empty string, so
// callers that collect values still get one entry per request.
std::string headerOf(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        // The sizes are compared first because this form of std::equal reads as many characters
        // from name as key has. The casts keep negative char values away from std::tolower, where
        // they would be undefined.
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

class FileTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.addUser("ivanov", "пароль", "Иванов И. И.");
        api.login("ivanov", "пароль");
        // Drops the login request, so that a test expecting no requests, or reading the first one,
        // sees only the transfer's own.
        server.clearRequests();
    }

    static ApiClientOptions options() {
        ApiClientOptions options;
        // Both limits must stay well above the 1500 ms for which the concurrency test holds a
        // response; otherwise that test would end in a timeout.
        options.headTimeout = 5s;
        options.bodyTimeout = 5s;
        return options;
    }

    // A record whose content lies in the store.
    FileBlobRecord stored(const std::string& id, const std::string& bytes) {
        // The digest function takes a file, so the bytes are written to a scratch file first; only
        // then is the name of the blob known.
        const fs::path scratch = dir / "scratch";
        writeFile(scratch, bytes);
        const std::string sha = sha256OfFile(scratch);
        // A blob's file is named by its digest, and storageKey below must name the same file
        // relative to the store's root. Two records with equal bytes would share one file.
        writeFile(store.blobsDir() / sha, bytes);
        fs::remove(scratch);
        FileBlobsCompanion row =
            FileBlobsCompanion::insert(id, sha, static_cast<std::int64_t>(bytes.size()), clock.now());
        row.storageKey = "blobs/" + sha;
        row.availabilityStatus = "available";
        row.originalFilename = "схема.pdf";
        row.mimeType = "application/pdf";
        db.fileBlobs().insert(row);
        return record(id);
    }
    // A record known by its metadata only; the server holds the content.
    void remote(const std::string& id, const std::string& bytes) {
        const fs::path scratch = dir / "scratch";
        writeFile(scratch, bytes);
        const std::string sha = sha256OfFile(scratch);
        fs::remove(scratch);
        // No storage key or availability is set here. The row keeps its defaults until a download
        // fills them in; the tests read the status as "metadata_only" until then.
        db.fileBlobs().insert(
            FileBlobsCompanion::insert(id, sha, static_cast<std::int64_t>(bytes.size()), clock.now()));
        server.putFile(id, bytes);
    }
    // Reads the row afresh on each call, so it shows what a transfer has written. The row must
    // exist, because the result of selectOne is dereferenced unchecked.
    FileBlobRecord record(const std::string& id) {
        const FileBlob row = *db.fileBlobs().selectOne("id = ?", params(id));
        // The values are matched to fields by position, so a change in the field order of
        // FileBlobRecord has to be followed here.
        FileBlobRecord result{row.id,
                              row.sha256,
                              row.sizeBytes,
                              row.mimeType,
                              row.originalFilename,
                              row.storageKey,
                              row.availabilityStatus,
                              std::nullopt};
        if (row.uploadedAt) result.uploadedAt = formatInstant(*row.uploadedAt);
        return result;
    }
    // Keeps the order in which the server recorded the requests, and repeats too. The path must
    // match exactly, so requests to the "/finalize" path of an upload are not counted among its
    // chunks.
    std::vector<std::string> headersOf(const std::string& method, const std::string& path,
                                       const std::string& name) {
        std::vector<std::string> values;
        for (const RecordedRequest& request : server.requests())
            if (request.method == method && request.path == path) values.push_back(headerOf(request, name));
        return values;
    }
    // One entry per GET of the blob's content, so the size of the result serves as the number of
    // fetches.
    std::vector<std::string> ranges(const std::string& id) {
        return headersOf("GET", "/api/v1/files/" + id, "Range");
    }
    std::vector<std::string> chunkOffsets(const std::string& id) {
        return headersOf("PATCH", "/api/v1/uploads/" + id, "Upload-Offset");
    }
    // Sizes of the bodies sent, refused chunks included; together with chunkOffsets it shows which
    // bytes travelled.
    std::vector<size_t> chunkSizes(const std::string& id) {
        std::vector<size_t> sizes;
        for (const RecordedRequest& request : server.requests())
            if (request.method == "PATCH" && request.path == "/api/v1/uploads/" + id)
                sizes.push_back(request.body.size());
        return sizes;
    }
    // Queues a fixed answer for matching requests: the first skip of them are served as usual,
    // then the next times of them get this answer.
    void canned(const std::string& method, const std::string& path, int status, const std::string& body,
                int times = 1, int skip = 0, std::vector<std::pair<std::string, std::string>> headers = {}) {
        Fault fault{Fault::Kind::Canned, method, path};
        fault.status = status;
        fault.body = body;
        fault.times = times;
        fault.skip = skip;
        fault.headers = std::move(headers);
        server.addFault(fault);
    }
    // The name of an unfinished download. Tests use it to plant a part, to check how much was
    // kept, and to see that it is gone at the end.
    fs::path part(const std::string& id) const { return store.downloadsDir() / (id + ".part"); }
    // Waits until the server has received a range request of the blob.
    bool rangeArrives(const std::string& id) {
        // The limit turns a download that never starts into a failed assertion instead of a test
        // that hangs.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ranges(id).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // Members are built in this order and destroyed in reverse, and each one takes what it needs
    // from those above it. The transfer comes last because it uses the database, the client and
    // the store, so it is also the first to go.
    test::TempDir dir;
    test::FixedClock clock;
    AppDatabase db{dir / "norvane.db"};
    FileStore store{db, dir / "data", clock.clock()};
    FakeSyncServer server;
    std::shared_ptr<ProtectedStore> keyring = makeProtectedStore();
    SecureTokenStore tokens{"norvane.tokens.files", keyring};
    ApiClient api{server.url(), "client-1", "linux/0.1.0+0/stage", tokens, options()};
    FileTransfer transfer{db, api, store, clock.clock()};
};

// --- Uploads ---

TEST_F(FileTransferTest, UploadSendsChunksFromTheServersOffsetAndMarksTheRecord) {
    // 2097252 bytes make four full chunks of 524288 and a last one of 100. The extra 100 bytes
    // keep the end off a chunk border.
    const std::string bytes = patterned(2 * MiB + 100);
    const FileBlobRecord blob = stored("blob-1", bytes);

    // The connection drops after the server took the second chunk: the next upload resumes where it stands.
    server.addFault({Fault::Kind::ApplyThenDrop, "PATCH", "/api/v1/uploads/blob-1", 0ms, 200, "", {}, 1, 1});
    // The first chunk is served as usual and the second is applied before the drop, so the server
    // now holds 2 * 524288 = 1048576 bytes, although the client never saw the second answer.
    EXPECT_THROW(transfer.upload(blob), NetworkFailure);
    EXPECT_FALSE(record("blob-1").uploadedAt);

    server.clearRequests();
    EXPECT_EQ(transfer.upload(blob), UploadOutcome::uploaded);
    // The same record is passed again, so the starting offset 1048576 can come only from the
    // server's answer. Nothing before it is sent twice.
    EXPECT_THAT(chunkOffsets("blob-1"), ::testing::ElementsAre("1048576", "1572864", "2097152"));
    EXPECT_THAT(chunkSizes("blob-1"), ::testing::ElementsAre(524288, 524288, 100));
    EXPECT_EQ(server.file("blob-1"), bytes);
    // The expected time is cut to whole seconds, the precision at which the row keeps it.
    EXPECT_EQ(db.fileBlobs().selectOne("id = ?", params("blob-1"))->uploadedAt, wholeSeconds(clock.now()));

    const std::vector<RecordedRequest> requests = server.requests();
    // An assertion that ends the test, because front() on an empty list would be undefined.
    ASSERT_FALSE(requests.empty());
    const Json created = Json::parse(requests.front().body);
    EXPECT_EQ(created["filename"], "схема.pdf");
    EXPECT_EQ(created["mime_type"], "application/pdf");
    EXPECT_EQ(created["size_bytes"], 2 * MiB + 100);
}

TEST_F(FileTransferTest, UploadTakesTheOfferedChunkSizeUpToItsOwn) {
    struct Case {
        const char* name;
        std::optional<FakeJson> offer;
        std::vector<size_t> sizes;
    };
    // The content is 700000 bytes. An offer of 1000000 is capped at 524288, which leaves 700000 -
    // 524288 = 175712 for the second chunk. 300000.9 is cut to 300000, giving two such chunks and
    // 100000. A missing or zero offer falls back to 524288.
    const std::vector<Case> cases = {
        {"larger offer", FakeJson(1000000), {524288, 175712}},
        {"smaller offer", FakeJson(300000), {300000, 300000, 100000}},
        {"fraction", FakeJson(300000.9), {300000, 300000, 100000}},
        {"no offer", std::nullopt, {524288, 175712}},
        {"zero", FakeJson(0), {524288, 175712}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "blob-" + std::to_string(++serial);
        // The offer stays on the server until it is replaced, so the case without one has to set
        // it to nullopt explicitly.
        server.setMaxChunkOffer(c.offer);
        EXPECT_EQ(transfer.upload(stored(id, patterned(700000, serial))), UploadOutcome::uploaded);
        EXPECT_EQ(chunkSizes(id), c.sizes);
    }
}

TEST_F(FileTransferTest, UploadSendsNoBytesWhenTheServerHasTheContent) {
    struct Case {
        const char* name;
        std::string answer;
        UploadOutcome outcome;
    };
    // The content is 3 bytes long, so a partial upload at offset 3 has nothing left to send and
    // goes straight to finalisation. The three outcomes differ, yet all of them must mark the
    // record as uploaded.
    const std::vector<Case> cases = {
        {"complete", R"({"status":"complete"})", UploadOutcome::alreadyThere},
        {"exists", R"({"status":"exists","offset":3})", UploadOutcome::sameContent},
        {"at its end", R"({"status":"partial","offset":3})", UploadOutcome::uploaded},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "blob-" + std::to_string(++serial);
        const FileBlobRecord blob = stored(id, "abc");
        // Each case has its own id in the finalise path, so an answer left unused there cannot
        // reach a later case.
        canned("POST", "/api/v1/uploads", 200, c.answer);
        // Finalising an upload the fake never created: the canned answer stands for it.
        canned("POST", "/api/v1/uploads/" + id + "/finalize", 200, R"({"status":"complete"})");
        EXPECT_EQ(transfer.upload(blob), c.outcome);
        EXPECT_TRUE(chunkSizes(id).empty());
        EXPECT_TRUE(record(id).uploadedAt);
    }
}

TEST_F(FileTransferTest, UploadFollowsTheOffsetsTheServerNames) {
    const std::string bytes = patterned(2 * MiB + 100);
    const FileBlobRecord blob = stored("blob-1", bytes);
    const std::string chunks = "/api/v1/uploads/blob-1";
    const std::string finalize = chunks + "/finalize";

    // A chunk refused with 409 and offset 0 is sent again from 0, without a new pass.
    canned("PATCH", chunks, 409, R"({"error":{"code":"offset_mismatch","message":"нет","offset":0}})");
    // The server lost the tail: finalisation names where to go on.
    canned("POST", finalize, 409,
           R"({"error":{"code":"upload_incomplete","message":"нет","offset":1048576}})");
    EXPECT_EQ(transfer.upload(blob), UploadOutcome::uploaded);
    // The first "0" is the refused chunk and the second its repeat; four more chunks reach the
    // end. The last "1048576" follows the refused finalisation. The fake still holds the whole
    // content, so one chunk is enough and 1572864 is not sent again.
    EXPECT_THAT(chunkOffsets("blob-1"),
                ::testing::ElementsAre("0", "0", "524288", "1048576", "1572864", "2097152", "1048576"));
    EXPECT_EQ(server.count("POST", finalize), 2);
    EXPECT_EQ(server.file("blob-1"), bytes);
}

TEST_F(FileTransferTest, UploadRestartsOnceAfterAChecksumMismatch) {
    const FileBlobRecord blob = stored("blob-1", patterned(600000));
    const std::string finalize = "/api/v1/uploads/blob-1/finalize";
    const std::string mismatch =
        R"({"error":{"code":"checksum_mismatch","message":"Контрольная сумма не совпала"}})";

    canned("POST", finalize, 422, mismatch);
    EXPECT_EQ(transfer.upload(blob), UploadOutcome::uploaded);
    // 600000 bytes take two chunks, at 0 and 524288. The third chunk sent is therefore the first
    // of the restart, and it must begin at 0 rather than at the server's last offset.
    EXPECT_EQ(chunkOffsets("blob-1").at(2), "0");

    const FileBlobRecord second = stored("blob-2", patterned(600000, 2));
    // Two mismatches use up the single restart, so the error reaches the caller and the record
    // stays unmarked.
    canned("POST", "/api/v1/uploads/blob-2/finalize", 422, mismatch, 2);
    try {
        transfer.upload(second);
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "checksum_mismatch");
    }
    EXPECT_FALSE(record("blob-2").uploadedAt);
}

TEST_F(FileTransferTest, UploadEndsWhenTheServerKeepsNamingTheSameOffset) {
    struct Case {
        const char* name;
        std::string method;
        std::string suffix;
        int status;
        std::string body;
        int requests;
    };
    // Three answers in a row that name no offset beyond the one named before (the first time: the offset the
    // upload was created at).
    const std::vector<Case> cases = {
        {"chunk refused", "PATCH", "", 409,
         R"({"error":{"code":"offset_mismatch","message":"нет","offset":0}})", 3},
        {"never complete", "POST", "/finalize", 409,
         R"({"error":{"code":"upload_incomplete","message":"нет","offset":600000}})", 4},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "blob-" + std::to_string(++serial);
        const FileBlobRecord blob = stored(id, patterned(600000, serial));
        const std::string path = "/api/v1/uploads/" + id + c.suffix;
        // Repeated far more often than the client may try, so the upload can end only by its own
        // limit and not because the fault ran out.
        canned(c.method, path, c.status, c.body, 1000);
        try {
            transfer.upload(blob);
            ADD_FAILURE() << "no failure";
        } catch (const FileTransferError& error) {
            EXPECT_EQ(error.message(), "Загрузка не продвигается");
        }
        EXPECT_EQ(server.count(c.method, path), c.requests);
        EXPECT_FALSE(record(id).uploadedAt);
    }
}

TEST_F(FileTransferTest, UploadRefusesContentThatIsNotAsRecorded) {
    const FileBlobRecord blob = stored("blob-1", "abcdef");
    // The cases share this file and run in order, each preparing the state it needs. Removing the
    // file comes last.
    const fs::path file = store.blobsDir() / blob.sha256;
    struct Case {
        const char* name;
        std::function<FileBlobRecord()> prepare;
        const char* message;
    };
    // "abcdeX" keeps the recorded 6 bytes, so only the digest can reveal it, while "abcdefg"
    // already fails on size. The separate messages show which check refused the content.
    const std::vector<Case> cases = {
        {"no content here",
         [&] {
             FileBlobRecord copy = blob;
             copy.storageKey.reset();
             return copy;
         },
         "Оригинала файла нет на этом устройстве"},
        {"changed",
         [&] {
             writeFile(file, "abcdeX");
             return blob;
         },
         "Контрольная сумма файла на устройстве не совпала с записанной"},
        {"grown",
         [&] {
             writeFile(file, "abcdefg");
             return blob;
         },
         "Размер файла на устройстве не совпал с записанным: оригинал изменился"},
        {"gone",
         [&] {
             fs::remove(file);
             return blob;
         },
         "Оригинал файла не найден на устройстве"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileBlobRecord input = c.prepare();
        try {
            transfer.upload(input);
            ADD_FAILURE() << "no failure";
        } catch (const FileTransferError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // Holds for all the cases together: local content is checked before the server hears of the
    // upload, so a changed original leaves nothing half created there.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(record("blob-1").uploadedAt);
}

// --- Downloads ---

TEST_F(FileTransferTest, DownloadFetchesOneMebibyteRangesVerifiesAndInstalls) {
    const std::string bytes = patterned(2 * MiB + 100);
    remote("blob-1", bytes);
    transfer.download("blob-1");
    // Range ends are inclusive, so the last range, 2097152 to 2097251, covers the remaining 100
    // bytes.
    EXPECT_THAT(ranges("blob-1"),
                ::testing::ElementsAre("bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2097251"));
    const FileBlob row = *db.fileBlobs().selectOne("id = ?", params("blob-1"));
    EXPECT_EQ(row.availabilityStatus, "available");
    ASSERT_TRUE(row.storageKey);
    EXPECT_EQ(readFile(store.resolve(*row.storageKey)), bytes);
    EXPECT_FALSE(fs::exists(part("blob-1")));

    // Present and available: nothing is fetched; its file gone: fetched again.
    server.clearRequests();
    transfer.download("blob-1");
    EXPECT_TRUE(ranges("blob-1").empty());
    // The row still says "available" here; the download must look at the disk as well as the
    // status.
    fs::remove(store.resolve(*row.storageKey));
    transfer.download("blob-1");
    EXPECT_EQ(ranges("blob-1").size(), 3u);
}

TEST_F(FileTransferTest, AFailedRangeKeepsTheBytesBeforeItAndTheNextCallResumes) {
    const std::string bytes = patterned(2 * MiB + 100);
    const std::string path = "/api/v1/files/blob-1";
    struct Case {
        const char* name;
        Fault fault;
        std::string message;  // empty: a network failure
    };
    // Each fault skips one request, so the first MiB arrives properly and the second range fails.
    // The bad ranges each break one rule: a start at byte 5 instead of 1048576, an end one byte
    // past the 2097151 asked for, and 20 bytes where the header announces 10.
    const std::vector<Case> cases = {
        {"body cut short", {Fault::Kind::CutBody, "GET", path, 0ms, 200, "", {}, 1, 1}, ""},
        {"not found",
         {Fault::Kind::Canned,
          "GET",
          path,
          0ms,
          404,
          R"({"error":{"code":"not_found","message":"Файл не найден"}})",
          {},
          1,
          1},
         "На сервере этого файла нет: Файл не найден"},
        {"range from another byte",
         {Fault::Kind::Canned, "GET", path, 0ms, 206, "xy", {{"Content-Range", "bytes 5-6/2097252"}}, 1, 1},
         "Сервер прислал не ту часть файла"},
        {"more than asked",
         {Fault::Kind::Canned,
          "GET",
          path,
          0ms,
          206,
          std::string(1048577, 'x'),
          {{"Content-Range", "bytes 1048576-2097152/2097252"}},
          1,
          1},
         "Сервер прислал не ту часть файла"},
        {"more bytes than announced",
         {Fault::Kind::Canned,
          "GET",
          path,
          0ms,
          206,
          std::string(20, 'x'),
          {{"Content-Range", "bytes 1048576-1048585/2097252"}},
          1,
          1},
         "Сервер прислал не ту часть файла"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same id and content, so the row, the installed blob and any part of
        // the previous case are removed first.
        db.fileBlobs().deleteWhere();
        fs::remove_all(store.root());
        remote("blob-1", bytes);
        server.addFault(c.fault);
        try {
            transfer.download("blob-1");
            ADD_FAILURE() << "no failure";
        } catch (const FileTransferError& error) {
            EXPECT_EQ(error.message(), c.message);
        } catch (const ApiException& error) {
            EXPECT_EQ(error.message(), c.message);
        } catch (const NetworkFailure&) {
            EXPECT_EQ(c.message, "");
        }
        // Exactly the first range remains: nothing of the failed answer may be in the part, or the
        // resumed download would continue from wrong bytes.
        EXPECT_EQ(fs::file_size(part("blob-1")), static_cast<std::uintmax_t>(MiB));

        server.clearRequests();
        transfer.download("blob-1");
        // The fault was good for one request, so this call is served normally. It starts at the
        // part's length, 1048576, and does not fetch the first MiB again.
        EXPECT_THAT(ranges("blob-1"),
                    ::testing::ElementsAre("bytes=1048576-2097151", "bytes=2097152-2097251"));
        EXPECT_EQ(readFile(store.resolve(*record("blob-1").storageKey)), bytes);
    }
}

TEST_F(FileTransferTest, AServerThatIgnoresRangesAndSendsTheWholeFileIsTakenAfterItsCheck) {
    const std::string bytes = patterned(2 * MiB + 100);
    const std::string path = "/api/v1/files/blob-1";
    struct Case {
        const char* name;
        int skip;  // ranges answered as asked before the whole file comes
        std::string body;
        bool kept;
    };
    // "other bytes" has the right length and fails on the digest alone. "fewer bytes" is longer
    // than the 1 MiB already kept but shorter than the record, so it fails on size.
    const std::vector<Case> cases = {
        {"for the first range", 0, bytes, true},
        {"for a later range, after a range kept", 1, bytes, true},
        {"other bytes", 0, patterned(2 * MiB + 100, 2), false},
        {"fewer bytes", 1, bytes.substr(0, MiB + 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.fileBlobs().deleteWhere();
        fs::remove_all(store.root());
        remote("blob-1", bytes);
        server.clearRequests();
        Fault whole{Fault::Kind::Canned, "GET", path};
        whole.body = c.body;
        whole.skip = c.skip;
        server.addFault(whole);
        if (c.kept) {
            transfer.download("blob-1");
            EXPECT_EQ(readFile(store.resolve(*record("blob-1").storageKey)), bytes);
            EXPECT_EQ(record("blob-1").availabilityStatus, "available");
            // Once the whole file has come, no further range is asked for: one request when it
            // answers the first range, two when it answers the second.
            EXPECT_EQ(ranges("blob-1").size(), static_cast<size_t>(c.skip + 1));
        } else {
            try {
                transfer.download("blob-1");
                ADD_FAILURE() << "kept";
            } catch (const FileTransferError& error) {
                EXPECT_EQ(error.message(), "Скачанный файл не прошёл проверку размера и контрольной суммы");
            }
            EXPECT_EQ(record("blob-1").availabilityStatus, "metadata_only");
        }
        // The part goes in either case: installed as a blob when the check passes, deleted when it
        // fails, so that a later call does not resume from bad bytes.
        EXPECT_FALSE(fs::exists(part("blob-1")));
    }
    // A whole file larger than the record is refused as it comes.
    db.fileBlobs().deleteWhere();
    remote("blob-1", bytes);
    Fault larger{Fault::Kind::Canned, "GET", path};
    // One byte over the recorded size. The failure is an ApiException about the answer, not the
    // FileTransferError of the final check, so the excess is caught while receiving.
    larger.body = bytes + "x";
    server.addFault(larger);
    try {
        transfer.download("blob-1");
        ADD_FAILURE() << "kept";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.message(), "Сервер прислал не ту часть файла");
    }
    EXPECT_EQ(record("blob-1").availabilityStatus, "metadata_only");
}

TEST_F(FileTransferTest, DownloadDeletesAPartThatFailsTheCheck) {
    const std::string bytes = patterned(MiB + 10);
    remote("blob-1", bytes);
    // The planted part is shorter than the record, so its length alone gives no reason to reject
    // it. The download resumes after it, fetches the last 10 bytes, and only the digest shows that
    // the first MiB is wrong.
    writeFile(part("blob-1"), std::string(MiB, 'x'));
    try {
        transfer.download("blob-1");
        ADD_FAILURE() << "no failure";
    } catch (const FileTransferError& error) {
        EXPECT_EQ(error.message(), "Скачанный файл не прошёл проверку размера и контрольной суммы");
    }
    EXPECT_FALSE(fs::exists(part("blob-1")));
    EXPECT_EQ(record("blob-1").availabilityStatus, "metadata_only");

    // A part longer than the record is dropped and the download starts over.
    writeFile(part("blob-1"), std::string(MiB + 11, 'x'));
    server.clearRequests();
    transfer.download("blob-1");
    EXPECT_EQ(ranges("blob-1").front(), "bytes=0-1048575");
    EXPECT_EQ(record("blob-1").availabilityStatus, "available");
}

TEST_F(FileTransferTest, ConcurrentCallsForOneBlobShareOneDownload) {
    remote("blob-1", patterned(MiB + 10));
    // The first range is held at the server; the second call comes once that request has arrived.
    server.addFault({Fault::Kind::DelayHead, "GET", "/api/v1/files/blob-1", 1500ms});
    // The future waits for its thread when destroyed, so even if an assertion ends the test early,
    // the fixture outlives the call that uses it.
    auto first = std::async(std::launch::async, [&] { transfer.download("blob-1"); });
    ASSERT_TRUE(rangeArrives("blob-1"));
    auto second = std::async(std::launch::async, [&] { transfer.download("blob-1"); });
    first.get();
    second.get();
    // MiB + 10 bytes need two ranges. Two separate downloads would have made more requests, so
    // this count shows that the second call joined the first.
    EXPECT_EQ(ranges("blob-1").size(), 2u);

    // Shared failures too; a call after the end starts anew.
    server.removeFile("blob-1");
    // The blob is still installed from the first half. Without this reset both calls would find it
    // present and available and return without asking the server.
    db.fileBlobs().update(
        [] {
            FileBlobsCompanion change;
            change.availabilityStatus = "metadata_only";
            return change;
        }(),
        "id = ?", params("blob-1"));
    server.clearRequests();
    server.addFault({Fault::Kind::DelayHead, "GET", "/api/v1/files/blob-1", 1500ms});
    auto failing = std::async(std::launch::async, [&] { transfer.download("blob-1"); });
    ASSERT_TRUE(rangeArrives("blob-1"));
    auto sharing = std::async(std::launch::async, [&] { transfer.download("blob-1"); });
    EXPECT_THROW(failing.get(), FileTransferError);
    EXPECT_THROW(sharing.get(), FileTransferError);
    // The missing file fails on the first range, so one request serves both callers. The later
    // call makes its own, which brings the count to 2: a failure is not remembered.
    EXPECT_EQ(ranges("blob-1").size(), 1u);
    EXPECT_THROW(transfer.download("blob-1"), FileTransferError);
    EXPECT_EQ(ranges("blob-1").size(), 2u);
}

TEST_F(FileTransferTest, ABlobIdThatIsNoPlainFileNameTouchesNothingOnDisk) {
    // The longest id the store can name with its ".part" suffix is 250 bytes.
    for (const std::string& id :
         {std::string(".."), std::string("a/b"), std::string("CON"), std::string("x:y"),
          std::string("..\\up"), std::string(251, 'a'), std::string(300, 'b')}) {
        SCOPED_TRACE(id);
        // The row exists and the server has the content, so the id itself is the only reason left
        // for the refusal.
        db.fileBlobs().insert(FileBlobsCompanion::insert(id, std::string(64, 'a'), 3, clock.now()));
        server.putFile(id, "abc");
        EXPECT_THROW(transfer.download(id), FileTransferError);
        // Not even the store's root may appear, so the id has to be checked before any directory
        // is created.
        EXPECT_FALSE(fs::exists(store.root()));
        EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_THROW(transfer.download("unknown"), FileTransferError);

    // The other side of the limit: an id of exactly 250 bytes must still download and install.
    const std::string longest(250, 'c');
    remote(longest, "abc");
    transfer.download(longest);
    EXPECT_EQ(record(longest).availabilityStatus, "available");
}

TEST_F(FileTransferTest, AnEmptyRecordNeedsNoRangeAndPassesOnlyWithTheEmptyDigest) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // With a size of 0 there is no byte to ask for, so both records go straight to the check. The
    // size fits in both, and the digest alone decides which one is installed.
    db.fileBlobs().insert(FileBlobsCompanion::insert("blob-empty", empty, 0, clock.now()));
    db.fileBlobs().insert(FileBlobsCompanion::insert("blob-wrong", std::string(64, 'a'), 0, clock.now()));
    transfer.download("blob-empty");
    EXPECT_EQ(record("blob-empty").availabilityStatus, "available");
    EXPECT_THROW(transfer.download("blob-wrong"), FileTransferError);
    // Covers the refused record too: a wrong digest on an empty record does not make the client
    // turn to the server.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace norvane
