// Sharing requests of the sync engine and the matching of their responses.
//
// Not written yet: no request can be made, so no response is ever awaited and every frame goes
// on to the relay-message decoder.
#include "core/sync/SyncEngine.h"

namespace folivar {

bool SyncEngine::handleSharingResponse(std::string_view) { return false; }

void SyncEngine::failPendingShareRequests() {}

}  // namespace folivar
