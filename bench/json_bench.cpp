// JSON decode and encode of a ~1 MB array of document-like objects: the work every store
// write (index row), scan result and bridge reply does. Throughput is reported as bytes/s
// of JSON text.
#include "core/json/JSONValue.h"

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <string>

namespace {

using folivar::JSONArray;
using folivar::JSONObject;
using folivar::JSONValue;

std::string makeDocumentArrayText(std::size_t targetBytes) {
    JSONArray items;
    std::size_t approximateSize = 0;
    for (int i = 0; approximateSize < targetBytes; ++i) {
        JSONValue item = JSONObject{
            {"id", "todo:" + std::to_string(i)},
            {"title", "Buy milk and bread for the week \xE2\x80\x94 item " + std::to_string(i)},
            {"done", i % 3 == 0},
            {"priority", i % 5},
            {"score", i * 0.37 + 0.01},
            {"tags", JSONArray{"home", "errand", i % 2 ? "urgent" : "later"}},
            {"meta", JSONObject{{"createdAt", std::int64_t{1700000000000} + i}, {"note", nullptr}}},
        };
        approximateSize += item.encode().size() + 1;
        items.push_back(std::move(item));
    }
    return JSONValue(std::move(items)).encode();
}

const std::string& sampleText() {
    static const std::string text = makeDocumentArrayText(1 << 20);
    return text;
}

void BM_Decode(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        JSONValue value = JSONValue::decode(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
    const std::string& text = sampleText();
    JSONValue value = JSONValue::decode(text);
    for (auto _ : state) {
        std::string out = value.encode();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// The parse alone, for comparison: what the conversion into JSONValue adds on top.
void BM_BoostParseOnly(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        boost::json::monotonic_resource arena;
        boost::json::value value = boost::json::parse(text, &arena);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParseOnly)->Unit(benchmark::kMillisecond);

// The host-value conversions the bridge does on every page request and reply.
void BM_FromAndAsAny(benchmark::State& state) {
    const std::string& text = sampleText();
    boost::json::value host = boost::json::parse(text);
    for (auto _ : state) {
        JSONValue value = JSONValue::from(host);
        boost::json::value back = value.asAny();
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FromAndAsAny)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
