/*
 * Reads, builds, hashes and compresses the chunks that files and payloads consist of. Reading
 * checks the header and then compares the stored checksum with a freshly computed hash; a
 * compressed change is first inflated and rebuilt as a plain change chunk, so its hash is that of
 * the uncompressed form. Building lays out the whole chunk with an empty checksum, hashes it from
 * the type byte on and then fills the checksum in. A chunk either borrows the input or owns its
 * buffer, which the copy and move operations have to respect.
 */
#include "crdt/encoding/Chunk.h"

#include "crdt/CrdtError.h"
#include "crdt/encoding/Deflate.h"
#include "crdt/encoding/Writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace crdt {
namespace {

constexpr std::size_t kChecksumOffset = 4;
constexpr std::size_t kHashedOffset = 8;  // type, length and data follow magic and checksum

// SHA-256 over `first` followed by `rest`. The algorithm is fetched once and the context
// reused per thread: looking them up on every call would cost more than hashing a change.
ChangeHash sha256(ByteView first, std::span<const ByteView> rest) {
    // Shared by all threads and kept for the life of the process. If the fetch fails it stays
    // null, and each call then ends in the throw below.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                   &EVP_MD_CTX_free);
    ChangeHash hash;
    // Initialising the context again discards anything left from an earlier call, which is what
    // allows its reuse.
    bool ok = algorithm && context && EVP_DigestInit_ex(context.get(), algorithm, nullptr) == 1;
    ok = ok && EVP_DigestUpdate(context.get(), first.data(), first.size()) == 1;
    for (ByteView part : rest) ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(context.get(), hash.bytes.data(), nullptr) == 1;
    if (!ok) throw std::runtime_error("SHA-256 failed");
    return hash;
}

ChangeHash sha256(std::initializer_list<ByteView> parts) { return sha256({}, std::span(parts.begin(), parts.size())); }

ChunkType checkType(std::uint8_t byte) {
    // Relies on Bundle being the highest value and on there being no gaps below it; a type added
    // after it must take its place here.
    if (byte > static_cast<std::uint8_t>(ChunkType::Bundle)) {
        throw CrdtError("unknown chunk type: " + std::to_string(byte));
    }
    return static_cast<ChunkType>(byte);
}

bool checksumMatches(ByteView storedChecksum, const ChangeHash& hash) {
    // Compares only as many bytes as the stored checksum has, that is the first four of the hash.
    return std::equal(storedChecksum.begin(), storedChecksum.end(), hash.bytes.begin());
}

}  // namespace

Chunk Chunk::read(Reader& reader) {
    std::size_t start = reader.offset();
    // Taken before anything is read, so that the chunk's bytes can later include the header.
    ByteView whole = reader.rest();
    ByteView magic = reader.readBytes(kChunkMagic.size());
    if (!std::equal(magic.begin(), magic.end(), kChunkMagic.begin())) throw CrdtError("bad magic bytes");
    ByteView checksum = reader.readBytes(4);
    ChunkType type = checkType(reader.readByte());
    ByteView data = reader.readBytes(reader.readUleb());

    if (type == ChunkType::CompressedChange) {
        // The inflated buffer is a temporary, but build copies it into a chunk that owns its
        // bytes, so nothing points at it afterwards.
        Chunk chunk = build(ChunkType::Change, inflateRaw(data));
        if (!checksumMatches(checksum, chunk.hash_)) throw CrdtError("bad checksum");
        chunk.wasCompressed_ = true;
        return chunk;
    }

    Chunk chunk;
    chunk.type_ = type;
    // Cuts the view to what was consumed. With 20 data bytes the header takes 4 + 4 + 1 + 1 = 10,
    // so the view has 30 bytes and headerSize_ is 10.
    chunk.bytes_ = whole.first(reader.offset() - start);
    chunk.headerSize_ = chunk.bytes_.size() - data.size();
    chunk.hash_ = sha256({chunk.bytes_.subspan(kHashedOffset)});
    if (!checksumMatches(checksum, chunk.hash_)) throw CrdtError("bad checksum");
    return chunk;
}

Chunk Chunk::build(ChunkType type, ByteView data) {
    if (type == ChunkType::CompressedChange) throw std::logic_error("build the change chunk, then compress it");
    Chunk chunk;
    chunk.type_ = type;
    chunk.adopt(encodeChunk(type, data));
    // Computed by subtraction because the length field varies in size: 100 data bytes give a
    // header of 10, 200 give 11.
    chunk.headerSize_ = chunk.bytes_.size() - data.size();
    chunk.hash_ = sha256({chunk.bytes_.subspan(kHashedOffset)});
    return chunk;
}

