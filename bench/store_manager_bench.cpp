// Store registry hot paths: the listing the bridge reads on every store access of a page (100
// registered stores), a getStore of an open store, and creating a store (row, folder,
// metadata.json, index database and "_meta" document, each flushed to disk).
//
// Files go to $FOLIVAR_BENCH_DIR, or the system temporary folder when unset.
#include "core/storage/StoreManager.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace folivar;

struct Namespace {
    fs::path path;
    std::shared_ptr<StoreManager> manager;

    explicit Namespace(int stores) {
        const char* base = std::getenv("FOLIVAR_BENCH_DIR");
        path = fs::path(base ? base : fs::temp_directory_path().string()) /
               ("store-manager-bench-" + Uuid::random().lowercaseString());
        fs::create_directories(path);
        manager = std::make_shared<StoreManager>(path);
        runSync(manager->bootstrapSystemStore());
        for (int i = 0; i < stores; ++i) {
            runSync(manager->createStore("Store " + std::to_string(i), {"tag-a", "tag-b"}, false));
        }
    }
    ~Namespace() {
        manager.reset();
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void quiet() { Log::setSink([](const std::string&) {}); }

void BM_ListStoresForApp(benchmark::State& state) {
    quiet();
    Namespace space(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(runSync(space.manager->listStoresForApp()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListStoresForApp)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_GetOpenStore(benchmark::State& state) {
    quiet();
    Namespace space(1);
    for (auto _ : state) benchmark::DoNotOptimize(runSync(space.manager->getStore("_system")));
}
BENCHMARK(BM_GetOpenStore)->Unit(benchmark::kMicrosecond);

void BM_CreateStore(benchmark::State& state) {
    quiet();
    Namespace space(0);
    for (auto _ : state) benchmark::DoNotOptimize(runSync(space.manager->createStore("New", {"t"}, false)));
}
BENCHMARK(BM_CreateStore)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
