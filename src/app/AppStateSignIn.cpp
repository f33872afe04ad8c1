#include "app/AppState.h"

#include "app/ErrorText.h"
#include "app/OnCore.h"
#include "core/storage/DataMigration.h"
#include "core/storage/UserDataDirectory.h"
#include "platform/Log.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <set>

// AppState's sign-in, merge decision, sign-out, sync start, remote-store discovery, store
// refresh and view deletion. Start-up and sessions live in AppState.cpp.

namespace folivar {

namespace {

constexpr const char* tag = "App";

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

StoreSyncStatus statusForDirtyCount(std::size_t dirtyCount) {
    if (dirtyCount < 1) return StoreSyncStatus::synced();
    return StoreSyncStatus::pending(static_cast<std::int64_t>(dirtyCount));
}

}  // namespace

Task<void> AppState::handleLoginSuccess(AuthUser user) {
    if (UserDataDirectory::userNamespaceExists(user.id, rootDirectory_) ||
        !UserDataDirectory::anonymousHasData(rootDirectory_)) {
        co_await completeLogin(std::move(user), false);
        co_return;
    }
    log(tag, "First login for user " + user.email + ", anonymous has data - showing merge prompt");
    pendingLoginUser_ = std::move(user);
    setShowMergePrompt(true);
}

Task<void> AppState::completeLogin(AuthUser user, bool mergeAnonymous) {
    pendingLoginUser_.reset();
    setShowMergePrompt(false);

    if (mergeAnonymous) {
        // The copy runs beside the anonymous session's stores, on the core thread.
        auto merge = [userId = user.id, root = rootDirectory_] { DataMigration::mergeAnonymousData(userId, root); };
        try {
            co_await onCore(coreExecutor_, merge);
            log(tag, "Merged anonymous data to user " + user.id);
        } catch (const std::exception& error) {
            log(tag, "Failed to merge anonymous data: " + errorDiagnostic(error));
        }
    }

    co_await initializeSession(user.id);
    setCurrentUser(user);
    co_await refreshViews();
    reselectAfterNamespaceChange(*this);
    co_await connectToSync();
    userDidLogin_.emit(user);
}

Task<void> AppState::logout() {
    auto auth = authManager_;
    co_await onCore(coreExecutor_, auth->logout());
    co_await initializeSession(std::nullopt);
    setCurrentUser(std::nullopt);
    co_await refreshViews();
    reselectAfterNamespaceChange(*this);
    userDidLogout_.emit();
}

Task<void> AppState::connectToSync() {
    auto bridge = bridgeHandler_;
    auto stores = storeManager_;
    if (!bridge || !stores) co_return;

    co_await onCore(coreExecutor_, bridge->configureSyncEngine(serverConfig_.relayURL));
    auto currentEngine = [bridge] { return bridge->getSyncEngine(); };
    std::shared_ptr<SyncEngine> engine = co_await onCore(coreExecutor_, currentEngine);
    if (!engine) co_return;

    auto auth = authManager_;
    std::optional<std::string> token = co_await onCore(coreExecutor_, auth->currentToken());
    if (token && currentUser_) {
        const AuthUser user = *currentUser_;
        auto setAuth = [engine, token, userId = user.id] { engine->setAuth(token, userId); };
        co_await onCore(coreExecutor_, setAuth);
        log(tag, "Set auth credentials for sync (user: " + user.email + ")");
    }

    try {
        co_await onCore(coreExecutor_, engine->connect());
    } catch (const std::exception& error) {
        log(tag, "Could not connect to sync relay: " + errorMessage(error));
        log(tag, "Running in offline mode");
        co_return;
    }
    log(tag, "Connected to sync relay");

    co_await discoverRemoteStores(engine);

    std::vector<StoreMetadata> all = co_await onCore(coreExecutor_, stores->listStores());
    for (const StoreMetadata& store : all) {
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
    std::vector<RemoteStore> remote;
    try {
        remote = co_await onCore(coreExecutor_, syncEngine->listRemoteStores());
    } catch (const std::exception& error) {
        log(tag, "Failed to discover remote stores: " + errorDiagnostic(error));
        co_return;
    }
    log(tag, "Discovered " + std::to_string(remote.size()) + " stores on relay");

    auto stores = storeManager_;
    if (!stores) co_return;
    std::vector<StoreMetadata> local = co_await onCore(coreExecutor_, stores->listStores());
    std::set<std::string> known;
    for (const StoreMetadata& store : local) known.insert(store.id);

    for (const RemoteStore& store : remote) {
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
    std::vector<StoreMetadata> list = co_await onCore(coreExecutor_, stores->listStoresForApp());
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