// The buffer must be stored first, since bytes_ has to view owned_ and not the argument.
void Chunk::adopt(Bytes bytes) {
    owned_ = std::move(bytes);
    bytes_ = owned_;
}

Chunk::Chunk(const Chunk& other)
    : type_(other.type_),
      wasCompressed_(other.wasCompressed_),
      hash_(other.hash_),
      headerSize_(other.headerSize_),
      bytes_(other.bytes_),
      owned_(other.owned_) {
    // The copied buffer lies elsewhere, so the view must move to it or it would dangle once the
    // other chunk is gone. A chunk that borrows keeps its view of the input.
    if (!owned_.empty()) bytes_ = owned_;
}

Chunk& Chunk::operator=(const Chunk& other) {
    // Copies into a temporary first, so if the copy throws, this chunk is unchanged.
    if (this != &other) *this = Chunk(other);
    return *this;
}

Chunk::Chunk(Chunk&& other) noexcept
    : type_(other.type_),
      wasCompressed_(other.wasCompressed_),
      hash_(other.hash_),
      headerSize_(other.headerSize_),
      bytes_(other.bytes_),
      owned_(std::move(other.owned_)) {
    // Moving a vector keeps its buffer, so bytes_ still points at valid storage.
    other.bytes_ = {};
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
    type_ = other.type_;
    wasCompressed_ = other.wasCompressed_;
    hash_ = other.hash_;
    headerSize_ = other.headerSize_;
    bytes_ = other.bytes_;
    owned_ = std::move(other.owned_);
    other.bytes_ = {};
    return *this;
}

// One faulty chunk makes the whole call throw; empty input gives an empty list.
std::vector<Chunk> parseChunks(ByteView input) {
    Reader reader(input);
    std::vector<Chunk> chunks;
    while (!reader.atEnd()) chunks.push_back(Chunk::read(reader));
    return chunks;
}

ByteView chunkData(ByteView chunk) {
    Reader reader(chunk);
    // Skips magic, checksum and the type byte without checking them.
    reader.readBytes(kHashedOffset + 1);
    return reader.readBytes(reader.readUleb());
}

ChangeHash chunkHash(ChunkType type, ByteView data) { return chunkHash(type, std::span(&data, 1)); }

// Gives the same hash encodeChunk would for the joined data. The sizes are added up first because
// the length is hashed ahead of the data.
ChangeHash chunkHash(ChunkType type, std::span<const ByteView> dataParts) {
    std::size_t size = 0;
    for (ByteView part : dataParts) size += part.size();
    Writer header(16);
    header.writeByte(static_cast<std::uint8_t>(type));
    header.writeUleb(size);
    return sha256(header.view(), dataParts);
}

Bytes encodeChunk(ChunkType type, ByteView data, ChangeHash* hashOut) {
    // The 11 allows for the type byte and the longest uLEB of a 64-bit length, 10 bytes.
    Writer writer(kHashedOffset + 11 + data.size());
    writer.writeBytes(kChunkMagic);
    for (int i = 0; i < 4; ++i) writer.writeByte(0);  // checksum, filled in below
    writer.writeByte(static_cast<std::uint8_t>(type));
    writer.writeUleb(data.size());
    writer.writeBytes(data);
    Bytes bytes = writer.take();
    // Hashing starts behind the checksum field, so filling that field in afterwards doesn't alter
    // the hash.
    ChangeHash hash = sha256({ByteView(bytes).subspan(kHashedOffset)});
    std::memcpy(bytes.data() + kChecksumOffset, hash.bytes.data(), 4);
    if (hashOut) *hashOut = hash;
    return bytes;
}

Bytes compressChangeChunk(const Chunk& change) {
    if (change.type() != ChunkType::Change) throw std::logic_error("only change chunks can be compressed");
    Bytes compressed = deflateRaw(change.data());
    Writer writer(kHashedOffset + 11 + compressed.size());
    writer.writeBytes(kChunkMagic);
    // Chunk::read compares this checksum only after inflating, so it must come from the
    // uncompressed change and not from the bytes written here.
    writer.writeBytes(ByteView(change.hash().bytes).first(4));
    writer.writeByte(static_cast<std::uint8_t>(ChunkType::CompressedChange));
    writer.writeUleb(compressed.size());
    writer.writeBytes(compressed);
    return writer.take();
}

}  // namespace crdt
