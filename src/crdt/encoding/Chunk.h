#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"
#include "crdt/encoding/Reader.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace crdt {

enum class ChunkType : std::uint8_t {
    Document = 0,
    Change = 1,
    CompressedChange = 2,  // the data of a change chunk, raw-DEFLATE-compressed
    Bundle = 3,            // several changes in one container; recognised, not interpreted here
};

inline constexpr std::array<std::uint8_t, 4> kChunkMagic{0x85, 0x6f, 0x4a, 0x83};

// One chunk of a document file or payload: magic, 4-byte checksum, type byte, uLEB data
// length, data. Its hash is SHA-256 over type, length and data; the checksum is that hash's
// first four bytes, and for a change chunk the hash is the change hash.
//
// A chunk read from input has had its magic, type, length and checksum verified. A
// compressed change chunk is inflated on reading (within kMaxInflatedSize) and from then on
// looks exactly like the change chunk it holds: type() is Change, data() the inflated data,
// bytes() the equivalent uncompressed chunk, and its checksum is verified against that.
// Views point into the input (which must outlive the chunk) or into the chunk's own buffer.
class Chunk {
public:
    // Reads one chunk at the reader's position; throws CrdtError on any fault.
    static Chunk read(Reader& reader);
    // A chunk holding `data`, with its header and checksum computed; owns its bytes.
    static Chunk build(ChunkType type, ByteView data);

    Chunk(const Chunk& other);
    Chunk& operator=(const Chunk& other);
    Chunk(Chunk&& other) noexcept;
    Chunk& operator=(Chunk&& other) noexcept;
    ~Chunk() = default;

    ChunkType type() const { return type_; }
    bool wasCompressed() const { return wasCompressed_; }
    const ChangeHash& hash() const { return hash_; }
    ByteView data() const { return bytes_.subspan(headerSize_); }
    // The whole chunk, header included.
    ByteView bytes() const { return bytes_; }

private:
    Chunk() = default;
    void adopt(Bytes bytes);

    ChunkType type_ = ChunkType::Change;
    bool wasCompressed_ = false;
    ChangeHash hash_;
    std::size_t headerSize_ = 0;
    ByteView bytes_;
    Bytes owned_;  // holds bytes_ when the chunk was built or inflated
};

// Every chunk of `input`, in order (a file or payload is a plain concatenation of chunks).
std::vector<Chunk> parseChunks(ByteView input);

// The data part of a well-formed chunk (one this engine wrote or has already read).
ByteView chunkData(ByteView chunk);

// SHA-256 over type, uLEB length and data: the change hash for change chunks.
ChangeHash chunkHash(ChunkType type, ByteView data);
// The same for data given in parts, hashed as they lie: the data need not be put together.
ChangeHash chunkHash(ChunkType type, std::span<const ByteView> dataParts);

// The complete bytes of a chunk holding `data`; `hashOut`, when given, receives its hash.
Bytes encodeChunk(ChunkType type, ByteView data, ChangeHash* hashOut = nullptr);

// A compressed change chunk for `change` (which must be an uncompressed change chunk): its
// data raw-DEFLATE-compressed, with the checksum of the uncompressed change.
Bytes compressChangeChunk(const Chunk& change);

}  // namespace crdt
