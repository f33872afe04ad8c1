// Live-query updates on real files: one write to a store of 10,000 keys, then its notification
// to the subscriptions over it. Measures what the notification costs beyond the write (with one
// subscription, with 16 asking the same query and with 16 different ones), beside the bare store
// scan a full re-run would cost, and that subscriptions the write does not concern add nothing.
//
// The 10,000 index rows are inserted in one transaction through a second SQLite connection: a
// re-run reads only the index, and writing them one by one through Store::set would cost two
// flushes per key. The measured write itself goes through Store::set.
//
// Files go to $FOLIVAR_BENCH_DIR, or the system temporary folder when unset.
#include "core/storage/StoreManager.h"
#include "core/subscriptions/SubscriptionManager.h"
#include "platform/Log.h"
#include "SteadyAllocator.h"

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace folivar;

constexpr int kKeys = 10000;
constexpr int kNotifiedWrites = 100;

struct BenchDir {
    fs::path path;
    BenchDir() {
        const char* base = std::getenv("FOLIVAR_BENCH_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "folivar-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~BenchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

JSONValue smallObject(int i) {
    return JSONObject{{"type", "task"}, {"title", "Task number " + std::to_string(i)}, {"done", i % 2 == 0},
                      {"owner", "me"}, {"n", i}};
}

std::string taskKey(int i) {
    char key[32];
    std::snprintf(key, sizeof key, "task:%05d", i);
    return key;
}

// A namespace with one store of 10,000 task rows (plus an empty second store), shared by all
// benchmarks, and a fresh SubscriptionManager per benchmark.
struct Namespace {
    BenchDir dir;
    std::shared_ptr<StoreManager> storeManager;
    std::string bigStoreId;
    std::string otherStoreId;

    Namespace() {
        Log::setSink([](const std::string&) {});
        storeManager = std::make_shared<StoreManager>(dir.path);
        bigStoreId = runSync(storeManager->createStore("Big", {}, false)).id;
        otherStoreId = runSync(storeManager->createStore("Other", {}, false)).id;
        {
            SQLite::Database index((dir.path / "stores" / bigStoreId / "index.sqlite").string(), SQLite::OPEN_READWRITE);
            SQLite::Transaction transaction(index);
            SQLite::Statement insert(index, "INSERT INTO objects (key, type, data, updatedAt) VALUES (?, 'task', ?, 0)");
            for (int i = 0; i < kKeys; ++i) {
                insert.bind(1, taskKey(i));
                insert.bind(2, smallObject(i).encode());
                insert.exec();
                insert.reset();
            }
            transaction.commit();
        }
        // The one write whose notification is measured below.
        auto store = runSync(storeManager->getStore(bigStoreId));
        runSync(store->set(taskKey(0), smallObject(1)));
    }

    static Namespace& shared() {
        static Namespace instance;
        return instance;
    }
};

// Counts the rows delivered, so the results are consumed.
std::shared_ptr<SubscriptionManager> managerCountingRows(Namespace& ns, std::int64_t& rows) {
    auto manager = std::make_shared<SubscriptionManager>(ns.storeManager);
    manager->setOnUpdate([&rows](SubscriptionUpdate update) -> Task<void> {
        rows += static_cast<std::int64_t>(update.results->size());
        co_return;
    });
    return manager;
}

// Per iteration: one write of `key` through Store::set (not timed, the value alternating so
// that filters on "done" let the row in and out), then its notification (timed): the cost a
// write pays beyond the write itself. Benchmarks built on it run a fixed number of iterations:
// left to itself, Google Benchmark sizes the run by the timed part alone and so performs
// thousands of untimed, flushed writes.
void timeNotifications(benchmark::State& state, Namespace& ns, SubscriptionManager& manager, const std::string& key) {
    auto store = runSync(ns.storeManager->getStore(ns.bigStoreId));
    int i = 0;
    for (auto _ : state) {
        runSync(store->set(key, smallObject(++i)));
        const auto start = std::chrono::steady_clock::now();
        runSync(manager.notifyWrite(ns.bigStoreId, key));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

// 16 different queries over the store: four prefixes (none, "t", "ta", "task:") times four
// filters (none, empty, one member, the type), each matching most of the 10,000 rows.
ScanQuery distinctQuery(int i) {
    static const std::optional<std::string> prefixes[] = {std::nullopt, "t", "ta", "task:"};
    static const std::optional<JSONObject> filters[] = {
        std::nullopt, JSONObject{}, JSONObject{{"owner", "me"}}, JSONObject{{"type", "task"}}};
    return ScanQuery{prefixes[i % 4], filters[i / 4 % 4]};
}

// The floor: the store's own scan of the same 10,000 rows.
void StoreScan10000(benchmark::State& state) {
    auto& ns = Namespace::shared();
    auto store = runSync(ns.storeManager->getStore(ns.bigStoreId));
    for (auto _ : state) {
        auto rows = runSync(store->scan(ScanQuery{}));
        benchmark::DoNotOptimize(rows.size());
    }
    state.counters["rows"] = kKeys;
}
BENCHMARK(StoreScan10000)->Unit(benchmark::kMillisecond);

// What bringing one kept result up to date asks of the index when nothing was written: the
// keys written since (none) and whether another connection committed meanwhile.
void IndexCheckWithoutWrites(benchmark::State& state) {
    auto& ns = Namespace::shared();
    auto store = runSync(ns.storeManager->getStore(ns.bigStoreId));
    auto& index = store->indexManager();
    auto position = index.position();
    for (auto _ : state) benchmark::DoNotOptimize(index.keysWrittenSince(position));
}
BENCHMARK(IndexCheckWithoutWrites)->Unit(benchmark::kMicrosecond);

// One write, one matching subscription over the whole store: time per update.
void UpdateAfterOneWrite10000(benchmark::State& state) {
    auto& ns = Namespace::shared();
    std::int64_t rows = 0;
    auto manager = managerCountingRows(ns, rows);
    runSync(manager->subscribe("all", {ns.bigStoreId}, ScanQuery{}));
    timeNotifications(state, ns, *manager, taskKey(0));
    state.counters["rows/update"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(UpdateAfterOneWrite10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kNotifiedWrites);

// The same with a prefix and a filter that keeps half the rows; the written row moves in and
// out of the result.
void UpdateWithFilter10000(benchmark::State& state) {
    auto& ns = Namespace::shared();
    std::int64_t rows = 0;
    auto manager = managerCountingRows(ns, rows);
    runSync(manager->subscribe("open", {ns.bigStoreId}, ScanQuery{"task:", JSONObject{{"done", false}}}));
    timeNotifications(state, ns, *manager, taskKey(0));
    state.counters["rows/update"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(UpdateWithFilter10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kNotifiedWrites);

// One write matched by N subscriptions asking the same query over the store.
void NotifyMatchingSubscriptions(benchmark::State& state) {
    auto& ns = Namespace::shared();
    std::int64_t rows = 0;
    auto manager = managerCountingRows(ns, rows);
    for (int i = 0; i < state.range(0); ++i) {
        runSync(manager->subscribe("s" + std::to_string(i), {ns.bigStoreId}, ScanQuery{}));
    }
    timeNotifications(state, ns, *manager, taskKey(0));
    state.SetComplexityN(state.range(0));
    state.counters["updates"] = static_cast<double>(state.range(0));
}
BENCHMARK(NotifyMatchingSubscriptions)->RangeMultiplier(2)->Range(1, 16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kNotifiedWrites);

// One write matched by N subscriptions that each ask a different query: each result is kept
// and updated on its own.
void NotifyDistinctSubscriptions(benchmark::State& state) {
    auto& ns = Namespace::shared();
    std::int64_t rows = 0;
    auto manager = managerCountingRows(ns, rows);
    for (int i = 0; i < state.range(0); ++i) {
        runSync(manager->subscribe("s" + std::to_string(i), {ns.bigStoreId}, distinctQuery(i)));
    }
    timeNotifications(state, ns, *manager, taskKey(0));
    state.counters["updates"] = static_cast<double>(state.range(0));
    state.counters["rows/update"] =
        static_cast<double>(rows) / static_cast<double>(state.iterations() * state.range(0));
}
BENCHMARK(NotifyDistinctSubscriptions)->Arg(1)->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kNotifiedWrites);

// One write with 1,000 subscriptions on another store and one matching: matching is a check of
// store id and prefix, so the others add almost nothing.
void NotifyOneMatchingAmongMany(benchmark::State& state) {
    auto& ns = Namespace::shared();
    std::int64_t rows = 0;
    auto manager = managerCountingRows(ns, rows);
    for (int i = 0; i < state.range(0); ++i) {
        runSync(manager->subscribe("other" + std::to_string(i), {ns.otherStoreId}, ScanQuery{}));
    }
    runSync(manager->subscribe("match", {ns.bigStoreId}, ScanQuery{}));
    timeNotifications(state, ns, *manager, taskKey(0));
}
BENCHMARK(NotifyOneMatchingAmongMany)->Arg(0)->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kNotifiedWrites);

// A write outside every subscription's prefix: no query at all.
void NotifyNoMatch(benchmark::State& state) {
    auto& ns = Namespace::shared();
    std::int64_t rows = 0;
    auto manager = managerCountingRows(ns, rows);
    for (int i = 0; i < 16; ++i) {
        runSync(manager->subscribe("s" + std::to_string(i), {ns.bigStoreId}, ScanQuery{"task:", std::nullopt}));
    }
    for (auto _ : state) runSync(manager->notifyWrite(ns.bigStoreId, "note:1"));
}
BENCHMARK(NotifyNoMatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
