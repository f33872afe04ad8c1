#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"
#include "crdt/sync/BloomFilter.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace crdt {

// One summary of what the sender holds: the heads it last knew both sides to share, and a bloom
// filter over its changes since then.
struct SyncHave {
    std::vector<ChangeHash> lastSync;
    BloomFilter bloom;
};

// A sync message as it travels between peers, encoded exactly as the reference encodes it.
// Decoding takes untrusted bytes: anything malformed throws CrdtError, and no length or count is
// trusted before it has been checked against the bytes that remain.
struct SyncMessage {
    // 0x42 carries one change chunk per entry; 0x43 may carry a whole document or several
    // concatenated change chunks in one entry.
    static constexpr std::uint8_t typeV1 = 0x42;
    static constexpr std::uint8_t typeV2 = 0x43;

    // Bits of the trailing flags field (taken from its bytes that have 0x80 set).
    static constexpr std::uint8_t flagSyncReset = 0x01;
    static constexpr std::uint8_t flagReadOnly = 0x02;
    static constexpr std::uint8_t flagSupportsSyncReset = 0x04;

    std::uint8_t type = typeV1;
    std::vector<ChangeHash> heads;
    std::vector<ChangeHash> need;
    std::vector<SyncHave> have;
    std::vector<Bytes> changes;
    // The trailing capabilities/flags field as sent. Its mere presence says the sender understands
    // 0x43 messages; a peer that speaks only 0x42 leaves it out.
    std::optional<Bytes> flags;

    Bytes encode() const;
    static SyncMessage decode(ByteView bytes);

    // The union of the flag bits the message carries (0 when it has no flags field).
    std::uint8_t flagBits() const;
};

}  // namespace crdt
