#include "app/AppState.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "core/auth/AuthError.h"
#include "core/storage/DataMigration.h"
#include "core/storage/UserDataDirectory.h"
#include "platform/Log.h"
#include "platform/WorkerPool.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <set>

// AppState's sign-in, merge decision, sign-out, sync start, remote-store discovery, store
// refresh and view deletion. Start-up and sessions live in AppState.cpp.

namespace folivar {

namespace {

// How long connectToSync() lets the first exchanges run before it refreshes the lists.
constexpr std::chrono::milliseconds syncSettleDelay{500};

// After a namespace change the selection keeps a view that still exists, else falls back to
// the first view, or to none.
void reselectAfterNamespaceChange(AppState& state) {
    const auto& selected = state.selectedViewId();
    if (!selected) return;
    const auto& views = state.views();
    bool present = std::any_of(views.begin(), views.end(), [&](const ViewConfiguration& view) {
        return view.id == *selected;
    });
    if (present) return;
    if (views.empty()) {
        state.setSelectedViewId(std::nullopt);
    } else {
        state.setSelectedViewId(views.front().id);
    }
}

// Whether the stored token is the sign-in of `userId`; an unreadable one is nobody's.
bool tokenNamesUser(const std::string& token, const std::string& userId) {
    try {
        return AuthManager::decodeToken(token).id == userId;
    } catch (const std::exception&) {
        return false;
    }
}

StoreSyncStatus statusForDirtyCount(std::size_t dirtyCount) {
    if (dirtyCount < 1) return StoreSyncStatus::synced();
    return StoreSyncStatus::pending(static_cast<std::int64_t>(dirtyCount));
}

}  // namespace

// ---- the sign-in callback and its confirmation ----

Task<AuthUser> AppState::checkSignInToken(std::string token) {
    auto auth = authManager_;
    auto check = [auth, token = std::move(token)] { return auth->checkToken(token); };
    AuthUser user = co_await onCore(coreExecutor_, check);
    // A subject that passes the token's own checks may still be more than this data folder can
    // hold (a name too long, a path too deep for SQLite): its session would never open.
    if (!UserDataDirectory::canHoldUserId(user.id, rootDirectory_)) throw AuthError::invalidToken();
    co_return user;
}

Task<void> AppState::handleAuthCallback(std::string token, std::optional<std::string> state) {
    AuthUser user;
    try {
        user = co_await checkSignInToken(token);
    } catch (const std::exception& error) {
        log(tag, "Login failed: " + errorDiagnostic(error));
        co_return;
    }
    // Redeemed on arrival: the state's lifetime counts to the callback, not to the end of a
    // session switch it may wait for.
    const std::uint64_t generation = loginStates_.generation();
    bool startedHere = state && loginStates_.redeem(*state);

    SessionLock::Guard turn = co_await sessionLock_.acquire();
    // A sign-in or sign-out that ran meanwhile ended the session the state was issued in.
    if (loginStates_.generation() != generation) startedHere = false;
    const bool replacesSignedInUser = currentUser_ && currentUser_->id != user.id;
    if (!startedHere || replacesSignedInUser) {
        log(tag, "Sign-in as " + user.email + " waits for confirmation");
        setSignInToConfirm(std::move(user), std::move(token));
        co_return;
    }
    const bool switched = co_await signInWithToken(std::move(token));
    turn.release();
    if (!switched) co_return;
    AuthUser signedIn = *currentUser_;
    co_await finishLogin(std::move(signedIn));
}

Task<void> AppState::confirmSignIn(std::uint64_t question) {
    // An answer to a question that a newer callback replaced meanwhile signs in nobody, whichever
    // account that callback names.
    if (!signInToConfirm_ || signInToConfirmNumber_ != question) co_return;
    std::string token = std::move(tokenToConfirm_);
    setSignInToConfirm(std::nullopt, {});
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    const bool switched = co_await signInWithToken(std::move(token));
    turn.release();
    if (!switched) co_return;
    AuthUser user = *currentUser_;
    co_await finishLogin(std::move(user));
}

void AppState::cancelSignIn() {
    if (!signInToConfirm_) return;
    log(tag, "Sign-in as " + signInToConfirm_->email + " cancelled");
    setSignInToConfirm(std::nullopt, {});
}

Task<bool> AppState::signInWithToken(std::string token) {
    AuthUser user;
    try {
        user = co_await checkSignInToken(token);
    } catch (const std::exception& error) {
        log(tag, "Login failed: " + errorDiagnostic(error));
        co_return false;
    }
    log(tag, "Logged in as: " + user.email);
    co_return co_await decideLogin(std::move(user), std::move(token));
}

// ---- sign-in completion, merge decision and sign-out ----

Task<void> AppState::handleLoginSuccess(AuthUser user, std::optional<std::string> token) {
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    const bool switched = co_await decideLogin(user, std::move(token));
    turn.release();
    if (switched) co_await finishLogin(std::move(user));
}

Task<bool> AppState::decideLogin(AuthUser user, std::optional<std::string> token) {
    if (UserDataDirectory::userNamespaceExists(user.id, rootDirectory_) ||
        !UserDataDirectory::anonymousHasData(rootDirectory_)) {
        co_return co_await switchToUser(std::move(user), false, std::move(token));
    }
    log(tag, "First login for user " + user.email + ", anonymous has data - showing merge prompt");
    // A sign-in already waiting for the decision gives way to this one; the prompt follows. Its
    // token waits with it: the keychain keeps the token of the session still open.
    setPendingLogin(std::move(user), std::move(token));
    setShowMergePrompt(true);
    co_return false;
}

Task<void> AppState::completeLogin(AuthUser user, bool mergeAnonymous) {
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    const bool switched = co_await switchToUser(user, mergeAnonymous, std::nullopt);
    turn.release();
    if (switched) co_await finishLogin(std::move(user));
}

Task<void> AppState::answerMergePrompt(AuthUser user, bool mergeAnonymous) {
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    if (!pendingLoginUser_ || pendingLoginUser_->id != user.id) co_return;
    // The waiting sign-in's own user goes with its token, should a newer sign-in of the same
    // account have brought another e-mail or expiry.
    AuthUser waiting = *pendingLoginUser_;
    std::optional<std::string> token = std::move(pendingLoginToken_);
    const bool switched = co_await switchToUser(waiting, mergeAnonymous, std::move(token));
    turn.release();
    if (switched) co_await finishLogin(std::move(waiting));
}

Task<bool> AppState::switchToUser(AuthUser user, bool mergeAnonymous, std::optional<std::string> token) {
    setPendingLogin(std::nullopt, std::nullopt);
    setShowMergePrompt(false);

    if (token) {
        auto auth = authManager_;
        try {
            co_await onCore(coreExecutor_, auth->handleCallback(std::move(*token)));
        } catch (const std::exception& error) {
            log(tag, "Login failed: " + errorDiagnostic(error));
            co_return false;
        }
    }

    if (mergeAnonymous) {
        // The copy runs on the worker pool, so the core keeps answering the pages meanwhile.
        auto merge = [userId = user.id, root = rootDirectory_] { DataMigration::mergeAnonymousData(userId, root); };
        try {
            co_await runOnWorkerPool(std::move(merge));
            log(tag, "Merged anonymous data to user " + user.id);
        } catch (const std::exception& error) {
            log(tag, "Failed to merge anonymous data: " + errorDiagnostic(error));
        }
    }

    loginStates_.forgetAll();
    co_await initializeSession(user.id);
    setCurrentUser(user);
    co_await refreshViews();
    reselectAfterNamespaceChange(*this);
    co_await refreshStores();
    co_return true;
}

Task<void> AppState::finishLogin(AuthUser user) {
    co_await connectToSync();
    userDidLogin_.emit(user);
}

Task<void> AppState::logout() {
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    // A sign-in waiting for its merge decision goes with the session it would have replaced: an
    // answer given later finds nothing to complete.
    setPendingLogin(std::nullopt, std::nullopt);
    setShowMergePrompt(false);
    auto auth = authManager_;
    co_await onCore(coreExecutor_, auth->logout());
    loginStates_.forgetAll();
    co_await initializeSession(std::nullopt);
    setCurrentUser(std::nullopt);
    co_await refreshViews();
    reselectAfterNamespaceChange(*this);
    co_await refreshStores();
    turn.release();
    userDidLogout_.emit();
}

Task<void> AppState::connectToSync() {
    // The session and its user are read together, between switches.
    SessionLock::Guard turn = co_await sessionLock_.acquire();
    auto bridge = bridgeHandler_;
    auto stores = storeManager_;
    const std::optional<AuthUser> user = currentUser_;
    const bool sessionIsTheUsers = user && sessionUserId_ == user->id;
    turn.release();
    if (!bridge || !stores) co_return;
    // Each wait below may let a session switch run; the rest then belongs to the new session.
    auto replaced = [this, stores] { return storeManager_ != stores; };

    co_await onCore(coreExecutor_, bridge->configureSyncEngine(serverConfig_.relayURL));
    auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
    std::shared_ptr<SyncEngine> engine = co_await onCore(coreExecutor_, currentEngine);
    if (!engine || replaced()) co_return;

    auto auth = authManager_;
    std::optional<std::string> token = co_await onCore(coreExecutor_, auth->currentToken());
    if (replaced()) co_return;
    // Only the session's own user's token: a token written by anything else meanwhile is not
    // this session's to use.
    if (token && sessionIsTheUsers && tokenNamesUser(*token, user->id)) {
        auto setAuth = [engine, token, userId = user->id] { engine->setAuth(token, userId); };
        co_await onCore(coreExecutor_, setAuth);
        log(tag, "Set auth credentials for sync (user: " + user->email + ")");
    }

    try {
        co_await onCore(coreExecutor_, engine->connect());
    } catch (const std::exception& error) {
        log(tag, "Could not connect to sync relay: " + errorMessage(error));
        log(tag, "Running in offline mode");
        co_return;
    }
    if (replaced()) co_return;
    log(tag, "Connected to sync relay");

    co_await discoverRemoteStores(engine);

    std::vector<StoreMetadata> all = co_await onCore(coreExecutor_, stores->listStores());
    for (const StoreMetadata& store : all) {
        if (replaced()) co_return;
        try {
            co_await onCore(coreExecutor_, engine->syncStore(store.id));
            log(tag, "Syncing store: " + store.name);
        } catch (const std::exception& error) {
            log(tag, "Failed to sync store " + store.name + ": " + errorDiagnostic(error));
        }
    }

    asio::steady_timer pause(mainExecutor_, syncSettleDelay);
    boost::system::error_code cancelled;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));

    co_await refreshViews();
    co_await refreshStores();
}

