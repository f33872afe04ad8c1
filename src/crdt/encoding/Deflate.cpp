#include "crdt/encoding/Deflate.h"

#include "crdt/CrdtError.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace crdt {
namespace {

constexpr int kRawWindowBits = -15;
constexpr int kLevel = 6;
constexpr int kMemLevel = 8;
constexpr std::size_t kSampleSize = 16 * 1024;
// zlib counts in uInt; feed very large buffers in slices.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();

// Owns a z_stream set up for one direction and ends it however we leave.
class ZStream {
public:
    explicit ZStream(bool deflating, int strategy = Z_DEFAULT_STRATEGY) : deflating_(deflating) {
        int status = deflating ? deflateInit2(&stream_, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, strategy)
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

Bytes deflateWith(ByteView input, int strategy) {
    ZStream stream(true, strategy);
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

}  // namespace

Bytes deflateRaw(ByteView input) {
    // Columns that barely compress (typed text, successor counters) are close to random: there
    // LZ77's short matches cost more bits than the literals they replace, and Huffman coding
    // alone is both smaller and several times faster. Structured columns gain from matches. A
    // prefix compressed both ways tells which kind a large column is; a small one is simply
    // compressed both ways.
    if (input.size() <= 2 * kSampleSize) {
        Bytes matched = deflateWith(input, Z_DEFAULT_STRATEGY);
        Bytes literal = deflateWith(input, Z_HUFFMAN_ONLY);
        return literal.size() < matched.size() ? literal : matched;
    }
    ByteView sample = input.first(kSampleSize);
    bool literal = deflateWith(sample, Z_HUFFMAN_ONLY).size() < deflateWith(sample, Z_DEFAULT_STRATEGY).size();
    return deflateWith(input, literal ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY);
}

Bytes inflateRaw(ByteView input, std::size_t maxOutput) {
    ZStream stream(false);
    Bytes output;
    // Grow with what has actually been produced, never with what the input claims.
    output.resize(std::min(maxOutput, std::max<std::size_t>(input.size() * 4, 256)));
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        if (stream->avail_in == 0 && consumed < input.size()) setInput(stream.get(), input, consumed);
        if (produced == output.size()) {
            if (output.size() >= maxOutput) throw CrdtError("inflated data is too large");
            output.resize(std::min(maxOutput, output.size() * 2));
        }
        stream->next_out = output.data() + produced;
        stream->avail_out = static_cast<uInt>(std::min(output.size() - produced, kMaxSlice));
        std::size_t before = stream->avail_out;
        int status = inflate(stream.get(), Z_NO_FLUSH);
        produced += before - stream->avail_out;
        if (status == Z_STREAM_END) break;
        if (status == Z_BUF_ERROR && stream->avail_in == 0 && consumed == input.size()) {
            throw CrdtError("invalid compressed data: stream is truncated");
        }
        if (status != Z_OK && status != Z_BUF_ERROR) throw CrdtError("invalid compressed data");
    }
    output.resize(produced);
    return output;
}

}  // namespace crdt

