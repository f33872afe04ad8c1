/*
 * Serves page requests against the stores: handle() passes a request to dispatch(), which picks
 * the handler by name, and that handler reads its parameters, checks the view's access where a
 * view applies, and does the work. A set or delete goes through the store, the subscriptions, the
 * change listeners and the sync engine before the reply. Updates travel the other way, from the
 * subscription manager through a weakly held callback to the push callbacks chosen for that
 * subscription. Other requests can run at any wait, so the code copies callbacks, records owners
 * and compares registry generations around its waits.
 */
#include "core/bridge/BridgeHandler.h"

#include "core/apps/StoreSelectionDSL.h"
#include "core/bridge/BridgeParameters.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace folivar {

namespace {

boost::json::object row(const std::string& storeId, const std::string& key, const JSONValue& value) {
    return boost::json::object{{"storeId", storeId}, {"key", key}, {"value", value.asAny()}};
}

// Scan and subscription results become the page's rows, in their order.
template <class Results>
boost::json::array rows(const Results& results) {
    boost::json::array array;
    array.reserve(results.size());
    for (const auto& result : results) array.emplace_back(row(result.storeId, result.key, result.value));
    return array;
}

// An entry without a message carries null, so the member is present either way.
boost::json::object historyEntry(const Document::HistoryEntry& entry) {
    return boost::json::object{
        {"hash", entry.hash},
        {"timestamp", StoreMetadata::millisecondsSince1970(entry.timestamp)},
        {"message", entry.message ? boost::json::value(*entry.message) : boost::json::value(nullptr)},
    };
}

// Success gives {"ok": true, "error": null}. Unlike BatchResult::toJSON(), which omits an absent
// error, the member stays in the row.
boost::json::object batchResult(const std::optional<std::string>& error) {
    return boost::json::object{{"ok", !error}, {"error", error ? boost::json::value(*error) : nullptr}};
}

// Keeps the order of first touch: adding "a" to ["a", "b"] changes nothing, adding "c" gives ["a",
// "b", "c"].
void appendOnce(std::vector<std::string>& keys, const std::string& key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// A store's "_meta" document holds its name and tags and travels to the user's other devices,
// which take them from it: it is written only by the store registry, never by a page.
void refusePageWriteOfMeta(const std::string& key) {
    if (key == Store::metaKey) {
        throw BridgeError::invalidParameter(
            "key", "_meta holds the store's name and tags and cannot be changed by a page");
    }
}

}  // namespace

// ---- Creation and pushes ----

BridgeHandler::BridgeHandler(std::shared_ptr<StoreManager> storeManager)
    : storeManager_(std::move(storeManager)),
      subscriptionManager_(std::make_shared<SubscriptionManager>(storeManager_)) {}

boost::json::value BridgeHandler::ok() { return boost::json::object{{"ok", true}}; }

std::shared_ptr<BridgeHandler> BridgeHandler::create(std::shared_ptr<StoreManager> storeManager,
                                                     asio::any_io_executor executor) {
    // The constructor is private, which rules out std::make_shared. The shared_ptr has to exist
    // before the next step, because weak_from_this() in setupSubscriptionCallback() gives an empty
    // pointer for an object that none owns.
    std::shared_ptr<BridgeHandler> handler(new BridgeHandler(std::move(storeManager)));
    asio::co_spawn(executor, handler->setupSubscriptionCallback(), asio::detached);
    // The handler holds the store manager, so a strong pointer kept in the manager's listener
    // would close a cycle and neither would be freed.
    std::weak_ptr<BridgeHandler> weakHandler = handler;
    handler->storeManager_->setRepairListener([weakHandler](std::string storeId, std::string key) -> Task<void> {
        return announceChange(weakHandler, std::move(storeId), std::move(key));
    });
    return handler;
}

// A fresh id is made per call, so registering the same callback twice gives two entries, and it
// then gets a matching push twice. The returned id is what unregisterPushCallback() needs to
// remove the entry.
std::string BridgeHandler::registerPushCallback(PushCallback callback, std::string viewId, std::string documentId) {
    actorChecker_.check();
    auto callbackId = Uuid::random().string();
    pushCallbacks_[callbackId] = RegisteredCallback{std::move(callback), std::move(viewId), std::move(documentId)};
    return callbackId;
}

void BridgeHandler::unregisterPushCallback(const std::string& callbackId) {
    actorChecker_.check();
    pushCallbacks_.erase(callbackId);
}

// Sends to all registered callbacks, whatever their view or document. They are copied out of the
// map first, since a registration or removal during a wait could invalidate an iterator still
// walking it.
Task<void> BridgeHandler::pushToAllJS(boost::json::object message) {
    std::vector<PushCallback> callbacks;
    for (const auto& [id, registered] : pushCallbacks_) callbacks.push_back(registered.callback);
    co_await pushToCallbacks(std::move(callbacks), std::move(message));
}

Task<void> BridgeHandler::pushToCallbacks(std::vector<PushCallback> callbacks, boost::json::object message) {
    // The callbacks were taken before the first wait: one registered meanwhile misses this
    // message, one removed meanwhile may still get it.
    for (const auto& callback : callbacks) {
        // One at a time, each call with its own copy of the message. A slow callback holds up
        // those after it, and an exception ends the loop and goes to whoever awaits the push.
        co_await callback(message);
    }
}

Task<void> BridgeHandler::setupSubscriptionCallback() {
    std::weak_ptr<BridgeHandler> weakSelf = weak_from_this();
    subscriptionManager_->setOnUpdate([weakSelf](SubscriptionUpdate update) -> Task<void> {
        // The lock keeps the handler alive until the push is finished. When the handler is already
        // gone, the update is dropped.
        if (auto self = weakSelf.lock()) {
            co_await self->pushSubscriptionUpdate(std::move(update));
        }
    });
    co_return;
}

Task<void> BridgeHandler::pushSubscriptionUpdate(SubscriptionUpdate update) {
    boost::json::object message{
        {"type", "subscription-update"},
        {"subscriptionId", update.subscriptionId},
        {"results", rows(*update.results)},
    };
    // Keep waits out of the stretch from here to the end of the loop: another request could erase
    // this entry or change the callback map meanwhile and leave an iterator dangling.
    const auto owner = subscriptionOwners_.find({update.documentId, update.subscriptionId});
    const bool everyView = owner == subscriptionOwners_.end() || !owner->second;
    std::vector<PushCallback> callbacks;
    for (const auto& [id, registered] : pushCallbacks_) {
        // A callback with a document goes by document, one without goes by view. For a
        // subscription made by view v1 in document d1, the callbacks (v1, no document) and (v1,
        // d1) receive the update, while (v2, no document) and (v1, d2) do not. everyView is tested
        // first, so the owner's view is read only when there is one.
        const bool receives = registered.documentId.empty() ? everyView || registered.viewId == *owner->second
                                                            : registered.documentId == update.documentId;
        if (receives) callbacks.push_back(registered.callback);
    }
    co_await pushToCallbacks(std::move(callbacks), std::move(message));
}

// ---- Dispatch ----

Task<boost::json::value> BridgeHandler::handle(std::string type, boost::json::value payload,
                                               std::optional<ViewConfiguration> viewConfig, std::string documentId) {
    actorChecker_.check();
    try {
        // dispatch() takes the document id by reference. It lives in this coroutine's frame, which
        // lasts until the awaited call is done. Waiting inside the try is also what lets the catch
        // see a refusal thrown after a suspension; errors of other types pass through unchanged.
        co_return co_await dispatch(std::move(type), std::move(payload), std::move(viewConfig), documentId);
    } catch (const StoreKeyError& refusal) {
        throw BridgeError::from(refusal);
    }
}

Task<boost::json::value> BridgeHandler::dispatch(std::string type, boost::json::value payload, View viewConfig,
                                                 const std::string& documentId) {
    // Compared in this order, exactly; the first equal name runs.
    if (type == "stores.list") co_return co_await handleStoresList(viewConfig);
    if (type == "stores.create") co_return co_await handleStoresCreate(payload);
    if (type == "stores.delete") co_return co_await handleStoresDelete(payload, viewConfig);
    if (type == "get") co_return co_await handleGet(payload, viewConfig);
    // The payload is handed over here because handleSet() frees it early. The other handlers read
    // it by reference from this frame.
    if (type == "set") co_return co_await handleSet(std::move(payload), viewConfig);
    if (type == "delete") co_return co_await handleDelete(payload, viewConfig);
    if (type == "scan") co_return co_await handleScan(payload, viewConfig);
    if (type == "batch") co_return co_await handleBatch(payload, viewConfig);
    if (type == "subscribe") co_return co_await handleSubscribe(payload, viewConfig, documentId);
    if (type == "unsubscribe") co_return co_await handleUnsubscribe(payload, documentId);
    if (type == "history") co_return co_await handleHistory(payload, viewConfig);
    if (type == "history.getAt") co_return co_await handleHistoryGetAt(payload, viewConfig);
    if (type == "history.revert") co_return co_await handleHistoryRevert(payload, viewConfig);
    if (type == "sync.connect") co_return co_await handleSyncConnect(payload);
    if (type == "sync.disconnect") co_return co_await handleSyncDisconnect();
    if (type == "sync.syncStore") co_return co_await handleSyncStore(payload, viewConfig);
    if (type == "sync.status") co_return co_await handleSyncStatus();
    throw BridgeError::unknownMessageType(type);
}

// ---- Access ----

Task<BridgeHandler::AllowedSet> BridgeHandler::allowedStoreIds(const View& view) {
    // Null means no restriction, which differs from an empty set, which admits no store. Callers
    // must test for null before they look up an id.
    if (!view) co_return nullptr;
    // Taken before the list is read: a registry change from here on makes the entry stale.
    const auto generation = storeManager_->registryGeneration();
    if (generation != allowedSetsGeneration_) {
        allowedSets_.clear();
        allowedSetsGeneration_ = generation;
    }
    // The key is the expression's text, so views with equal expressions share one set. Callers
    // hold it through a shared pointer and keep it even if the cache is emptied while they wait.
    if (auto cached = allowedSets_.find(view->stores); cached != allowedSets_.end()) co_return cached->second;

    const auto stores = co_await storeManager_->listStoresForApp();
    auto allowed = std::make_shared<std::set<std::string>>();
    try {
        const auto selector = StoreSelectionDSL::parse(view->stores);
        for (auto& id : StoreSelectionDSL::evaluate(selector, stores)) allowed->insert(std::move(id));
    } catch (const StoreSelectionError&) {
        // An expression that does not parse admits no store.
    }
    // Another request may have moved the cache to a newer generation during the wait. If this one
    // began at generation 7 and the cache now stands at 8, its set goes to its caller but is not
    // stored among the newer ones. The empty set of an unparsable expression is stored like any
    // other.
    if (generation == allowedSetsGeneration_) allowedSets_[view->stores] = allowed;
    co_return allowed;
}

Task<bool> BridgeHandler::isStoreAllowed(const std::string& storeId, const View& view) {
    const auto allowed = co_await allowedStoreIds(view);
    co_return !allowed || allowed->contains(storeId);
}

// Handlers call this before requireStore(), so under a view an id that does not exist is refused
// in the same way as a store outside the selection.
Task<void> BridgeHandler::checkStoreAllowed(const std::string& storeId, const View& view) {
    const bool allowed = co_await isStoreAllowed(storeId, view);
    if (!allowed) throw BridgeError::storeAccessDenied(storeId);
}

// Drops ids without an error and keeps the order and repeats of the rest: with {a, b} allowed, the
// request [c, b, a, b] becomes [b, a, b].
Task<std::vector<std::string>> BridgeHandler::reduceToAllowed(std::vector<std::string> storeIds, const View& view) {
    const auto allowed = co_await allowedStoreIds(view);
    if (allowed) std::erase_if(storeIds, [&](const std::string& id) { return !allowed->contains(id); });
    co_return storeIds;
}

// Returns a store or throws, so callers use the result without a null test.
Task<std::shared_ptr<Store>> BridgeHandler::requireStore(const std::string& storeId) {
    auto store = co_await storeManager_->getStore(storeId);
    // "Store not found" only for a store that is not there; the log has why one did not open.
    if (!store && storeManager_->openFailure(storeId)) {
        throw BridgeError::operationFailed("Store could not be opened: " + storeId);
    }
    if (!store) throw BridgeError::storeNotFound(storeId);
    co_return store;
}

// ---- Stores ----

Task<boost::json::value> BridgeHandler::handleStoresList(const View& view) {
    auto stores = co_await storeManager_->listStoresForApp();
    // The expression is evaluated against the same list that is then filtered, so ids and rows
    // come from one reading of the registry. An expression that does not parse gives the page an
    // empty list rather than an error, and the reason goes to the log.
    if (view) {
        try {
            const auto selector = StoreSelectionDSL::parse(view->stores);
            const auto selected = StoreSelectionDSL::evaluate(selector, stores);
            const std::set<std::string> ids(selected.begin(), selected.end());
            std::erase_if(stores, [&](const StoreMetadata& store) { return !ids.contains(store.id); });
        } catch (const StoreSelectionError& error) {
            log(kTag, "Failed to parse store DSL '" + view->stores + "': " + error.diagnostic());
            stores.clear();
        }
    }
    boost::json::array list;
    list.reserve(stores.size());
    for (const auto& store : stores) list.emplace_back(store.toDictionary());
    co_return list;
}

Task<boost::json::value> BridgeHandler::handleStoresCreate(const boost::json::value& payload) {
    const BridgeParameters parameters(payload);
    auto name = parameters.text("name");
    const auto tagList = parameters.optionalTextList("tags").value_or(std::vector<std::string>{});
    // The set removes repeats: ["a", "b", "a"] becomes {a, b}. A request without tags gives an
    // empty set.
    std::set<std::string> tags(tagList.begin(), tagList.end());
    const auto record = co_await storeManager_->createStore(std::move(name), std::move(tags), false);
    co_await startSyncForNewStore(record.id);
    co_return record.toDictionary();
}

Task<boost::json::value> BridgeHandler::handleStoresDelete(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto storeId = parameters.text("storeId");
    co_await checkStoreAllowed(storeId, view);
    co_await storeManager_->deleteStore(storeId);
    co_return ok();
}

// ---- Data ----

Task<boost::json::value> BridgeHandler::handleGet(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto storeId = parameters.text("storeId");
    auto key = parameters.text("key");
    co_await checkStoreAllowed(storeId, view);
    auto store = co_await requireStore(storeId);
    const auto value = co_await store->get(std::move(key));
    // When the store yields no value the page gets null, not an error.
    co_return value ? value->asAny() : boost::json::value(nullptr);
}

Task<boost::json::value> BridgeHandler::handleSet(boost::json::value payload, const View& view) {
    std::string storeId;
    std::string key;
    JSONValue value;
    {
        // All parameters are read before the first wait, so a bad request fails before any store
        // is touched. The block ends the parameters object's life before the payload it was built
        // from is cleared.
        const BridgeParameters parameters(payload);
        storeId = parameters.text("storeId");
        key = parameters.text("key");
        value = parameters.value("value");
    }
    // The request's copy of the value goes before the store makes its own ones.
    payload = nullptr;
    co_await checkStoreAllowed(storeId, view);
    auto store = co_await requireStore(storeId);
    // Comes after the access and existence checks, so their errors take precedence, and before the
    // write, so a refused key leaves the store as it was.
    refusePageWriteOfMeta(key);
    co_await store->set(key, std::move(value));
    // Must follow the write, because the subscriptions re-run here are meant to show the new
    // value. The sync engine gets the key afterwards.
    co_await notifyAfterWrite(storeId, key);
    const std::vector<std::string> keys{key};
    co_await pushChangesToSync(storeId, keys);
    co_return ok();
}

Task<boost::json::value> BridgeHandler::handleDelete(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto storeId = parameters.text("storeId");
    auto key = parameters.text("key");
    co_await checkStoreAllowed(storeId, view);
    auto store = co_await requireStore(storeId);
    refusePageWriteOfMeta(key);
    co_await store->delete_(key);
    co_await notifyAfterWrite(storeId, key);
    const std::vector<std::string> keys{key};
    co_await pushDeletionsToSync(storeId, keys);
    co_return ok();
}

Task<boost::json::value> BridgeHandler::handleScan(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto requested = parameters.textList("storeIds");
    // Stores outside the view are left out silently. If none remain, the scan goes on with an
    // empty list instead of failing here.
    auto storeIds = co_await reduceToAllowed(std::move(requested), view);
    auto query = parameters.query();
    const auto results = co_await storeManager_->scanAll(std::move(storeIds), std::move(query));
    co_return rows(results);
}

Task<boost::json::value> BridgeHandler::handleBatch(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    // A reference, so the payload must stay alive for the whole loop; it does, in the frame of the
    // waiting dispatch().
    const auto& operations = parameters.objectList("operations");
    std::map<std::string, BatchPushes> pushes;
    boost::json::array results;
    results.reserve(operations.size());
    for (const auto& operation : operations) {
        // Operations run one after another and give one result each, in request order. A failed
        // one does not stop those after it, and earlier writes are not undone. Storage refusals
        // are caught here too, so they do not reach the mapping in handle().
        std::optional<std::string> error;
        try {
            error = co_await runBatchOperation(operation.get_object(), view, pushes);
        } catch (const std::exception& failure) {
            // Our errors' what() is their message, the text the page is meant to see.
            error = failure.what();
        }
        results.emplace_back(batchResult(error));
    }
    co_await pushBatchToSync(pushes);
    co_return results;
}

Task<std::optional<std::string>> BridgeHandler::runBatchOperation(const boost::json::object& operation,
                                                                  const View& view,
                                                                  std::map<std::string, BatchPushes>& pushes) {
    // An operation whose member names are not text cannot be read; it fails alone.
    if (!BridgeParameters::isDictionary(operation)) co_return "Invalid operation format";
    const BridgeParameters parameters(operation);
    const auto op = parameters.optionalText("op");
    const auto storeId = parameters.optionalText("storeId");
    const auto key = parameters.optionalText("key");
    if (!op || !storeId || !key) co_return "Invalid operation format";
    co_await checkStoreAllowed(*storeId, view);
    auto store = co_await requireStore(*storeId);
    if (*op == "set") {
        refusePageWriteOfMeta(*key);
        auto value = parameters.value("value");
        co_await store->set(*key, std::move(value));
        co_await notifyAfterWrite(*storeId, *key);
        // Recorded only once the write and its notifications are done, so a failed operation adds
        // nothing. deletedKeys is left alone: an earlier delete of this key in the batch must
        // still be pushed.
        appendOnce(pushes[*storeId].writtenKeys, *key);
    } else if (*op == "delete") {
        refusePageWriteOfMeta(*key);
        co_await store->delete_(*key);
        co_await notifyAfterWrite(*storeId, *key);
        BatchPushes& storePushes = pushes[*storeId];
        appendOnce(storePushes.deletedKeys, *key);
        // The key's last operation is now a delete, so it must not go out as written. Traced for
        // one key k: set, delete gives deleted [k] and written []; a further set gives deleted [k]
        // and written [k].
        std::erase(storePushes.writtenKeys, *key);
    } else {
        // Found only after the access check and the opening of the store, so an unknown operation
        // on a refused store reports the refusal.
        co_return "Unknown operation: " + *op;
    }
    co_return std::nullopt;
}

Task<void> BridgeHandler::pushBatchToSync(const std::map<std::string, BatchPushes>& pushes) {
    // The map is sorted, so stores are pushed in the order of their ids, not in the order in which
    // the batch touched them.
    for (const auto& [storeId, storePushes] : pushes) {
        if (!storePushes.deletedKeys.empty()) co_await pushDeletionsToSync(storeId, storePushes.deletedKeys);
        if (!storePushes.writtenKeys.empty()) co_await pushChangesToSync(storeId, storePushes.writtenKeys);
    }
}

Task<void> BridgeHandler::notifyAfterWrite(const std::string& storeId, const std::string& key) {
    co_await subscriptionManager_->notifyWrite(storeId, key);
    co_await storeManager_->notifyChange(storeId, key);
}

// ---- Subscriptions ----

Task<boost::json::value> BridgeHandler::handleSubscribe(const boost::json::value& payload, const View& view,
                                                        const std::string& documentId) {
    const BridgeParameters parameters(payload);
    auto subscriptionId = parameters.text("subscriptionId");
    auto requested = parameters.textList("storeIds");
    auto query = parameters.query();
    auto storeIds = co_await reduceToAllowed(std::move(requested), view);
    // Recorded before the wait on subscribe(). An update pushed meanwhile without an owner entry
    // would count as meant for every view and reach callbacks of other views. The key also needs
    // the subscription id before the next statement moves it away. Subscribing again under the
    // same document and id replaces the owner.
    subscriptionOwners_[{documentId, subscriptionId}] = view ? std::optional<std::string>(view->id) : std::nullopt;
    const auto results = co_await subscriptionManager_->subscribe(std::move(subscriptionId), std::move(storeIds),
                                                                  std::move(query), documentId);
    co_return rows(results);
}

Task<boost::json::value> BridgeHandler::handleUnsubscribe(const boost::json::value& payload,
                                                          const std::string& documentId) {
    const BridgeParameters parameters(payload);
    const auto subscriptionId = parameters.text("subscriptionId");
    // The id is looked up within the sender's document, so a page cannot end another document's
    // subscription of the same name. No wait lies between the two removals, so no other request
    // sees one done without the other.
    subscriptionManager_->unsubscribe(subscriptionId, documentId);
    subscriptionOwners_.erase({documentId, subscriptionId});
    co_return ok();
}

void BridgeHandler::dropSubscriptions(const std::string& documentId) {
    actorChecker_.check();
    subscriptionManager_->dropSubscriptions(documentId);
    // The map's key is (document id, subscription id), hence first.first. With (d1, s1), (d1, s2)
    // and (d2, s1), dropping d1 leaves (d2, s1). An empty id matches the subscriptions made
    // without a document.
    std::erase_if(subscriptionOwners_, [&](const auto& owner) { return owner.first.first == documentId; });
}

// ---- History ----

Task<boost::json::value> BridgeHandler::handleHistory(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto storeId = parameters.text("storeId");
    auto key = parameters.text("key");
    co_await checkStoreAllowed(storeId, view);
    auto store = co_await requireStore(storeId);
    const auto history = co_await store->getHistory(std::move(key));
    boost::json::array entries;
    entries.reserve(history.size());
    for (const auto& entry : history) entries.emplace_back(historyEntry(entry));
    co_return entries;
}

Task<boost::json::value> BridgeHandler::handleHistoryGetAt(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto storeId = parameters.text("storeId");
    auto key = parameters.text("key");
    auto hash = parameters.text("hash");
    co_await checkStoreAllowed(storeId, view);
    auto store = co_await requireStore(storeId);
    const auto value = co_await store->getValueAt(std::move(key), std::move(hash));
    co_return value ? value->asAny() : boost::json::value(nullptr);
}

Task<boost::json::value> BridgeHandler::handleHistoryRevert(const boost::json::value& payload, const View& view) {
    const BridgeParameters parameters(payload);
    auto storeId = parameters.text("storeId");
    auto key = parameters.text("key");
    auto hash = parameters.text("hash");
    co_await checkStoreAllowed(storeId, view);
    auto store = co_await requireStore(storeId);
    // A revert is a write as well, so "_meta" is refused here, while the two history reads above
    // accept it.
    refusePageWriteOfMeta(key);
    co_await store->revertTo(key, std::move(hash));
    // A revert re-runs the subscriptions but tells no change listener.
    co_await subscriptionManager_->notifyWrite(storeId, key);
    // The relay gets the reverted key as an ordinary change, by the same path as a set.
    const std::vector<std::string> keys{key};
    co_await pushChangesToSync(storeId, keys);
    co_return ok();
}

// ---- Clean-up ----

Task<void> BridgeHandler::cleanup() {
    actorChecker_.check();
    // The callbacks, owners and subscriptions go before the one wait below, so requests that run
    // while the engine is released already find them gone.
    pushCallbacks_.clear();
    subscriptionOwners_.clear();
    subscriptionManager_->cleanup();
    co_await releaseSyncEngine();
    log(kTag, "Cleaned up all state");
}

}  // namespace folivar
