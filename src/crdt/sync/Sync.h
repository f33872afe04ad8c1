#pragma once

#include "crdt/Bytes.h"
#include "crdt/Document.h"
#include "crdt/sync/SyncState.h"

#include <optional>

namespace crdt {

// The sync protocol of the reference, run by one document against one peer over a reliable,
// ordered channel, with one SyncState per peer.
//
// generateSyncMessage gives the next message for the peer, or nothing when, as far as `state`
// knows, both sides agree or our last message is still unanswered. A fresh state always gives a
// message. Our messages carry the flags field (so reference peers answer in the 0x43 form and
// may send whole documents); to a peer that has sent none we write the 0x42 form.
//
// receiveSyncMessage applies a peer's message. Malformed bytes throw CrdtError before the state
// or the document is touched; errors from applying the changes it carries propagate (CrdtError).
std::optional<Bytes> generateSyncMessage(const Document& doc, SyncState& state);
void receiveSyncMessage(Document& doc, SyncState& state, ByteView message);

}  // namespace crdt
