// W4: two documents that each hold 1,000 changes the other lacks are synced, with fresh sync
// states, until neither side has anything to send. Counts the messages and round trips it took.
// The same workload for the reference implementation is bench/reference/crdt_sync.mjs;
// scripts/bench.sh runs both.
#include "crdt/Document.h"
#include "crdt/sync/Sync.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

using namespace crdt;

constexpr int kChangesEach = 1000;

// The application's write pattern: each change replaces the root "value" with a small object.
Document written(std::uint8_t actorByte) {
    Document doc(Bytes(16, actorByte));
    for (int i = 0; i < kChangesEach; ++i) {
        auto tx = doc.transaction();
        ObjId value = tx.putObject(ObjId::root(), "value", ObjType::Map);
        tx.put(value, "id", std::int64_t{i});
        tx.put(value, "title", std::string("item ") + std::to_string(i));
        tx.put(value, "done", i % 2 == 0);
        tx.put(value, "score", i * 0.5);
        tx.put(value, "count", std::int64_t{i * 3});
        tx.commit(1700000000 + i);
    }
    return doc;
}

struct Exchange {
    int roundTrips = 0;
    int messages = 0;
};

Exchange syncToConvergence(Document& a, Document& b) {
    SyncState aState, bState;
    Exchange exchange;
    for (;;) {
        bool sent = false;
        if (auto message = generateSyncMessage(a, aState)) {
            receiveSyncMessage(b, bState, *message);
            ++exchange.messages;
            sent = true;
        }
        if (auto message = generateSyncMessage(b, bState)) {
            receiveSyncMessage(a, aState, *message);
            ++exchange.messages;
            sent = true;
        }
        if (!sent) break;
        ++exchange.roundTrips;
    }
    return exchange;
}

void W4_sync_diverged(benchmark::State& state) {
    static const Document left = written(1);
    static const Document right = written(2);
    Exchange exchange;
    for (auto _ : state) {
        state.PauseTiming();
        Document a = left;
        Document b = right;
        state.ResumeTiming();
        exchange = syncToConvergence(a, b);
        if (a.heads() != b.heads() || a.changeCount() != 2 * kChangesEach) throw std::logic_error("did not converge");
    }
    state.counters["round_trips"] = exchange.roundTrips;
    state.counters["messages"] = exchange.messages;
}
BENCHMARK(W4_sync_diverged)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
