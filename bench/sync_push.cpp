// One synchronisation cycle that pushes 10,000 queued operations, against one that pushes 1,000, to the fake
// server on loopback (target: at most 12 times the time, so no operation costs more for a longer queue). The
// operations touch a record each and the server confirms them all; each cycle starts from a fresh queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "data/app_database.h"
#include "data/file_store.h"
#include "data/identifiers.h"
#include "memory_store.h"
#include "platform/protected_store.h"
#include "ratio_reporter.h"
#include "support/fake_sync_server.h"
#include "sync/api_client.h"
#include "sync/file_transfer.h"
#include "sync/sync_engine.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

// One cycle's world: a fresh server, database and engine, so that no run inherits another's state.
struct Setup {
    fs::path folder = fs::temp_directory_path() / ("norvane-bench-push-" + std::to_string(::getpid()));
    test::FakeSyncServer server;
    std::unique_ptr<AppDatabase> db;
    std::unique_ptr<FileStore> store;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<FileTransfer> files;
    std::unique_ptr<SyncEngine> engine;

    explicit Setup(int count) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        db = std::make_unique<AppDatabase>(folder / "norvane.db");
        store = std::make_unique<FileStore>(*db, folder / "data");
        server.addUser("bench", "пароль", "Тест");
        SecureTokenStore tokens("norvane.tokens.bench", std::make_shared<bench::MemoryStore>());
        api = std::make_unique<ApiClient>(server.url(), "client-bench", buildClientHeader(), tokens);
        api->login("bench", "пароль");
        files = std::make_unique<FileTransfer>(*db, *api, *store);
        engine = std::make_unique<SyncEngine>(*api, folder / "backups", *db, *files);
        SyncSettings(*db).setCursor(0);
        fillQueue(count);
    }
    ~Setup() {
        engine.reset();
        files.reset();
        api.reset();
        store.reset();
        db.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // A queue of `count` pending operations, each on a device of its own, as the domain writes them.
    void fillQueue(int count) {
        db->transaction([&] {
            for (int i = 0; i < count; ++i) {
                const std::string device = newUuid();
                const Json payload = {{"device_id", device}, {"title", "Осмотр " + std::to_string(i)}};
                db->execute(
                    "INSERT INTO sync_outbox (id, operation_id, kind, payload, created_at, status, "
                    "entity_ids) "
                    "VALUES (?, ?, 'device_event', ?, ?, 'pending', ?)",
                    params(newUuid(), newUuid(), dumpJson(payload), std::int64_t{1700000000} + i,
                           dumpJson(Json::array({device}))));
            }
        });
    }
};

void pushQueue(benchmark::State& state, int count) {
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>(count);
        state.ResumeTiming();
        const SyncReport report = setup->engine->syncOnce();
        state.PauseTiming();
        if (report.pushed != count) state.SkipWithError(("cycle ended: " + report.summary()).c_str());
        setup.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_Push1000(benchmark::State& state) { pushQueue(state, 1000); }
void BM_Push10000(benchmark::State& state) { pushQueue(state, 10000); }

BENCHMARK(BM_Push1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_Push10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    norvane::bench::RatioReporter reporter("BM_Push1000", "BM_Push10000",
                                           "pushing 10,000 queued operations / pushing 1,000", 12.0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
