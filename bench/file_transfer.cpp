// Uploading a 64 MiB attachment through the chunked protocol and downloading it in 1 MiB ranges, against one
// plain libcurl upload and one plain libcurl download of the same bytes to the same fake server on loopback
// (targets: at least half their throughput, so at most 2 times their time). Our upload also hashes the file
// before it starts and the server hashes it at the end; our download hashes the finished file.
#include "sync/file_transfer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/file_store.h"
#include "memory_store.h"
#include "platform/protected_store.h"
#include "ratio_reporter.h"
#include "support/fake_sync_server.h"
#include "sync/api_client.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{64} << 20;

// Everything the four benchmarks share: the server, the signed-in client, one stored file and its
// bytes in memory. The constructor builds the parts in order of dependence, and the destructor
// takes them down in reverse.
struct Setup {
    fs::path folder = fs::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid()));
    test::FakeSyncServer server;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<FileStore> store;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<FileTransfer> transfer;
    std::string sha;
    std::string content;
    fs::path file;
    std::string access;
    int serial = 0;

    Setup() {
        fs::create_directories(folder);
        db = std::make_unique<AppDatabase>(folder / "norvane.db");
        store = std::make_unique<FileStore>(*db, folder / "data");
        store->prepare();
        std::mt19937_64 random(42);
        content.resize(kFileSize);
        // Copies whole eight-byte words; the size divides by 8 without a rest, so 8,388,608 draws
        // fill the content to its last byte. The fixed seed gives the same bytes in each run.
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(content.data() + i, &word, 8);
        }
        // A stored file is named by its hash, which is known only once the file has been written
        // and hashed, so it starts under another name. Both paths lie in one folder tree, so the
        // rename need not copy the data.
        const fs::path scratch = folder / "scratch";
        // The stream is a temporary that closes at the end of this statement, so the hash below
        // reads a complete file.
        std::ofstream(scratch, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        sha = sha256OfFile(scratch);
        file = store->blobsDir() / sha;
        fs::rename(scratch, file);

        server.addUser("bench", "пароль", "Тест");
        SecureTokenStore tokens("norvane.tokens.bench", std::make_shared<bench::MemoryStore>());
        api = std::make_unique<ApiClient>(server.url(), "client-bench", buildClientHeader(), tokens);
        api->login("bench", "пароль");
        // The plain requests build their own sign-in header, so they need the token that login has
        // put into the store; reading it before login would find none.
        access = tokens.read()->access;
        transfer = std::make_unique<FileTransfer>(*db, *api, *store);
    }
    ~Setup() {
        // FileTransfer was built on the database, the client and the store, so it goes first and
        // the database last, before the folder that holds its file is deleted.
        transfer.reset();
        api.reset();
        store.reset();
        db.reset();
        // The overload with an error code does not throw, as a destructor must not.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // A new record of the content, stored on this device or known by its metadata only.
    std::string newRecord(bool local) {
        // The counter runs on through all benchmarks and repetitions, so an id is not used twice:
        // blob-1, blob-2 and so on. The records differ by id alone and share one hash and size.
        const std::string id = "blob-" + std::to_string(++serial);
        FileBlobsCompanion row =
            FileBlobsCompanion::insert(id, sha, static_cast<std::int64_t>(kFileSize), systemNow());
        if (local) {
            row.storageKey = "blobs/" + sha;
            row.availabilityStatus = "available";
        }
        db->fileBlobs().insert(row);
        return id;
    }

    // One plain libcurl request with the sign-in header; the body is read from `in` or written to `out`.
    void curl(const std::string& method, const std::string& path, std::FILE* in, std::FILE* out,
              const std::vector<std::string>& headers = {}) {
        // A handle of its own for each request means a new connection each time, so the baseline
        // includes connecting.
        CURL* easy = curl_easy_init();
        curl_slist* list = nullptr;
        list = curl_slist_append(list, ("Authorization: Bearer " + access).c_str());
        // A header with nothing after the colon makes libcurl drop its own Expect: 100-continue,
        // which could hold the body back while it waits for an answer.
        list = curl_slist_append(list, "Expect:");
        for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
        const std::string url = server.url() + "/api/v1" + path;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (in) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READDATA, in);
            // With the size known, libcurl sends a Content-Length instead of chunked encoding. It
            // reads `in` with fread and writes `out` with fwrite, as no callbacks are set.
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
        }
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
        const CURLcode result = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // libcurl keeps a pointer to the header list and does not copy it, so the list must live
        // until the request has ended.
        curl_slist_free_all(list);
        curl_easy_cleanup(easy);
        // An HTTP error such as 404 still counts as CURLE_OK here, so the status needs its own
        // check.
        if (result != CURLE_OK || status >= 300) throw std::runtime_error("plain request failed: " + path);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_CurlUpload(benchmark::State& state) {
    Setup& s = setup();
    std::FILE* sink = std::fopen("/dev/null", "wb");
    for (auto _ : state) {
        // The record, the upload session and the opening of the file are prepared off the clock.
        // The session has to exist before the PATCH that names it.
        state.PauseTiming();
        const std::string id = s.newRecord(true);
        s.api->createUpload(id, std::nullopt, std::nullopt, s.sha, static_cast<std::int64_t>(kFileSize));
        std::FILE* in = std::fopen(s.file.c_str(), "rb");
        state.ResumeTiming();
        // The whole file travels in one request from offset 0. Only this transfer is timed;
        // finalizing follows after the pause.
        s.curl("PATCH", "/uploads/" + id, in, sink,
               {"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"});
        state.PauseTiming();
        std::fclose(in);
        s.api->finalizeUpload(id);
        s.server.removeFile(id);
        state.ResumeTiming();
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Upload(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = s.newRecord(true);
        // Repeats the row that newRecord has just inserted, with the same key and status, as
        // upload takes the record itself and not an id.
        FileBlobRecord blob{id,           s.sha,        static_cast<std::int64_t>(kFileSize),
                            std::nullopt, std::nullopt, "blobs/" + s.sha,
                            "available",  std::nullopt};
        state.ResumeTiming();
        s.transfer->upload(blob);
        state.PauseTiming();
        // Takes the uploaded file off the server, so that 64 MiB copies do not pile up there from
        // pass to pass.
        s.server.removeFile(id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CurlDownload(benchmark::State& state) {
    Setup& s = setup();
    // One file serves all passes, since a plain download changes nothing on the server. Opening
    // with "wb" empties the target again each time.
    s.server.putFile("blob-served", s.content);
    const fs::path target = s.folder / "plain-download";
    for (auto _ : state) {
        std::FILE* out = std::fopen(target.c_str(), "wb");
        s.curl("GET", "/files/blob-served", nullptr, out);
        std::fclose(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Download(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        // The record is known by metadata only, and the server gets the content under the same id,
        // because download is given nothing but that id.
        const std::string id = s.newRecord(false);
        s.server.putFile(id, s.content);
        state.ResumeTiming();
        s.transfer->download(id);
        state.PauseTiming();
        s.server.removeFile(id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Real time counts the waiting on the socket, which CPU time would leave out. Three iterations in
// five repetitions make 15 passes.
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Each entry names the baseline first, then the measured benchmark, the label and the highest
    // ratio aimed at: 100 ms plain and 180 ms ours give 1.8, within 2.
    norvane::bench::RatioReporter reporter({
        {"BM_CurlUpload", "BM_Upload", "chunked upload / plain libcurl upload", 2.0},
        {"BM_CurlDownload", "BM_Download", "ranged download / plain libcurl download", 2.0},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
