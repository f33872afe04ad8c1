// Lists and texts at the size people edit: the editing trace of EditingTrace.h applied one
// change per keystroke (at four lengths, to show how apply time grows) and in one transaction,
// saved and loaded; an array of 100,000 items written and read through the store's value
// mapping. bench/reference/crdt_sequence.mjs runs the same workloads on the reference.
#include "EditingTrace.h"

#include "core/storage/Document.h"
#include "crdt/Document.h"
#include "platform/Executor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

using namespace crdt;

// The trace runs build documents by replaying one shared list of edits through Transaction, and
// check the resulting text after the timed loop against bench::traceText. The save, load and check
// runs start from saved bytes that function-local statics build on first use, before the loop that
// is timed. The array runs go through folivar::Document instead, with runSync driving its tasks to
// completion. Results are kept in vectors where freeing them would otherwise fall inside the
// timing.
constexpr std::int64_t kTime = 1700000000;
constexpr int kArrayItems = 100000;

// A fixed actor, like the fixed commit time, makes repeated builds of a document comparable;
// traceCheck needs this to compare heads with a save made elsewhere.
Bytes actor(std::uint8_t byte) { return Bytes(16, byte); }

const std::vector<bench::Edit>& trace() {
    static const auto edits = bench::editingTrace();
    return edits;
}

// A zero typed byte means a pure deletion: position 5, deleteCount 1, typed 0 removes one
// character at 5 and inserts an empty view. With typed 'a' and deleteCount 0, one character goes
// in. The view's length of 1 leaves out the terminator.
void applyEdit(Transaction& tx, const ObjId& text, const bench::Edit& edit) {
    char typed[2] = {edit.typed, 0};
    tx.splice(text, edit.position, edit.deleteCount, edit.typed ? std::string_view(typed, 1) : std::string_view());
}

// The trace's first `edits` edits, one change each.
Document typedDocument(std::size_t edits) {
    Document doc(actor(1));
    // The id outlives the transaction that creates the object, so every later transaction can
    // address the same text. Creation has its own commit: 32472 edits take 32473 commits.
    ObjId text;
    {
        auto tx = doc.transaction();
        text = tx.putObject(ObjId::root(), "text", ObjType::Text);
        tx.commit(kTime);
    }
    // The index is unchecked, so edits must not exceed trace().size().
    for (std::size_t i = 0; i < edits; ++i) {
        auto tx = doc.transaction();
        applyEdit(tx, text, trace()[i]);
        tx.commit(kTime);
    }
    return doc;
}

Document typedInOneTransaction() {
    Document doc(actor(1));
    auto tx = doc.transaction();
    ObjId text = tx.putObject(ObjId::root(), "text", ObjType::Text);
    for (const auto& edit : trace()) applyEdit(tx, text, edit);
    tx.commit(kTime);
    return doc;
}

// The root must already hold an object under "text"; std::get throws if the value there is of
// another kind.
std::string textOf(const Document& doc) {
    return doc.text(std::get<ObjRef>(*doc.get(ObjId::root(), "text")).id);
}

void checkText(const Document& doc, std::size_t edits) {
    // Replaying only the first edits gives the expected text for a shortened run.
    std::vector<bench::Edit> prefix(trace().begin(), trace().begin() + static_cast<std::ptrdiff_t>(edits));
    if (textOf(doc) != bench::traceText(prefix)) throw std::runtime_error("the trace left the wrong text");
}

void traceChanges(benchmark::State& state, std::size_t edits) {
    std::vector<Document> done;  // freed after timing
    for (auto _ : state) done.push_back(typedDocument(edits));
    checkText(done.back(), edits);
    // Each change follows the one before it in the same document, so a linear history ends in a
    // single head.
    state.counters["heads"] = static_cast<double>(done.back().heads().size());
}

void traceOneTransaction(benchmark::State& state) {
    std::vector<Document> done;
    for (auto _ : state) done.push_back(typedInOneTransaction());
    checkText(done.back(), trace().size());
}

const Bytes& savedChanges() {
    static const Bytes saved = typedDocument(trace().size()).save();
    return saved;
}

const Bytes& savedOneChange() {
    static const Bytes saved = typedInOneTransaction().save();
    return saved;
}