Task<void> AppState::discoverRemoteStores(std::shared_ptr<SyncEngine> syncEngine) {
    if (!syncEngine) co_return;
    // The remote stores go into the session this engine belongs to, or nowhere.
    auto stores = storeManager_;
    std::vector<RemoteStore> remote;
    try {
        remote = co_await onCore(coreExecutor_, syncEngine->listRemoteStores());
    } catch (const std::exception& error) {
        log(tag, "Failed to discover remote stores: " + errorDiagnostic(error));
        co_return;
    }
    log(tag, "Discovered " + std::to_string(remote.size()) + " stores on relay");

    if (!stores || storeManager_ != stores) co_return;
    std::vector<StoreMetadata> local = co_await onCore(coreExecutor_, stores->listStores());
    std::set<std::string> known;
    for (const StoreMetadata& store : local) known.insert(store.id);

    for (const RemoteStore& store : remote) {
        if (storeManager_ != stores) co_return;
        // Every user's system store is listed as "_system:<user id>"; it maps to our own "_system".
        if (store.id.starts_with(StoreManager::systemStoreId) || known.contains(store.id)) continue;
        try {
            co_await onCore(coreExecutor_, stores->createRemoteStore(store.id, store.role));
            log(tag, "Created local store for remote: " + store.id);
        } catch (const std::exception& error) {
            log(tag, "Failed to create local store for " + store.id + ": " + errorDiagnostic(error));
        }
    }
}

