// Pushes of local writes and deletions, and the handlers of the four live messages.
//
// Not written yet: it needs the store registry (StoreManager). Until then live messages are
// read and dropped.
#include "core/sync/SyncEngine.h"

namespace folivar {

Task<void> SyncEngine::handleLiveChanges(SyncRelayMessage::LiveChangesMessage) { co_return; }

Task<void> SyncEngine::handleLiveDocuments(SyncRelayMessage::LiveDocumentsMessage) { co_return; }

Task<void> SyncEngine::handleLiveIncremental(SyncRelayMessage::LiveIncrementalMessage) { co_return; }

Task<void> SyncEngine::handleLiveDeletions(SyncRelayMessage::LiveDeletionsMessage) { co_return; }

}  // namespace folivar
