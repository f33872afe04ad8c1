// The bridge's own cost: "set" and "get" through BridgeHandler::handle (parameter reading,
// access check, store lookup, notifications, conversion of the result) beside the same work
// done directly on the Store. Requests come with no view record (no access check) or with a
// view whose expression is "#bench" (one registry read, parse and evaluation per request), in a
// namespace of 20 stores.
//
// Files go to $FOLIVAR_BENCH_DIR, or the system temporary folder when unset; writes include the
// fsync of the document file and the index, so a tmpfs shows the bridge's share most clearly.
#include "core/bridge/BridgeHandler.h"
#include "core/storage/StoreManager.h"
#include "platform/Log.h"
#include "SteadyAllocator.h"

#include <boost/asio/co_spawn.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace folivar;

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

// One namespace with 20 stores, the measured one tagged "bench", and its handler.
struct Namespace {
    BenchDir dir;
    std::shared_ptr<StoreManager> manager;
    std::shared_ptr<BridgeHandler> handler;
    std::shared_ptr<Store> store;
    std::string storeId;
    ViewConfiguration view;

    Namespace() {
        Log::setSink([](const std::string&) {});
        manager = std::make_shared<StoreManager>(dir.path);
        runSync(manager->bootstrapSystemStore());
        for (int i = 0; i < 19; ++i) runSync(manager->createStore("Other " + std::to_string(i), {"other"}, false));
        storeId = runSync(manager->createStore("Bench", {"bench"}, false)).id;
        store = runSync(manager->getStore(storeId));
        handler = BridgeHandler::create(manager, threadContext().get_executor());
        view.id = "BENCH-VIEW";
        view.appId = "bench";
        view.name = "Bench";
        view.stores = "#bench";
    }
    ~Namespace() { Log::setSink({}); }

    std::optional<ViewConfiguration> viewFor(const benchmark::State& state) const {
        return state.range(0) ? std::optional(view) : std::nullopt;
    }
};

boost::json::value setPayload(const std::string& storeId, int i) {
    return boost::json::object{{"storeId", storeId}, {"key", "task:" + std::to_string(i % 100)},
                               {"value", smallObject(i).asAny()}};
}

void StoreSet(benchmark::State& state) {
    Namespace ns;
    int i = 0;
    for (auto _ : state) {
        runSync(ns.store->set("task:" + std::to_string(i % 100), smallObject(i)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BridgeSet(benchmark::State& state) {
    Namespace ns;
    const auto view = ns.viewFor(state);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runSync(ns.handler->handle("set", setPayload(ns.storeId, i), view)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void StoreGet(benchmark::State& state) {
    Namespace ns;
    for (int i = 0; i < 100; ++i) runSync(ns.store->set("task:" + std::to_string(i), smallObject(i)));
    int i = 0;
    for (auto _ : state) {
        auto value = runSync(ns.store->get("task:" + std::to_string(i % 100)));
        // The page receives the untyped form, as through the bridge.
        benchmark::DoNotOptimize(value->asAny());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BridgeGet(benchmark::State& state) {
    Namespace ns;
    for (int i = 0; i < 100; ++i) runSync(ns.store->set("task:" + std::to_string(i), smallObject(i)));
    const auto view = ns.viewFor(state);
    int i = 0;
    for (auto _ : state) {
        boost::json::value payload = boost::json::object{{"storeId", ns.storeId}, {"key", "task:" + std::to_string(i % 100)}};
        benchmark::DoNotOptimize(runSync(ns.handler->handle("get", std::move(payload), view)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

// A "batch" of 50 sets of distinct keys through the bridge: each operation is durable, and
// notified, before the next starts.
void BridgeBatch50(benchmark::State& state) {
    Namespace ns;
    int round = 0;
    for (auto _ : state) {
        boost::json::array operations;
        for (int i = 0; i < 50; ++i) {
            boost::json::object operation = setPayload(ns.storeId, round * 50 + i).as_object();
            operation["op"] = "set";
            operations.push_back(std::move(operation));
        }
        boost::json::value payload = boost::json::object{{"operations", std::move(operations)}};
        benchmark::DoNotOptimize(runSync(ns.handler->handle("batch", std::move(payload), std::nullopt)));
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * 50);
}

// 50 "set" requests started together, as several pages' requests arriving at once are.
void BridgeSetTogether50(benchmark::State& state) {
    Namespace ns;
    auto& context = threadContext();
    int round = 0;
    for (auto _ : state) {
        int finished = 0;
        for (int i = 0; i < 50; ++i) {
            auto request = ns.handler->handle("set", setPayload(ns.storeId, round * 50 + i), std::nullopt);
            asio::co_spawn(context, std::move(request), [&finished](std::exception_ptr failure, boost::json::value) {
                if (failure) std::rethrow_exception(failure);
                ++finished;
            });
        }
        while (finished < 50) {
            if (context.stopped()) context.restart();
            context.run_one();
        }
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * 50);
}

}  // namespace

BENCHMARK(BridgeBatch50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BridgeSetTogether50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StoreSet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BridgeSet)->ArgName("view")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(StoreGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BridgeGet)->ArgName("view")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
