#include "crdt/sync/Sync.h"

#include "crdt/sync/SyncProtocol.h"

namespace crdt {

std::optional<Bytes> generateSyncMessage(const Document& doc, SyncState& state) {
    return syncprotocol::generate(doc, state);
}

void receiveSyncMessage(Document& doc, SyncState& state, ByteView message) {
    syncprotocol::receive(doc, state, message);
}

}  // namespace crdt
