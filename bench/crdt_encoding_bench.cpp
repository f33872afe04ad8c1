// The encoding layer under load and save: LEB128, run-length columns, value columns, chunk
// parsing (checksums) and DEFLATE. Throughput is reported per encoded byte or per value.
#include "crdt/encoding/BooleanDecoder.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/Deflate.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/RleEncoder.h"
#include "crdt/encoding/ValueDecoder.h"
#include "crdt/encoding/ValueEncoder.h"
#include "crdt/encoding/Writer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace crdt;

// Measures the encoders and decoders one at a time on synthetic columns. The decode benchmarks
// encode their input once before the loop, then make a fresh decoder for each iteration, since
// reading uses it up. What they decode is folded into a total handed to DoNotOptimize, which keeps
// the compiler from dropping the work. Column rows count kRows values per iteration; the chunk and
// DEFLATE rows count bytes.
constexpr std::size_t kRows = 100000;

// Small values with occasional repeats, like actor indices and key counters.
std::vector<std::uint64_t> mixedValues() {
    // A fixed seed, so every benchmark that calls this gets the same values.
    std::mt19937 random(1);
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < kRows; ++i) {
        // About one value in four copies the one before it, and the empty check guards back() on
        // the first row. The rest are drawn from 0 to 299, so LEB128 needs one byte up to 127 and
        // two from 128 on.
        values.push_back(random() % 4 == 0 && !values.empty() ? values.back() : random() % 300);
    }
    return values;
}