Task<void> AppState::refreshStores() {
    auto stores = storeManager_;
    if (!stores) co_return;
    // A refresh that a session switch overtakes shows nothing of the old session: the switch
    // refreshes the list itself.
    std::vector<StoreMetadata> list = co_await onCore(coreExecutor_, stores->listStoresForApp());
    if (storeManager_ != stores) co_return;
    setStores(list);

    std::map<std::string, std::int64_t> counts;
    for (const StoreMetadata& metadata : list) {
        std::shared_ptr<Store> store = co_await onCore(coreExecutor_, stores->getStore(metadata.id));
        if (!store) continue;
        auto countItems = [store]() -> std::int64_t {
            try {
                return store->countItems();
            } catch (const std::exception&) {
                return 0;
            }
        };
        counts[metadata.id] = co_await onCore(coreExecutor_, countItems);
    }
    if (storeManager_ != stores) co_return;
    setStoreItemCounts(std::move(counts));

    std::shared_ptr<SyncEngine> engine;
    bool connected = false;
    if (auto bridge = bridgeHandler_) {
        auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
        engine = co_await onCore(coreExecutor_, currentEngine);
    }
    if (engine) {
        auto isConnected = [engine] { return engine->getIsConnected(); };
        connected = co_await onCore(coreExecutor_, isConnected);
    }
    std::map<std::string, StoreSyncStatus> statuses;
    for (const StoreMetadata& metadata : list) {
        if (!connected) {
            statuses.insert_or_assign(metadata.id, StoreSyncStatus::offline());
            continue;
        }
        std::size_t dirtyCount = co_await onCore(coreExecutor_, engine->getDirtyCount(metadata.id));
        statuses.insert_or_assign(metadata.id, statusForDirtyCount(dirtyCount));
    }
    if (storeManager_ != stores) co_return;
    setStoreSyncStatuses(std::move(statuses));

    log(tag, "Refreshed stores: " + std::to_string(list.size()) + " stores loaded");
}

