// Feeds arbitrary bytes to receiveSyncMessage on a document with some history, then generates
// the reply. Malformed input must end in CrdtError: never a crash, hang or runaway allocation.
#include "crdt/CrdtError.h"
#include "crdt/Document.h"
#include "crdt/sync/Sync.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

crdt::Document documentWithHistory() {
    crdt::Document doc(crdt::ActorId{0x0a, 0x0a});
    for (int i = 0; i < 8; ++i) {
        crdt::Transaction tx = doc.transaction();
        tx.put(crdt::ObjId::root(), "k" + std::to_string(i % 3), crdt::Value{std::int64_t{i}});
        tx.commit(0);
    }
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const crdt::Document base = documentWithHistory();
    crdt::Document doc = base;
    crdt::SyncState state;
    try {
        crdt::generateSyncMessage(doc, state);
        crdt::receiveSyncMessage(doc, state, crdt::ByteView(data, size));
        crdt::generateSyncMessage(doc, state);
    } catch (const crdt::CrdtError&) {
        // The expected outcome for malformed input.
    }
    return 0;
}