void saveTrace(benchmark::State& state) {
    Document doc = Document::load(savedChanges());
    for (auto _ : state) {
        Bytes saved = doc.save();
        benchmark::DoNotOptimize(saved.data());
        // Assigned, not added, so the counter shows the size of one save however many iterations
        // run.
        state.counters["bytes"] = static_cast<double>(saved.size());
    }
}

void loadTrace(benchmark::State& state, const Bytes& (*saved)()) {
    // Calling the getter here keeps building the bytes out of the timing.
    const Bytes& bytes = saved();
    std::vector<Document> loaded;
    for (auto _ : state) loaded.push_back(Document::load(bytes));
    checkText(loaded.back(), trace().size());
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

folivar::JSONValue arrayValue() {
    folivar::JSONArray items;
    items.reserve(kArrayItems);
    for (int i = 0; i < kArrayItems; ++i) items.emplace_back(std::int64_t{i});
    return folivar::JSONValue(std::move(items));
}

void arrayWrite(benchmark::State& state) {
    boost::asio::io_context context;
    folivar::JSONValue value = arrayValue();
    std::vector<std::unique_ptr<folivar::Document>> written;
    for (auto _ : state) {
        // A new document per iteration makes every write start from empty instead of replacing an
        // equal array.
        written.push_back(std::make_unique<folivar::Document>("items", std::filesystem::path("/nonexistent/items.automerge")));
        folivar::runSync(context, written.back()->setValue(value));
    }
}

void arrayRead(benchmark::State& state) {
    boost::asio::io_context context;
    folivar::Document doc("items", std::filesystem::path("/nonexistent/items.automerge"));
    folivar::runSync(context, doc.setValue(arrayValue()));
    for (auto _ : state) {
        auto value = folivar::runSync(context, doc.getValue());
        if (!value || !value->arrayValue() || value->arrayValue()->size() != kArrayItems) throw std::runtime_error("wrong array");
    }
}

// Writes our save of the whole trace to CRDT_OURS_TRACE; loads the reference's save of the same
// document from CRDT_REFERENCE_TRACE and counts whether its heads and text are ours.
void traceCheck(benchmark::State& state) {
    Document ours = Document::load(savedChanges());
    for (auto _ : state) {
        // Both variables are optional; with neither set the loop does nothing.
        if (const char* path = std::getenv("CRDT_OURS_TRACE")) {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(savedChanges().data()),
                                                        static_cast<std::streamsize>(savedChanges().size()));
        }
        if (const char* path = std::getenv("CRDT_REFERENCE_TRACE")) {
            std::ifstream file(path, std::ios::binary);
            Bytes theirs((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // A file that is missing or empty yields no bytes, and the counter is then left out of
            // the report.
            if (theirs.empty()) continue;
            Document loaded = Document::load(theirs);
            // The comparison becomes 1 or 0; a mismatch shows in the counter but does not fail the
            // run.
            state.counters["ours_loads_reference"] = loaded.heads() == ours.heads() && textOf(loaded) == textOf(ours);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    trace();  // made once, outside every timing
    // The lengths roughly double, so linear growth would make 129889 edits take about four times
    // as long as 32472.
    const std::pair<const char*, std::size_t> lengths[] = {
        {"trace_changes_32k", 32472}, {"trace_changes_65k", 64944}, {"trace_changes_130k", 129889},
        {"trace_changes_260k", bench::kTraceEdits}};
    for (const auto& [name, edits] : lengths) {
        benchmark::RegisterBenchmark(name, traceChanges, edits)->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    benchmark::RegisterBenchmark("trace_one_transaction", traceOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("save_trace_changes", saveTrace)->Unit(benchmark::kMillisecond)->Iterations(3);
    // The getter is passed uncalled, so its document is built only if a benchmark that needs it
    // runs.
    benchmark::RegisterBenchmark("load_trace_changes", loadTrace, savedChanges)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("load_trace_one_change", loadTrace, savedOneChange)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("array_100k_write", arrayWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("array_100k_read", arrayRead)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("trace_check", traceCheck)->Unit(benchmark::kMillisecond)->Iterations(1);
    // Flags such as a filter must be parsed before the run starts.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
