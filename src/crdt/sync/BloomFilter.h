#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"

#include <cstdint>
#include <span>

namespace crdt {

// The probabilistic summary of the changes a peer holds, sent in the `have` part of a sync
// message. Built with 10 bits per entry and 7 probes, and encoded exactly as the reference
// encodes it, so each side can test the other's filter. A filter read from a peer keeps the
// parameters it was written with. An empty filter contains nothing.
class BloomFilter {
public:
    // The most probes a filter read from a peer may ask for: every known writer uses 7, and the
    // probe count is the work done per tested hash, so a larger one is refused rather than run.
    static constexpr std::uint32_t maxProbes = 64;

    BloomFilter() = default;
    static BloomFilter fromHashes(std::span<const ChangeHash> hashes);
    // Throws CrdtError on malformed bytes; an empty byte string is the empty filter.
    static BloomFilter decode(ByteView bytes);

    Bytes encode() const;
    bool contains(const ChangeHash& hash) const;
    std::uint32_t entryCount() const { return entryCount_; }

private:
    template <typename Visit>
    void forEachProbe(const ChangeHash& hash, Visit visit) const;

    std::uint32_t entryCount_ = 0;
    std::uint32_t bitsPerEntry_ = 10;
    std::uint32_t probeCount_ = 7;
    Bytes bits_;
};

}  // namespace crdt
