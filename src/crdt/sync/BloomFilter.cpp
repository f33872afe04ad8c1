/*
 * Builds, tests and serialises a Bloom filter over change hashes. fromHashes() sets bits and
 * contains() tests them through the same forEachProbe(), so both visit identical positions for a
 * given hash, size and probe count. encode() writes those parameters ahead of the bits and
 * decode() restores them, which lets a filter built elsewhere be probed the way it was filled. A
 * change to the probe sequence or bit order would make existing filters give wrong answers.
 */
#include "crdt/sync/BloomFilter.h"

#include "crdt/sync/WireReader.h"

namespace crdt {
namespace {

constexpr std::uint32_t defaultBitsPerEntry = 10;
constexpr std::uint32_t defaultProbeCount = 7;

// Both factors fit in 32 bits, so the product cannot overflow 64 bits.
std::uint64_t bitBytes(std::uint32_t entries, std::uint32_t bitsPerEntry) {
    // Rounds up to whole bytes: 3 entries of 10 bits need 30 bits, and (30 + 7) / 8 = 4 bytes.
    return (std::uint64_t{entries} * bitsPerEntry + 7) / 8;
}

std::uint64_t littleEndian32(const ChangeHash& hash, std::size_t offset) {
    return std::uint64_t{hash.bytes[offset]} | std::uint64_t{hash.bytes[offset + 1]} << 8 |
           std::uint64_t{hash.bytes[offset + 2]} << 16 | std::uint64_t{hash.bytes[offset + 3]} << 24;
}

}  // namespace

// Derives the positions from the first 12 bytes of the hash and stops early once visit returns
// false. bits_ must not be empty, or the modulo would be zero. With 16 bits and x = 5, y = 3, z =
// 2 the positions start 5, 8, 13, 4.
template <typename Visit>
void BloomFilter::forEachProbe(const ChangeHash& hash, Visit visit) const {
    // 64-bit arithmetic: the sums below cannot wrap, whatever size a peer's filter has.
    const std::uint64_t modulo = std::uint64_t{8} * bits_.size();
    std::uint64_t x = littleEndian32(hash, 0) % modulo;
    std::uint64_t y = littleEndian32(hash, 4) % modulo;
    const std::uint64_t z = littleEndian32(hash, 8) % modulo;
    if (!visit(x)) return;
    for (std::uint32_t probe = 1; probe < probeCount_; ++probe) {
        x = (x + y) % modulo;
        // y moves after x has used it; swapping these two steps would change each position from
        // the second on.
        y = (y + z) % modulo;
        if (!visit(x)) return;
    }
}

BloomFilter BloomFilter::fromHashes(std::span<const ChangeHash> hashes) {
    BloomFilter filter;
    filter.entryCount_ = static_cast<std::uint32_t>(hashes.size());
    filter.bitsPerEntry_ = defaultBitsPerEntry;
    filter.probeCount_ = defaultProbeCount;
    filter.bits_.assign(bitBytes(filter.entryCount_, filter.bitsPerEntry_), 0);
    for (const ChangeHash& hash : hashes) {
        filter.forEachProbe(hash, [&](std::uint64_t bit) {
            // Bit 13 is mask 0x20 in byte 1. OR leaves bits already set by other hashes in place.
            filter.bits_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
            return true;
        });
    }
    return filter;
}

BloomFilter BloomFilter::decode(ByteView bytes) {
    BloomFilter filter;
    if (bytes.empty()) return filter;
    WireReader reader(bytes, "invalid bloom filter");
    filter.entryCount_ = reader.readULeb32();
    filter.bitsPerEntry_ = reader.readULeb32();
    filter.probeCount_ = reader.readULeb32();
    if (filter.probeCount_ > maxProbes) reader.fail("too many probes");
    std::uint64_t size = bitBytes(filter.entryCount_, filter.bitsPerEntry_);
    // Entries without bits cannot be probed (the reference fails on such a filter later).
    if (filter.entryCount_ > 0 && size == 0) reader.fail("no bits for its entries");
    // Compared in 64 bits, before the size is narrowed or any memory is allocated for it.
    if (size > reader.remaining()) reader.fail("bits past the end of input");
    ByteView bits = reader.readBytes(static_cast<std::size_t>(size));
    filter.bits_.assign(bits.begin(), bits.end());
    // Bytes after the bits are ignored, as the reference ignores them.
    return filter;
}

Bytes BloomFilter::encode() const {
    Bytes out;
    // No entries means no bytes at all, not even the parameters; decode() turns that back into a
    // default filter.
    if (entryCount_ == 0) return out;
    appendULeb(out, entryCount_);
    appendULeb(out, bitsPerEntry_);
    appendULeb(out, probeCount_);
    out.insert(out.end(), bits_.begin(), bits_.end());
    return out;
}

bool BloomFilter::contains(const ChangeHash& hash) const {
    // The empty check also keeps forEachProbe() from dividing by zero.
    if (entryCount_ == 0 || bits_.empty()) return false;
    bool found = true;
    forEachProbe(hash, [&](std::uint64_t bit) {
        // One clear bit proves the hash was not added and ends the probing; if all probed bits are
        // set, it may still be a false positive.
        found = (bits_[bit / 8] >> (bit % 8)) & 1;
        return found;
    });
    return found;
}

}  // namespace crdt
