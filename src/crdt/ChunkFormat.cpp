/*
 * Wraps data into chunks and takes them apart again: magic bytes, the first four bytes of a
 * SHA-256 hash as checksum, a type byte, a uLEB length and the data. The hash covers the
 * uncompressed form, so writeCompressedChange hashes before it deflates and readChunk inflates
 * before it compares. The column functions work inside a chunk's data, where readColumnMeta must
 * run first because its lengths tell readColumnData how to cut the bytes that follow in the same
 * reader. Faults are thrown as CrdtError.
 */
#include "crdt/ChunkFormat.h"

#include "crdt/CrdtError.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <memory>

namespace crdt::format {
namespace {

constexpr std::uint8_t kMagic[4] = {0x85, 0x6f, 0x4a, 0x83};

}  // namespace

ChangeHash chunkHash(ChunkType type, ByteView data) {
    // One type byte and at most ten uLEB bytes of a 64-bit length fit in 12.
    Writer header(12);
    header.writeByte(static_cast<std::uint8_t>(type));
    header.writeUleb(data.size());
    // One digest context for the thread, reset for each hash: creating one per change is a
    // measurable part of loading a long history.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ChangeHash hash;
    // The chain stops at the first failing step, a missing context included. Initialising again
    // discards whatever an earlier hash left in the shared context.
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(context.get(), header.bytes().data(), header.size()) == 1 &&
              EVP_DigestUpdate(context.get(), data.data(), data.size()) == 1 &&
              EVP_DigestFinal_ex(context.get(), hash.bytes.data(), nullptr) == 1;
    if (!ok) throw CrdtError("SHA-256 failed");
    return hash;
}

Bytes writeChunk(ChunkType type, ByteView data, ChangeHash* hashOut) {
    ChangeHash hash = chunkHash(type, data);
    if (hashOut) *hashOut = hash;
    return writeChunk(type, data, hash);
}

ByteView chunkBody(ByteView chunk) {
    Reader reader(chunk);
    // Skips 4 bytes of magic, 4 of checksum and 1 of type. The view returned points into `chunk`,
    // which must outlive it.
    reader.readBytes(9);
    return reader.readBytes(reader.readUleb());
}

Bytes writeChunk(ChunkType type, ByteView data, const ChangeHash& hash) {
    // The fixed part takes 9 bytes and the length at most 10, so 20 spare bytes are enough.
    Writer out(data.size() + 20);
    out.writeBytes(kMagic);
    out.writeBytes(ByteView(hash.bytes.data(), 4));
    out.writeByte(static_cast<std::uint8_t>(type));
    out.writeUleb(data.size());
    out.writeBytes(data);
    return out.take();
}

Bytes writeCompressedChange(ByteView changeData) {
    ChangeHash hash = chunkHash(ChunkType::Change, changeData);
    Bytes compressed = deflateRaw(changeData);
    Writer out(compressed.size() + 20);
    out.writeBytes(kMagic);
    out.writeBytes(ByteView(hash.bytes.data(), 4));
    out.writeByte(static_cast<std::uint8_t>(ChunkType::CompressedChange));
    // The stored length counts compressed bytes, which a reader needs to find the chunk's end,
    // while the hash was taken with the uncompressed length.
    out.writeUleb(compressed.size());
    out.writeBytes(compressed);
    return out.take();
}

Chunk readChunk(Reader& reader) {
    ByteView magic = reader.readBytes(4);
    if (std::memcmp(magic.data(), kMagic, 4) != 0) throw CrdtError("bad magic bytes");
    ByteView checksum = reader.readBytes(4);
    std::uint8_t typeByte = reader.readByte();
    if (typeByte > 3) throw CrdtError("unknown chunk type");
    if (typeByte == 3) throw CrdtError("unsupported bundle chunk");
    std::uint64_t length = reader.readUleb();
    ByteView data = reader.readBytes(length);
    Chunk chunk;
    if (typeByte == static_cast<std::uint8_t>(ChunkType::CompressedChange)) {
        // From here on the chunk passes for a plain change, so the hash below uses the same type
        // and data as when it was written. Inflation stops at 1 GiB, which bounds the memory a
        // small chunk can claim.
        chunk.type = ChunkType::Change;
        chunk.data = inflateRaw(data, std::size_t{1} << 30);
    } else {
        chunk.type = static_cast<ChunkType>(typeByte);
        chunk.data.assign(data.begin(), data.end());
    }
    chunk.hash = chunkHash(chunk.type, chunk.data);
    if (std::memcmp(chunk.hash.bytes.data(), checksum.data(), 4) != 0) throw CrdtError("bad checksum");
    return chunk;
}

std::vector<Chunk> readChunks(ByteView bytes) {
    Reader reader(bytes);
    std::vector<Chunk> chunks;
    while (!reader.atEnd()) chunks.push_back(readChunk(reader));
    return chunks;
}

Bytes deflateRaw(ByteView data) {
    z_stream stream{};
    // Negative window bits select a raw stream without zlib header or trailer; 15 means a 32 KiB
    // window. inflateRaw must use the same form.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw CrdtError("cannot start DEFLATE");
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete, and any
    // result but Z_STREAM_END is a failure.
    Bytes out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw CrdtError("DEFLATE failed");
    out.resize(stream.total_out);
    return out;
}

Bytes inflateRaw(ByteView data, std::size_t maxSize) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw CrdtError("cannot start INFLATE");
    Bytes out;
    std::uint8_t buffer[16384];
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            inflateEnd(&stream);
            throw CrdtError("invalid DEFLATE stream");
        }
        std::size_t produced = sizeof buffer - stream.avail_out;
        // Tested before the append, so `out` never grows past maxSize. Each throw in this loop
        // first calls inflateEnd, because z_stream does not free its state by itself.
        if (out.size() + produced > maxSize) {
            inflateEnd(&stream);
            throw CrdtError("inflated data too large");
        }
        out.insert(out.end(), buffer, buffer + produced);
        // No input left, nothing produced and no end of stream: without this stop the stream could
        // not get any further.
        if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
            inflateEnd(&stream);
            throw CrdtError("truncated DEFLATE stream");
        }
    }
    bool leftover = stream.avail_in != 0;
    inflateEnd(&stream);
    if (leftover) throw CrdtError("data after DEFLATE stream");
    return out;
}

