// The document engine on the application's write pattern: many small commits that each replace
// the root "value" with a fresh object of five fields. The same workloads for the reference
// implementation are in bench/reference/crdt_document.mjs; scripts/bench.sh runs both.
#include "crdt/Document.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace crdt;

// Measures writing, loading, merging and reading back a history of 10,000 commits. writeValue
// makes one commit and writtenDocument repeats it into a full document. W2 and W5 start from one
// saved copy that is built once and shared, while W3 writes its own source under another actor.
constexpr int kCommits = 10000;

// An actor id of 16 equal bytes; writers that must count as different pass different bytes.
Bytes actor(std::uint8_t byte) { return Bytes(16, byte); }

// One commit: a new map takes the place of the last one under "value". For i = 3 it holds id 3,
// "item 3", false, 1.5 and 9. The commit time grows by one with each i.
void writeValue(Document& doc, int i) {
    auto tx = doc.transaction();
    ObjId value = tx.putObject(ObjId::root(), "value", ObjType::Map);
    tx.put(value, "id", std::int64_t{i});
    tx.put(value, "title", std::string("item ") + std::to_string(i));
    tx.put(value, "done", i % 2 == 0);
    tx.put(value, "score", i * 0.5);
    tx.put(value, "count", std::int64_t{i * 3});
    tx.commit(1700000000 + i);
}

Document writtenDocument(std::uint8_t actorByte) {
    Document doc(actor(actorByte));
    for (int i = 0; i < kCommits; ++i) writeValue(doc, i);
    return doc;
}

// Built on the first call, which W2 and W5 make before their loops, so it is not timed.
const Bytes& savedDocument() {
    static const Bytes saved = writtenDocument(1).save();
    return saved;
}

void W1_commits_then_save(benchmark::State& state) {
    for (auto _ : state) {
        // The document lives inside the loop, so freeing it is part of this row, unlike in W2 and
        // W3.
        Document doc(actor(1));
        for (int i = 0; i < kCommits; ++i) writeValue(doc, i);
        Bytes saved = doc.save();
        benchmark::DoNotOptimize(saved.data());
    }
}
BENCHMARK(W1_commits_then_save)->Unit(benchmark::kMillisecond)->Iterations(3);

void W2_load(benchmark::State& state) {
    const Bytes& saved = savedDocument();
    std::vector<Document> loaded;  // freed after timing: the workload is the load itself
    // Iterations(5) sets max_iterations, so the vector never reallocates while the clock runs.
    loaded.reserve(state.max_iterations);
    for (auto _ : state) {
        loaded.push_back(Document::load(saved));
        benchmark::DoNotOptimize(loaded.back().heads().size());
    }
}
BENCHMARK(W2_load)->Unit(benchmark::kMillisecond)->Iterations(5);

void W3_apply_changes(benchmark::State& state) {
    Document source = writtenDocument(2);
    // All changes joined into one block in the order changes() lists them, prepared before timing.
    Bytes block;
    for (const auto& change : source.changes()) {
        Bytes chunk = *source.encodedChange(change.hash);
        block.insert(block.end(), chunk.begin(), chunk.end());
    }
    std::vector<Document> applied;  // freed after timing, like the loaded documents of W2
    applied.reserve(state.max_iterations);
    for (auto _ : state) {
        // Each iteration needs an empty document: one that already held these changes would have
        // nothing new to apply.
        applied.emplace_back(actor(3));
        applied.back().applyChanges(ByteView(block));
        benchmark::DoNotOptimize(applied.back().heads().size());
    }
}
BENCHMARK(W3_apply_changes)->Unit(benchmark::kMillisecond)->Iterations(5);

void W5_read_as_of(benchmark::State& state) {
    Document doc = Document::load(savedDocument());
    // 10,000 / 2 - 1 = 4999, the change halfway through the list, so the view has to leave out the
    // later ones.
    std::vector<ChangeHash> heads{doc.changes()[kCommits / 2 - 1].hash};
    for (auto _ : state) {
        // Creating the view is inside the loop, so its cost counts along with the reads.
        View view = doc.view(heads);
        auto value = view.get(ObjId::root(), "value");
        const auto& ref = std::get<ObjRef>(*value);
        std::size_t fields = 0;
        for (const auto& key : view.keys(ref.id)) fields += view.get(ref.id, key).has_value();
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(W5_read_as_of)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
