#pragma once

#include "core/bridge/BridgeMessage.h"
#include "core/storage/StoreManager.h"
#include "core/subscriptions/SubscriptionManager.h"
#include "core/views/ViewConfiguration.h"
#include "core/sync/SyncEngine.h"
#include "platform/ActorChecker.h"
#include "platform/Executor.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace folivar {

// Executes the requests that the pages of one user namespace send through the page bridge.
// Owns the namespace's SubscriptionManager, the pages' push callbacks (each with the id of
// the view whose page registered it) and, for every subscription, the view whose page made it.
// An actor on the core executor: every operation is a coroutine, and requests interleave at
// their waiting points, so replies come back in the order in which they finish.
//
// What callers may rely on:
// - handle() returns the operation's result or throws the error whose message() the page
//   receives; a failed request changes nothing in the handler itself.
// - The stores a view may use are worked out afresh on every use from the registry and the
//   view's selection expression: no view record reaches every store, an expression that does
//   not parse reaches none, and a page with a view never reaches "_system".
// - A write replies only after its subscription updates have been handed to the push
//   callbacks of the pages that receive them and after every change listener has run, so a
//   page sees the push caused by its own write before the write's reply.
// - Each request may name the page document (one load of a page) that sent it. A
//   subscription belongs to its document: ids of different documents never meet, and
//   dropSubscriptions() removes all of one document's when it goes.
// - A subscription's updates go to the callbacks registered for its document, and to the
//   callbacks registered without a document for the view whose page made it (to every such
//   callback when it was made without a view record).
// - Must be owned by a std::shared_ptr (create()): the subscription callback reaches the
//   handler only through a weak reference.
class BridgeHandler : public std::enable_shared_from_this<BridgeHandler> {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "BridgeHandler";

    // Receives one push message; awaited before the next callback is called.
    using PushCallback = std::function<Task<void>(boost::json::object message)>;

    // A handler for the namespace of `storeManager`. Starts, on `executor`, the task that
    // connects subscription results to the page pushes, and returns without waiting for it.
    static std::shared_ptr<BridgeHandler> create(std::shared_ptr<StoreManager> storeManager,
                                                 asio::any_io_executor executor);

    BridgeHandler(const BridgeHandler&) = delete;
    BridgeHandler& operator=(const BridgeHandler&) = delete;

    // Keeps `callback` under a fresh upper-case UUID id: for the pages of view `viewId`, or,
    // with a `documentId`, for that one document's subscriptions only.
    std::string registerPushCallback(PushCallback callback, std::string viewId, std::string documentId = {});
    // Removes the callback; an unknown id is ignored.
    void unregisterPushCallback(const std::string& callbackId);
    // How many push callbacks are registered now (for diagnostics and tests).
    std::size_t pushCallbackCount() const { return pushCallbacks_.size(); }

    // Runs the operation named `type` (exact comparison) with `payload` for the page of
    // `viewConfig` (none: a request that reaches every store), sent by the page document
    // `documentId` (any text the caller picks per page load; empty for none).
    Task<boost::json::value> handle(std::string type, boost::json::value payload,
                                    std::optional<ViewConfiguration> viewConfig, std::string documentId = {});

    // Removes every subscription that requests of `documentId` made, for a document that has
    // gone: none is re-run or pushed afterwards. A subscribe of that document handled after
    // this registers again, so the caller passes no request of a document it has dropped.
    void dropSubscriptions(const std::string& documentId);

    // Drops every push callback, subscription owner and subscription. After it no push
    // reaches any page.
    Task<void> cleanup();

    const std::shared_ptr<StoreManager>& storeManager() const { return storeManager_; }
    const std::shared_ptr<SubscriptionManager>& subscriptionManager() const { return subscriptionManager_; }

    // Makes a new sync engine for `relayURL` the handler's engine (the previous one is
    // disconnected first), with the remote-change callback that re-runs the subscriptions and
    // tells the store manager's change listeners. The engine is neither given a token nor
    // connected here.
    Task<void> configureSyncEngine(boost::urls::url relayURL);
    // The current engine, or null when none is configured.
    std::shared_ptr<SyncEngine> getSyncEngine() const;

private:
    struct RegisteredCallback {
        PushCallback callback;
        std::string viewId;
        std::string documentId;
    };
    using View = std::optional<ViewConfiguration>;
    // The store ids a view may use; null stands for every id. Shared with the cache below.
    using AllowedSet = std::shared_ptr<const std::set<std::string>>;

    explicit BridgeHandler(std::shared_ptr<StoreManager> storeManager);

    // The answer to a request that succeeded with nothing to return.
    static boost::json::value ok();