Task<void> AppState::deleteView(std::string viewId) {
    log(tag, "Deleting view: " + viewId);
    auto views = viewManager_;
    auto stores = storeManager_;
    auto bridge = bridgeHandler_;
    if (!views || !stores || !bridge) co_return;

    try {
        co_await onCore(coreExecutor_, views->deleteView(viewId));
    } catch (const std::exception& error) {
        log(tag, "Failed to delete view: " + errorDiagnostic(error));
        co_return;
    }
    log(tag, "ViewManager.deleteView completed");

    // The view registry announces nothing itself; the system-store listener refreshes the views.
    const std::string key = std::string(ViewManager::keyPrefix) + viewId;
    co_await onCore(coreExecutor_, stores->notifyChange(StoreManager::systemStoreId, key));

    auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
    std::shared_ptr<SyncEngine> engine = co_await onCore(coreExecutor_, currentEngine);
    if (engine) {
        std::vector<std::string> keys{key};
        try {
            co_await onCore(coreExecutor_, engine->pushDeletions(StoreManager::systemStoreId, keys));
        } catch (const std::exception&) {
            // The deletion stands locally; the dirty tracker keeps it for the next exchange.
        }
    }

    if (selectedViewId_ == viewId) {
        auto other = std::find_if(views_.begin(), views_.end(),
                                  [&](const ViewConfiguration& view) { return view.id != viewId; });
        setSelectedViewId(other == views_.end() ? std::nullopt : std::optional<std::string>(other->id));
    }

    co_await refreshViews();
    log(tag, "Delete complete, views count: " + std::to_string(views_.size()));
}

}  // namespace folivar