void BM_UlebDecodeStrict(benchmark::State& state) {
    // The writer has to outlive the loop, because each reader works on a view of its bytes.
    Writer writer;
    for (std::uint64_t value : mixedValues()) writer.writeUleb(value);
    for (auto _ : state) {
        Reader reader(writer.view());
        std::uint64_t sum = 0;
        while (!reader.atEnd()) sum += reader.readUleb();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_UlebDecodeStrict);

void BM_RleEncodeUint(benchmark::State& state) {
    auto values = mixedValues();
    for (auto _ : state) {
        // Encoder and finish() are both inside the loop, so the row includes growing and closing
        // the column; generating the values is not timed.
        UintRleEncoder encoder;
        for (std::uint64_t value : values) encoder.append(value);
        benchmark::DoNotOptimize(encoder.finish());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_RleEncodeUint);

void BM_RleDecodeUint(benchmark::State& state) {
    UintRleEncoder encoder;
    for (std::uint64_t value : mixedValues()) encoder.append(value);
    Bytes column = encoder.finish();
    // Arg(0) and Arg(1) decode the same column with this flag off and on, so the two rows show
    // what the flag costs. The other column decoders here run with true.
    const bool canonical = state.range(0) != 0;
    for (auto _ : state) {
        UintRleDecoder decoder(column, canonical);
        // next() returns an optional; an empty one would add 0, though this column is written
        // without any.
        std::uint64_t sum = 0;
        while (!decoder.done()) sum += decoder.next().value_or(0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_RleDecodeUint)->Arg(0)->Arg(1);

// Op counters: one long run of +1 differences.
void BM_DeltaDecodeCounters(benchmark::State& state) {
    DeltaEncoder encoder;
    for (std::size_t i = 1; i <= kRows; ++i) encoder.append(static_cast<std::int64_t>(i));
    Bytes column = encoder.finish();
    for (auto _ : state) {
        DeltaDecoder decoder(column, true);
        // The counters add up to 100,000 * 100,001 / 2 = 5,000,050,000, which does not fit in 32
        // bits.
        std::int64_t sum = 0;
        while (!decoder.done()) sum += decoder.next().value_or(0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_DeltaDecodeCounters);

void BM_StringRleDecode(benchmark::State& state) {
    StringRleEncoder encoder;
    std::vector<std::string> keys{"value", "title", "done", "priority", "createdAt"};
    // The five keys take turns, so no two neighbouring rows are equal and the encoder finds no
    // runs to shorten.
    for (std::size_t i = 0; i < kRows; ++i) encoder.append(std::string_view(keys[i % keys.size()]));
    Bytes column = encoder.finish();
    for (auto _ : state) {
        StringRleDecoder decoder(column, true);
        // Every row was written with a string, so next() is dereferenced without a check.
        std::size_t total = 0;
        while (!decoder.done()) total += decoder.next()->size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_StringRleDecode);

void BM_BooleanDecode(benchmark::State& state) {
    BooleanEncoder encoder;
    std::mt19937 random(2);
    // About one row in eight is true, which gives many short runs of uneven length instead of a
    // few long ones.
    for (std::size_t i = 0; i < kRows; ++i) encoder.append(random() % 8 == 0);
    Bytes column = encoder.finish();
    for (auto _ : state) {
        BooleanDecoder decoder(column, true);
        std::size_t trues = 0;
        while (!decoder.done()) trues += decoder.next() ? 1 : 0;
        benchmark::DoNotOptimize(trues);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_BooleanDecode);

// Cycles through integer, string, boolean, double and timestamp, so each value differs in type
// from the one before. Rows 10 to 14 hold 10, "item 11", true (12 divides by 3), 0.37 * 13 and
// 1700000000014.
ValueEncoder::Columns mixedValueColumns() {
    ValueEncoder encoder;
    for (std::size_t i = 0; i < kRows; ++i) {
        switch (i % 5) {
        case 0: encoder.append(std::int64_t(i)); break;
        case 1: encoder.append(std::string("item ") + std::to_string(i)); break;
        case 2: encoder.append(i % 3 == 0); break;
        case 3: encoder.append(0.37 * static_cast<double>(i)); break;
        default: encoder.append(TimestampValue{1700000000000 + static_cast<std::int64_t>(i)}); break;
        }
    }
    return encoder.finish();
}

void BM_ValueEncode(benchmark::State& state) {
    // Times the whole helper, so making the strings counts along with encoding them.
    for (auto _ : state) benchmark::DoNotOptimize(mixedValueColumns());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ValueEncode);

void BM_ValueDecode(benchmark::State& state) {
    ValueEncoder::Columns columns = mixedValueColumns();
    for (auto _ : state) {
        // Metadata and raw bytes are separate columns that the decoder reads side by side; both
        // must come from the same finish().
        ValueDecoder decoder(columns.metadata, columns.raw, true);
        // Sums the type index of each value, not the number of values; that is enough to keep the
        // decoding alive.
        std::size_t count = 0;
        while (!decoder.done()) count += decoder.next().index();
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ValueDecode);

// 10,000 small change chunks, as a store key's history: dominated by SHA-256.
void BM_ParseChangeChunks(benchmark::State& state) {
    Bytes input;
    for (int i = 0; i < 10000; ++i) {
        // 120 equal bytes, taken from the low eight bits of i: chunk 300 is filled with 44, the
        // same as chunk 44.
        Bytes data(120, static_cast<std::uint8_t>(i));
        Bytes chunk = encodeChunk(ChunkType::Change, data);
        input.insert(input.end(), chunk.begin(), chunk.end());
    }
    for (auto _ : state) benchmark::DoNotOptimize(parseChunks(input));
    // input.size() covers the complete chunks, with what encodeChunk adds around the 120 data
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ParseChangeChunks);

void BM_InflateColumn(benchmark::State& state) {
    UintRleEncoder encoder;
    for (std::uint64_t value : mixedValues()) encoder.append(value);
    Bytes column = encoder.finish();
    Bytes compressed = deflateRaw(column);
    for (auto _ : state) benchmark::DoNotOptimize(inflateRaw(compressed));
    // Counts the inflated size, not the compressed input, so this rate is on the same scale as
    // BM_DeflateColumn.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * column.size()));
}
BENCHMARK(BM_InflateColumn);

void BM_DeflateColumn(benchmark::State& state) {
    UintRleEncoder encoder;
    for (std::uint64_t value : mixedValues()) encoder.append(value);
    Bytes column = encoder.finish();
    for (auto _ : state) benchmark::DoNotOptimize(deflateRaw(column));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * column.size()));
}
BENCHMARK(BM_DeflateColumn);

// The small columns a store's document has after some history, compressed on every save.
void BM_DeflateSmallColumn(benchmark::State& state) {
    UintRleEncoder encoder;
    for (std::uint64_t value : mixedValues()) encoder.append(value);
    Bytes column = encoder.finish();
    // Keeps only the first 300, 2,000 or 20,000 bytes. The cut may fall inside an encoded value,
    // which does not matter as DEFLATE sees plain bytes and nothing decodes the column afterwards.
    column.resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(deflateRaw(column));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * column.size()));
}
BENCHMARK(BM_DeflateSmallColumn)->Arg(300)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
