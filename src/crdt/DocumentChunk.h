#pragma once

#include "crdt/Bytes.h"
#include "crdt/OpSet.h"

#include <vector>

namespace crdt {

// The data of a document chunk holding every applied change of `ops` (columns of 256 bytes
// or more DEFLATE-compressed).
Bytes encodeDocumentData(const OpSet& ops);

// Rebuilds the changes a document chunk holds, in its row order (each after its deps), with
// their canonical encoding and hash. `storedHeads` receives the heads the chunk declares.
std::vector<OpSet::Pending> decodeDocumentData(ByteView data, std::vector<ChangeHash>& storedHeads);

}  // namespace crdt
