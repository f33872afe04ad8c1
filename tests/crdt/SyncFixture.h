#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"

#include <string>
#include <vector>

namespace crdt::synctest {

// One sync message written by the reference, with the fields the reference decoded from it
// (fixtures/sync/sync.txt, made by fixtures/sync/make-fixtures.mjs).
struct ReferenceMessage {
    Bytes bytes;
    std::vector<ChangeHash> heads;
    std::vector<ChangeHash> need;
    struct Have {
        Bytes bloom;
        std::vector<ChangeHash> lastSync;
    };
    std::vector<Have> have;
    std::vector<Bytes> changes;
    // For first messages: the hashes the sender's bloom filter was built over.
    std::vector<ChangeHash> filtered;
};

std::vector<ReferenceMessage> loadReferenceMessages();
Bytes fromHex(const std::string& text);
std::string toHex(ByteView bytes);

}  // namespace crdt::synctest
