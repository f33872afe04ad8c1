#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/Limits.h"

#include <cstddef>

namespace crdt {

// Raw DEFLATE (no zlib or gzip wrapper), as used for large document columns and compressed
// change chunks. Compression takes whichever of a few ways (lazy or greedy matching, Huffman
// coding alone for nearly random data) a sample shows to be smallest; the bytes need not match
// other implementations', only decompress to the same data.
Bytes deflateRaw(ByteView input);

// Inflates a raw DEFLATE stream. Throws CrdtError for an invalid or truncated stream, or as
// soon as the output would exceed `maxOutput` (so a small bomb cannot exhaust memory). Bytes
// after the end of the stream are ignored, as other implementations do.
Bytes inflateRaw(ByteView input, std::size_t maxOutput = kMaxInflatedSize);

}  // namespace crdt
