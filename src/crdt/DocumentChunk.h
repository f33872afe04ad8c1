#pragma once

#include "crdt/Bytes.h"
#include "crdt/HugePageAllocator.h"
#include "crdt/OpSet.h"

#include <optional>
#include <string_view>
#include <vector>

namespace crdt {

// The data of a document chunk holding every applied change of `ops` (columns of 256 bytes
// or more DEFLATE-compressed).
Bytes encodeDocumentData(const OpSet& ops);

// The rows of a document chunk as read, before they become changes or an op set. Ops are
// already op records, so a load takes them over in place: their ids number actors by the
// chunk's actor table and their keys and mark names number `keys`; views point into the
// chunk's bytes.
struct DecodedDocument {
    struct ChangeRow {
        std::uint32_t actor = 0;
        std::uint64_t seq = 0;
        std::uint64_t startOp = 0;
        std::uint64_t maxOp = 0;
        std::int64_t time = 0;
        std::optional<std::string_view> message;
        ByteView extra;
        std::size_t firstDep = 0;  // into deps
        std::uint32_t depCount = 0;
        std::size_t firstOp = 0;   // into changeOps
        std::uint32_t opCount = 0;
    };
    std::vector<Bytes> actors;
    std::vector<ChangeHash> heads;
    std::vector<std::string_view> keys;  // map keys and mark names, each once
    // Document order, with the deletes that exist only as successors (the only deletes: a
    // document stores none as rows) after the slot they delete from.
    OpSet::OpTable ops;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> markNames;  // (index into ops, key) of mark ops, by index
    template <class T>
    using Table = std::vector<T, HugePageAllocator<T>>;
    Table<ChangeRow> changes;
    Table<std::uint32_t> deps;       // change row numbers
    Table<std::uint32_t> changeOps;  // per change, its ops (indexes into ops) by counter
};

// Builds the op set of a freshly made `ops` straight from a document chunk's data, in
// document order, without replaying its changes. `storedHeads` receives the heads the chunk
// declares.
void loadDocumentData(ByteView data, OpSet& ops, std::vector<ChangeHash>& storedHeads);

// Rebuilds the changes a document chunk holds, in its row order (each after its deps), with
// their canonical encoding and hash. `storedHeads` receives the heads the chunk declares.
std::vector<OpSet::Pending> decodeDocumentData(ByteView data, std::vector<ChangeHash>& storedHeads);

}  // namespace crdt
