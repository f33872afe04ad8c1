#include "crdt/encoding/Deflate.h"

#include "crdt/CrdtError.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>

namespace crdt {
namespace {

// The ways a column may be compressed, each the smallest on some columns of saved documents.
// libdeflate's lazy matching wins on most. On runs of counters that step evenly (the columns of
// a small record rewritten change after change) its greedy matching is up to 18% smaller, or,
// for some steps, zlib's fastest level is 10% smaller than either. On nearly random columns
// (typed text, its element counters) LZ77's short matches cost more bits than the literals they
// replace, so Huffman coding alone is both smaller and several times faster; libdeflate has no
// Huffman-only mode, so that one is zlib's too. Cheapest first, so that a tie keeps the cheaper.
enum class Method { ZlibHuffmanOnly, ZlibFastest, ZlibDefault, LibdeflateGreedy, LibdeflateLazy };
constexpr std::array kMethods{Method::ZlibHuffmanOnly, Method::ZlibFastest, Method::LibdeflateGreedy,
                              Method::LibdeflateLazy};
// A column smaller than this (a store's document after some history has several, compressed
// on every save) is compressed the two ways zlib always offered: each way clears tables of tens
// of KB before it starts, so four ways cost three times what two did, for a few bytes.
constexpr std::size_t kSmallColumn = 4096;
constexpr std::array kSmallColumnMethods{Method::ZlibHuffmanOnly, Method::ZlibDefault};
constexpr int kLibdeflateGreedyLevel = 4;
constexpr int kLibdeflateLazyLevel = 6;

constexpr std::size_t kSampleSize = 16 * 1024;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// zlib counts in uInt; feed very large buffers in slices.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// Owns a z_stream set up for one direction and ends it however we leave.
class ZStream {
public:
    explicit ZStream(bool deflating, int level = Z_DEFAULT_COMPRESSION, int strategy = Z_DEFAULT_STRATEGY)
        : deflating_(deflating) {
        int status = deflating ? deflateInit2(&stream_, level, Z_DEFLATED, kRawWindowBits, kMemLevel, strategy)
                               : inflateInit2(&stream_, kRawWindowBits);
        if (status != Z_OK) throw std::runtime_error("zlib initialisation failed");
    }
    ~ZStream() { deflating_ ? deflateEnd(&stream_) : inflateEnd(&stream_); }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    z_stream* operator->() { return &stream_; }
    z_stream* get() { return &stream_; }

private:
    z_stream stream_{};
    bool deflating_;
};

void setInput(z_stream* stream, ByteView input, std::size_t& consumed) {
    std::size_t slice = std::min(input.size() - consumed, kMaxSlice);
    stream->next_in = const_cast<Bytef*>(input.data() + consumed);
    stream->avail_in = static_cast<uInt>(slice);
    consumed += slice;
}

Bytes deflateWithZlib(ByteView input, int level, int strategy) {
    ZStream stream(true, level, strategy);
    Bytes output(deflateBound(stream.get(), static_cast<uLong>(input.size())) + 16);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        if (stream->avail_in == 0 && consumed < input.size()) setInput(stream.get(), input, consumed);
        if (produced == output.size()) output.resize(output.size() * 2);
        stream->next_out = output.data() + produced;
        stream->avail_out = static_cast<uInt>(std::min(output.size() - produced, kMaxSlice));
        std::size_t before = stream->avail_out;
        int flush = consumed == input.size() ? Z_FINISH : Z_NO_FLUSH;
        int status = deflate(stream.get(), flush);
        produced += before - stream->avail_out;
        if (status == Z_STREAM_END) break;
        if (status != Z_OK && status != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    }
    output.resize(produced);
    return output;
}

Bytes deflateWithLibdeflate(ByteView input, int level) {
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(level));
    if (!compressor) throw std::bad_alloc();
    Bytes output(libdeflate_deflate_compress_bound(compressor.get(), input.size()));
    std::size_t size =
        libdeflate_deflate_compress(compressor.get(), input.data(), input.size(), output.data(), output.size());
    if (size == 0) throw std::runtime_error("deflate failed");  // the bound always leaves room
    output.resize(size);
    return output;
}

Bytes deflateWith(ByteView input, Method method) {
    switch (method) {
        case Method::ZlibHuffmanOnly: return deflateWithZlib(input, Z_DEFAULT_COMPRESSION, Z_HUFFMAN_ONLY);
        case Method::ZlibFastest: return deflateWithZlib(input, Z_BEST_SPEED, Z_DEFAULT_STRATEGY);
        case Method::ZlibDefault: return deflateWithZlib(input, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
        case Method::LibdeflateGreedy: return deflateWithLibdeflate(input, kLibdeflateGreedyLevel);
        case Method::LibdeflateLazy: return deflateWithLibdeflate(input, kLibdeflateLazyLevel);
    }
    throw std::logic_error("unknown compression method");
}

// libdeflate says only that a stream is bad; zlib, run over it again, tells a stream that
// stops short (it wants more input) from a corrupt one. Only failed streams come here, and the
// output is counted, not kept, up to the same ceiling.
bool stopsShort(ByteView input, std::size_t maxOutput) {
    ZStream stream(false);
    std::array<Bytef, 32 * 1024> scratch;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    while (produced <= maxOutput) {
        if (stream->avail_in == 0 && consumed < input.size()) setInput(stream.get(), input, consumed);
        stream->next_out = scratch.data();
        stream->avail_out = static_cast<uInt>(scratch.size());
        int status = inflate(stream.get(), Z_NO_FLUSH);
        produced += scratch.size() - stream->avail_out;
        if (status == Z_BUF_ERROR && stream->avail_in == 0 && consumed == input.size()) return true;
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
    }
    return false;
}

}  // namespace

Bytes deflateRaw(ByteView input) {
    // A small column is compressed every way and the smallest kept. For a large one, its prefix
    // compressed every way tells which way suits it.
    ByteView sample = input.size() <= 2 * kSampleSize ? input : input.first(kSampleSize);
    std::span<const Method> methods = kMethods;
    if (input.size() < kSmallColumn) methods = kSmallColumnMethods;
    Bytes smallest;
    Method best = methods.front();
    for (Method method : methods) {
        Bytes compressed = deflateWith(sample, method);
        if (method == methods.front() || compressed.size() < smallest.size()) {
            smallest = std::move(compressed);
            best = method;
        }
    }
    return sample.size() == input.size() ? smallest : deflateWith(input, best);
}

Bytes inflateRaw(ByteView input, std::size_t maxOutput) {
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    // libdeflate inflates into a buffer of fixed size. Start from a guess and double it when the
    // stream fills it, so memory grows with what the stream has produced, never with what the
    // input claims; each try starts the stream again.
    std::size_t capacity = std::min(maxOutput, std::max<std::size_t>(input.size() * 4, 256));
    for (;;) {
        Bytes output(capacity);
        std::size_t produced = 0;
        // Stops at the stream's last block: bytes after it are ignored, as other implementations do.
        libdeflate_result result = libdeflate_deflate_decompress(decompressor.get(), input.data(), input.size(),
                                                                 output.data(), capacity, &produced);
        if (result == LIBDEFLATE_SUCCESS) {
            output.resize(produced);  // kept in place: a copy of the exact size would touch fresh pages again
            return output;
        }
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE) {
            throw CrdtError(stopsShort(input, maxOutput) ? "invalid compressed data: stream is truncated"
                                                         : "invalid compressed data");
        }
        if (capacity >= maxOutput) throw CrdtError("inflated data is too large");
        capacity = std::min(maxOutput, capacity * 2);
    }
}

}  // namespace crdt
