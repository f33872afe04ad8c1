#include "app/AppState.h"

// Sign-in, sign-out, sync start and the store refresh. Declared with the rest of AppState so
// the screens compile against them; their bodies are not written yet and do nothing.

namespace folivar {

Task<void> AppState::handleLoginSuccess(AuthUser) { co_return; }

Task<void> AppState::completeLogin(AuthUser, bool) { co_return; }

Task<void> AppState::logout() { co_return; }

Task<void> AppState::connectToSync() { co_return; }

Task<void> AppState::discoverRemoteStores(std::shared_ptr<SyncEngine>) { co_return; }

Task<void> AppState::refreshStores() { co_return; }

Task<void> AppState::deleteView(std::string) { co_return; }

}  // namespace folivar