void writeColumnMeta(Writer& writer, const std::vector<ColumnData>& columns) {
    writer.writeUleb(columns.size());
    for (const auto& column : columns) {
        writer.writeUleb(column.spec);
        writer.writeUleb(column.data.size());
    }
}

void writeColumnData(Writer& writer, const std::vector<ColumnData>& columns) {
    for (const auto& column : columns) writer.writeBytes(column.data);
}

std::vector<ColumnMeta> readColumnMeta(Reader& reader) {
    std::uint64_t count = reader.readUleb();
    // A column takes at least two bytes here, one for its spec and one for its length, so 10
    // remaining bytes allow at most 5 columns. Checking first keeps a false count from reaching
    // reserve.
    if (count > reader.remaining() / 2) throw CrdtError("column count past the end");
    std::vector<ColumnMeta> meta;
    meta.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        ColumnMeta column;
        column.spec = reader.readUleb32();
        column.length = reader.readUleb();
        // The deflate bit is left out of the order, so 0x15 and 0x1d count as the same column and
        // are refused as a duplicate.
        if (!meta.empty() && (column.spec & ~kDeflateBit) <= (meta.back().spec & ~kDeflateBit)) {
            throw CrdtError("columns out of order");
        }
        if (column.length > reader.remaining()) throw CrdtError("column length past the end");
        meta.push_back(column);
    }
    return meta;
}

std::vector<ColumnView> readColumnData(Reader& reader, const std::vector<ColumnMeta>& meta) {
    std::vector<ColumnView> columns;
    columns.reserve(meta.size());
    // The columns lie back to back without separators, so they must be cut in metadata order. The
    // views share the reader's bytes.
    for (const auto& column : meta) columns.push_back({column.spec, reader.readBytes(column.length)});
    return columns;
}

ByteView findColumn(const std::vector<ColumnView>& columns, std::uint32_t spec) {
    for (const auto& column : columns) {
        // The data comes back as stored, still deflated if its bit is set. An absent column and an
        // empty one look the same to the caller.
        if ((column.spec & ~kDeflateBit) == spec) return column.data;
    }
    return {};
}

}  // namespace crdt::format
