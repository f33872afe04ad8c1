// The store sync exchange of the sync engine: the resync after connecting and the handlers of
// "sync_diff", "changes" and "sync_complete".
//
// Not written yet: it needs the store registry (StoreManager). Until then a connection opens no
// exchange and the three relay messages are read and dropped.
#include "core/sync/SyncEngine.h"

namespace folivar {

Task<void> SyncEngine::syncPendingChanges() {
    syncingStores_.clear();
    co_return;
}

Task<void> SyncEngine::handleSyncDiff(SyncRelayMessage::SyncDiffMessage) { co_return; }

Task<void> SyncEngine::handleChanges(SyncRelayMessage::ChangesMessage) { co_return; }

Task<void> SyncEngine::handleSyncComplete(SyncRelayMessage::SyncCompleteMessage) { co_return; }

}  // namespace folivar
