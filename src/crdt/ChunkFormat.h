#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/Writer.h"

#include <cstdint>
#include <vector>

namespace crdt::format {

enum class ChunkType : std::uint8_t { Document = 0, Change = 1, CompressedChange = 2, Bundle = 3 };

// One chunk cut from a byte sequence. For a compressed change, `data` is the inflated data
// and `type` is Change; `hash` is always the hash of the uncompressed form.
struct Chunk {
    ChunkType type = ChunkType::Document;
    Bytes data;
    ChangeHash hash;
};

// Parses the chunk at the reader's position: magic, checksum (verified), type, length, data.
Chunk readChunk(Reader& reader);
// Every chunk of `bytes`; throws CrdtError on anything that is not a whole valid chunk.
std::vector<Chunk> readChunks(ByteView bytes);

// SHA-256 over the type byte, uLEB length and data.
ChangeHash chunkHash(ChunkType type, ByteView data);
// The complete chunk with magic and checksum; `hashOut` receives the chunk's hash.
Bytes writeChunk(ChunkType type, ByteView data, ChangeHash* hashOut = nullptr);
// The same, for data whose hash is already known.
Bytes writeChunk(ChunkType type, ByteView data, const ChangeHash& hash);
// The data part of a well-formed chunk (one this engine wrote or already checked).
ByteView chunkBody(ByteView chunk);
// A compressed change chunk (type 2) for the given change chunk data.
Bytes writeCompressedChange(ByteView changeData);

Bytes deflateRaw(ByteView data);
// Throws CrdtError on an invalid stream or output beyond `maxSize`.
Bytes inflateRaw(ByteView data, std::size_t maxSize);

// Column metadata and data: specs are (id << 4) | (deflate << 3) | type.
struct ColumnData {
    std::uint32_t spec = 0;
    Bytes data;
};
struct ColumnView {
    std::uint32_t spec = 0;
    ByteView data;
};
constexpr std::uint32_t kDeflateBit = 0x08;

void writeColumnMeta(Writer& writer, const std::vector<ColumnData>& columns);
void writeColumnData(Writer& writer, const std::vector<ColumnData>& columns);
struct ColumnMeta {
    std::uint32_t spec = 0;
    std::uint64_t length = 0;
};
// Reads count, specs and lengths; checks ascending order of specs.
std::vector<ColumnMeta> readColumnMeta(Reader& reader);
// Cuts each column's data from the reader, in metadata order.
std::vector<ColumnView> readColumnData(Reader& reader, const std::vector<ColumnMeta>& meta);
// Looks a column up by its spec without the deflate bit; empty view when absent.
ByteView findColumn(const std::vector<ColumnView>& columns, std::uint32_t spec);

}  // namespace crdt::format
