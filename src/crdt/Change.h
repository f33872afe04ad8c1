#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"
#include "crdt/OpValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crdt {

// Operation actions as they are numbered in encoded changes.
enum class Action : std::uint8_t { MakeMap = 0, Set = 1, MakeList = 2, Delete = 3, MakeText = 4, Increment = 5, MakeTable = 6, Mark = 7 };

// The largest counter an op id may carry, in a change or a document alike.
inline constexpr std::uint64_t kMaxCounter = 0xffffffffu;

// An op id inside one change: `actor` indexes the change's actor table (0 = the author).
// counter 0 stands for the root object (as an object) or HEAD (as an element).
struct ChangeOpId {
    std::uint64_t counter = 0;
    std::uint32_t actor = 0;
    bool operator==(const ChangeOpId&) const = default;
};

struct ChangeOp {
    ChangeOpId obj;                   // counter 0 = root
    std::optional<std::string> key;   // map key; empty for list/text ops
    ChangeOpId elem;                  // list/text ops: element (counter 0 = HEAD)
    bool insert = false;
    Action action = Action::Set;
    OpValue value;
    std::vector<ChangeOpId> pred;     // sorted by op id
    bool expand = false;
    std::optional<std::string> markName;
};

// One change, decoded, with actor ids as bytes. Encoding is canonical, so a decoded change
// re-encodes to the bytes (hence the hash) it came from when those were canonical.
struct Change {
    std::vector<ChangeHash> deps;     // sorted
    Bytes actor;
    std::uint64_t seq = 0;
    std::uint64_t startOp = 0;
    std::int64_t time = 0;
    std::string message;              // empty = none
    std::vector<Bytes> otherActors;   // sorted, the actors ops refer to besides the author
    std::vector<ChangeOp> ops;
    Bytes extra;

    std::uint64_t maxOp() const { return startOp + ops.size() - 1; }
};

// The data of a change chunk (without the chunk header).
Bytes encodeChangeData(const Change& change);
// A complete change chunk (header with checksum, type 1) and its hash.
struct EncodedChange {
    Bytes chunk;
    ChangeHash hash;
};
EncodedChange encodeChange(const Change& change);
// Decodes the data of a change chunk; throws CrdtError on malformed input.
Change decodeChangeData(ByteView data);

}  // namespace crdt
