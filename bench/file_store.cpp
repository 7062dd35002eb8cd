// Saving a 64 MiB file through FileStore::attach against a plain `cp` of it plus OpenSSL hashing of the copy
// (target at most 1.3), and sha256OfFile against `sha256sum` on the same file (target at most 1.1).
// A third baseline adds to `cp` and hashing the sync of the copy to disk, which attach does before its
// commit.
#include "data/file_store.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "data/app_database.h"
#include "data/audit_writer.h"
#include "data/identifiers.h"
#include "interleaved.h"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace {

using namespace norvane;
namespace fs = std::filesystem;

// 64 << 20 is 67,108,864 bytes. The size must stay a whole multiple of the 1 MiB chunk in
// sourceFile, or the last write would make the file longer than this.
constexpr std::size_t kFileSize = std::size_t{64} << 20;

// The process id in the name keeps runs at the same time apart. main removes the whole folder once
// the benchmarks have ended.
fs::path benchFolder() { return fs::temp_directory_path() / ("norvane-bench-" + std::to_string(::getpid())); }

const fs::path& sourceFile() {
    // The lambda runs at the first call, and later calls return the same path. Its stream is
    // closed when the lambda returns, so a caller finds the whole file written.
    static const fs::path file = [] {
        const fs::path path = benchFolder() / "source.bin";
        fs::create_directories(path.parent_path());
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> chunk((std::size_t{1} << 20) / sizeof(std::uint64_t));
        std::ofstream out(path, std::ios::binary);
        for (std::size_t written = 0; written < kFileSize; written += chunk.size() * sizeof(std::uint64_t)) {
            for (auto& word : chunk) word = random();
            out.write(reinterpret_cast<const char*>(chunk.data()),
                      static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
        }
        return path;
    }();
    return file;
}

// Makes the source a new content, so every save stores a new file rather than finding it stored.
void changeSource(std::uint64_t counter) {
    // Without O_TRUNC the file keeps its 64 MiB. Just the first eight bytes take the counter,
    // which is enough to change the hash of the whole.
    const int fd = ::open(sourceFile().c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, &counter, sizeof counter, 0) != static_cast<ssize_t>(sizeof counter)) {
        throw std::runtime_error("cannot change the source");
    }
    ::close(fd);
}

void run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers refer to the strings in arguments, which outlive the spawn. No shell is
    // involved, so paths need no quoting.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // What the child prints goes to /dev/null, or the line of sha256sum would land in the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: child holds a process id only if the spawn returned 0, so waitpid comes
    // second, and status can be read only after waitpid has filled it.
    if (spawned != 0 || ::waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + arguments[0]);
    }
}

// Straightforward streamed SHA-256 through OpenSSL, as a program that only hashes would do it.
std::string opensslSha256(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The buffer fits the longest digest OpenSSL knows. SHA-256 fills 32 bytes of it and length
    // says so, hence the result is 32 raw bytes, not hex text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// fsync works on the file, not on what this descriptor wrote, so a read-only descriptor is enough
// to flush the pages that the cp process left in the cache.
void syncFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + file.string());
    ::close(fd);
}

void copyAndHash(benchmark::State& state, bool sync) {
    const fs::path copy = benchFolder() / "copy.bin";
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Changing the source and deleting the last copy happen off the clock. With the old copy
        // gone, cp creates a file each time instead of overwriting one; on the first pass there is
        // none, and remove just returns false.
        state.PauseTiming();
        changeSource(++counter);
        fs::remove(copy);
        state.ResumeTiming();
        run({"cp", sourceFile().string(), copy.string()});
        if (sync) syncFile(copy);
        benchmark::DoNotOptimize(opensslSha256(copy));
    }
    fs::remove(copy);
    // With 4 iterations this is 268,435,456 bytes for a repetition, from which the library works
    // out the throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CpAndOpensslHash(benchmark::State& state) { copyAndHash(state, false); }
void BM_CpSyncAndOpensslHash(benchmark::State& state) { copyAndHash(state, true); }

// Times attach alone: opening the database, recover() and the clearing of folders stay outside the
// timed part.
void BM_Attach(benchmark::State& state) {
    const fs::path root = benchFolder() / "data";
    fs::remove_all(root);
    AppDatabase db(benchFolder() / "attach.sqlite");
    db.open();
    FileStore store(db, root);
    store.recover();
    std::uint64_t counter = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        changeSource(++counter);
        // The blobs folder goes before each save, off the clock, so a timed attach does not start
        // with the file of the pass before it.
        fs::remove_all(root / "blobs");
        state.ResumeTiming();
        store.attach(newUuid(), "большой файл.bin", sourceFile());
    }
    fs::remove_all(root);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Sha256sum(benchmark::State& state) {
    // Creates the source ahead of the loop, in case a filter leaves this as the first benchmark to
    // run; otherwise the first pass would include writing 64 MiB.
    sourceFile();
    for (auto _ : state) run({"sha256sum", sourceFile().string()});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Sha256OfFile(benchmark::State& state) {
    sourceFile();
    for (auto _ : state) benchmark::DoNotOptimize(sha256OfFile(sourceFile()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Real time is needed because cp and sha256sum work in child processes, whose CPU time is not
// counted as this thread's. Four iterations in seven repetitions make 28 passes, and the ratios
// use the median of the seven.
BENCHMARK(BM_CpAndOpensslHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(7);
BENCHMARK(BM_CpSyncAndOpensslHash)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4)
    ->Repetitions(7);
BENCHMARK(BM_Attach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(7);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(7);
BENCHMARK(BM_Sha256OfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4)->Repetitions(7);

// Prints the ratios of the medians after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // function_name is the bare name, without suffixes such as the iteration count, so
                // the lookups in Finalize can use the names of the functions. All five benchmarks
                // share one time unit, so their times can be divided directly.
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("attach / (cp + OpenSSL hash)", "BM_Attach", "BM_CpAndOpensslHash", "target at most 1.3");
        ratio("attach / (cp + sync + OpenSSL hash)", "BM_Attach", "BM_CpSyncAndOpensslHash", "for reference");
        ratio("sha256OfFile / sha256sum", "BM_Sha256OfFile", "BM_Sha256sum", "target at most 1.1");
    }

  private:
    void ratio(const char* label, const std::string& ours, const std::string& baseline, const char* note) {
        const auto a = times_.find(ours);
        const auto b = times_.find(baseline);
        // A benchmark left out by a filter has no median, and its ratio is then not printed. The
        // last test keeps a zero baseline out of the division. Medians of 130 and 100 ms print as
        // 1.300.
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("%s: %.3f (%s)\n", label, a->second / b->second, note);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!norvane::bench::initializeInterleaved(argc, argv, {"--benchmark_report_aggregates_only=true"}))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The source is shared by all benchmarks, so the folder can go only after the last of them.
    fs::remove_all(benchFolder());
    return 0;
}