    Task<void> pushToAllJS(boost::json::object message);
    Task<void> setupSubscriptionCallback();
    Task<void> pushSubscriptionUpdate(SubscriptionUpdate update);
    Task<void> pushToCallbacks(std::vector<PushCallback> callbacks, boost::json::object message);

    // handle() without the mapping of the storage's refusals to BridgeError.
    Task<boost::json::value> dispatch(std::string type, boost::json::value payload, View viewConfig,
                                      const std::string& documentId);
    Task<boost::json::value> handleStoresList(const View& view);
    Task<AllowedSet> allowedStoreIds(const View& view);
    Task<bool> isStoreAllowed(const std::string& storeId, const View& view);
    Task<void> checkStoreAllowed(const std::string& storeId, const View& view);
    Task<std::vector<std::string>> reduceToAllowed(std::vector<std::string> storeIds, const View& view);
    Task<std::shared_ptr<Store>> requireStore(const std::string& storeId);
    Task<boost::json::value> handleStoresCreate(const boost::json::value& payload);
    Task<boost::json::value> handleStoresDelete(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleGet(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleSet(boost::json::value payload, const View& view);
    Task<boost::json::value> handleDelete(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleScan(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleBatch(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleSubscribe(const boost::json::value& payload, const View& view,
                                             const std::string& documentId);
    Task<boost::json::value> handleUnsubscribe(const boost::json::value& payload, const std::string& documentId);
    Task<boost::json::value> handleHistory(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleHistoryGetAt(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleHistoryRevert(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleSyncConnect(const boost::json::value& payload);
    Task<boost::json::value> handleSyncDisconnect();
    Task<boost::json::value> handleSyncStore(const boost::json::value& payload, const View& view);
    Task<boost::json::value> handleSyncStatus();

    // What a batch did to one store's keys, each key once in the order it was first touched:
    // the keys it deleted at some point, and the keys whose last operation set them. A key
    // deleted and then set again is in both: its history was replaced.
    struct BatchPushes {
        std::vector<std::string> deletedKeys;
        std::vector<std::string> writtenKeys;
    };
    // One batch operation: nothing when it succeeded, else its result's message (thrown errors
    // give theirs).
    Task<std::optional<std::string>> runBatchOperation(const boost::json::object& operation, const View& view,
                                                        std::map<std::string, BatchPushes>& pushes);
    // Hands each key's state after the batch to the sync engine once: a store's deletions first,
    // so that a key deleted and set again reaches the relay as a new document in place of the
    // old one rather than merged into the old history, then the keys that exist.
    Task<void> pushBatchToSync(const std::map<std::string, BatchPushes>& pushes);
    // The steps after a successful local write, before its reply.
    Task<void> notifyAfterWrite(const std::string& storeId, const std::string& key);

    // Where written and deleted keys go to the relay, after the notifications: the configured
    // engine's pushChanges and pushDeletions, their failures ignored (BridgeHandlerSync.cpp).
    Task<void> pushChangesToSync(const std::string& storeId, const std::vector<std::string>& keys);
    Task<void> pushDeletionsToSync(const std::string& storeId, const std::vector<std::string>& keys);

    // ---- sync (BridgeHandlerSync.cpp) ----
    static SyncEngine::RemoteChangeCallback remoteChangeCallback(std::weak_ptr<BridgeHandler> weakHandler);
    static Task<void> onRemoteChange(std::weak_ptr<BridgeHandler> weakHandler, std::string storeId, std::string key);
    // Tells subscriptions and then the change listeners of a key that changed from outside the
    // page: a remote change, or a row an opening repaired after a crash.
    static Task<void> announceChange(std::weak_ptr<BridgeHandler> weakHandler, std::string storeId, std::string key);
    // Starts the exchange of a store a page created, when the engine is connected; failures
    // are ignored.
    Task<void> startSyncForNewStore(const std::string& storeId);
    // Disconnects and drops the engine (clean-up).
    Task<void> releaseSyncEngine();

    std::shared_ptr<StoreManager> storeManager_;
    std::shared_ptr<SubscriptionManager> subscriptionManager_;
    std::shared_ptr<SyncEngine> syncEngine_;
    std::map<std::string, RegisteredCallback> pushCallbacks_;
    // (document id, subscription id) -> the view whose page made it (none without a view record).
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> subscriptionOwners_;
    // Selection expression -> the ids it admits, worked out against the registry of
    // allowedSetsGeneration_. A registry change empties it, so a store created, retagged or
    // deleted counts at the next request exactly as if nothing were kept.
    std::map<std::string, AllowedSet, std::less<>> allowedSets_;
    std::uint64_t allowedSetsGeneration_ = 0;
    ActorChecker actorChecker_{"BridgeHandler"};
};

}  // namespace folivar
