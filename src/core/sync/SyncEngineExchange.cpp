// The store sync exchange of the sync engine: opening a store's exchange, the resync after
// connecting, the handlers of "sync_diff", "changes" and "sync_complete", and the mapping
// between the relay's store ids and the local ones.
#include "core/sync/SyncEngine.h"

#include "core/storage/StoreManager.h"
#include "core/sync/SyncError.h"
#include "platform/Base64.h"
#include "platform/Log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace folivar {
namespace {

// Each connection starts with one pass over the listed stores: per store it settles pending
// deletions against held values, sends "sync_start", then pushes the remaining deletions and the
// dirty documents. The relay's answers come in through the receive loop, which already runs during
// that pass, so a handler can run at any suspension point of it. What the two sides share is
// therefore written before the send it belongs to: syncingStores_ names the stores with an
// exchange, firstRoundsAhead_ the keys the pass pushes unasked. The marks in dirtyTracker_ outlast
// a lost connection, and a completed exchange clears those that the relay's heads settle.
constexpr std::string_view systemPrefix = "_system:";

// Every local head is among the relay's (an empty local list always is).
bool relayHoldsAll(const std::vector<std::string>& local, const std::vector<std::string>& relay) {
    return std::all_of(local.begin(), local.end(),
                       [&](const std::string& head) { return std::find(relay.begin(), relay.end(), head) != relay.end(); });
}

bool sameHeads(const std::vector<std::string>& local, const std::vector<std::string>& relay) {
    // Equal length plus inclusion one way means equal sets as long as `local` repeats no head;
    // order does not matter, and two empty lists are the same.
    return local.size() == relay.size() && relayHoldsAll(local, relay);
}

}  // namespace

// Whatever follows the prefix is dropped, so the mapping cannot be undone from the local id alone.
// That is why the handlers answer with message.store and not with a converted id.
std::string SyncEngine::getLocalStoreId(const std::string& remoteStoreId) {
    if (remoteStoreId.starts_with(systemPrefix)) return StoreManager::systemStoreId;
    return remoteStoreId;
}

std::string SyncEngine::remoteStoreId(const std::string& localStoreId) const {
    // userId_ is read at the moment of the call, so the id is worked out anew for each
    // "sync_start" and not kept.
    return StoreManager::getRemoteStoreId(localStoreId, userId_);
}

// ---- opening an exchange ----------------------------------------------------------------------

Task<void> SyncEngine::syncStore(std::string storeId) {
    // Keeps the engine alive while the coroutine is suspended; the caller may let go of it
    // meanwhile.
    auto self = shared_from_this();
    if (state_ != State::connected) throw SyncError::notConnected();
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) throw SyncError::storeNotFound(storeId);
    if (store->metadata().isOfflineOnly) {
        log(kTag, "Skipping offline-only store: " + storeId);
        co_return;
    }
    const std::string remoteId = remoteStoreId(storeId);
    // Entered before the heads are read, so that damage found during that read already counts as
    // belonging to an open exchange in syncAgainAfterDamage(). If a later step throws, the entry
    // stays.
    syncingStores_.insert(storeId);
    HeadsMap heads = co_await store->getHeadsMap();
    // Named first: see Task.
    SyncClientMessage message{SyncClientMessage::SyncStartMessage{remoteId, std::move(heads)}};
    co_await send(message);
    log(kTag, "Started sync for store: " + storeId + " (remote: " + remoteId + ")");
}

// ---- the resync after connecting -------------------------------------------------------------

Task<void> SyncEngine::syncPendingChanges() {
    auto self = shared_from_this();
    // handleUnexpectedDisconnect() leaves both as they were, so what an earlier connection had
    // open is dropped here, before the first new "sync_start".
    syncingStores_.clear();
    firstRoundsAhead_.clear();

    // This snapshot serves the log lines and the test for nothing to do. The loop reads each
    // store's marks again, because they can change while it waits for other stores.
    const std::set<std::string> dirtyStores = dirtyTracker_.getDirtyStores();
    for (const std::string& storeId : dirtyStores) {
        log(kTag, "Dirty store " + storeId + ": " + std::to_string(dirtyTracker_.getDirtyDocs(storeId).size()) +
                      " docs, " + std::to_string(dirtyTracker_.getPendingDeletions(storeId).size()) + " deletions");
    }
    const std::vector<StoreMetadata> stores = co_await storeManager_->listStores();
    if (stores.empty() && dirtyStores.empty()) {
        log(kTag, "No stores to sync");
        co_return;
    }
    log(kTag, "Reconnecting: syncing " + std::to_string(stores.size()) + " stores (" +
                  std::to_string(dirtyStores.size()) + " with pending changes)");

    for (const StoreMetadata& metadata : stores) {
        const std::string storeId = metadata.id;
        // Taken before keepValuesOverDeletions() removes marks, so it still names keys that hold a
        // value; the filter further down leaves those out.
        const std::set<std::string> deletions = dirtyTracker_.getPendingDeletions(storeId);
        std::set<std::string> dirtyDocs;
        std::set<std::string> withValues;
        try {
            // Before "sync_start" goes out, so that its exchange already pushes these keys.
            withValues = co_await deletionsOfKeysWithValues(storeId, deletions);
            co_await keepValuesOverDeletions(storeId, withValues);
            // Read only now, because keepValuesOverDeletions() has just marked the rescued keys
            // dirty and they have to go out with the others.
            dirtyDocs = dirtyTracker_.getDirtyDocs(storeId);
            // Has to come before syncStore(): the "sync_diff" may arrive while this coroutine is
            // still suspended, and without the note its handler would answer the same keys a
            // second time.
            co_await startFirstRounds(storeId, dirtyDocs);
            co_await syncStore(storeId);
        } catch (const std::exception& error) {
            // No "sync_start" went out, so a note left here would make the diff of some later
            // exchange skip these keys.
            firstRoundsAhead_.erase(storeId);
            log(kTag, "Failed to start sync for store " + storeId + ": " + errorText(error));
            continue;
        }
        // No deletion goes over a value the store holds.
        std::vector<std::string> keys;
        // With deletions {a, b} and a value held for b, only a is sent as a deletion; b travels
        // with dirtyDocs.
        for (const std::string& key : deletions)
            if (!withValues.contains(key)) keys.push_back(key);
        if (!keys.empty()) {
            try {
                co_await pushDeletions(storeId, std::move(keys));
            } catch (const std::exception& error) {
                log(kTag, "Failed to push deletions for store " + storeId + ": " + errorText(error));
            }
        }
        if (!dirtyDocs.empty()) {
            try {
                std::vector<std::string> keys(dirtyDocs.begin(), dirtyDocs.end());
                co_await pushChanges(storeId, std::move(keys));
            } catch (const std::exception& error) {
                log(kTag, "Failed to push dirty docs for store " + storeId + ": " + errorText(error));
            }
        }
    }
}

// Resets the sync state of the dirty keys the store holds and notes them as answered in advance
// for handleSyncDiff(). `keys` is a reference, so the caller must keep the set alive until this
// coroutine has finished.
Task<void> SyncEngine::startFirstRounds(std::string storeId, const std::set<std::string>& keys) {
    if (keys.empty()) co_return;
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    // An offline-only store gets no exchange, so no "sync_diff" would ever take the note away.
    if (!store || store->metadata().isOfflineOnly) co_return;
    std::set<std::string> ahead;
    for (const std::string& key : keys) {
        if (!store->hasDocument(key)) continue;
        // A state kept from an earlier connection may assume what the relay held then.
        co_await store->initSyncState(key);
        ahead.insert(key);
    }
    // Stored in one go at the end: a throw from initSyncState() leaves no partial note, and an
    // empty set makes no entry.
    if (!ahead.empty()) firstRoundsAhead_[storeId] = std::move(ahead);
}

// A key counts as holding a value when the heads map lists it with at least one head. For
// deletions {a, b, c} and heads a: [h1], b: [], the result is {a}.
Task<std::set<std::string>> SyncEngine::deletionsOfKeysWithValues(std::string storeId, std::set<std::string> deletions) {
    std::set<std::string> withValues;
    if (deletions.empty()) co_return withValues;
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store || store->metadata().isOfflineOnly) co_return withValues;
    const HeadsMap heads = co_await store->getHeadsMap();
    for (const std::string& key : deletions) {
        auto found = heads.find(key);
        if (found != heads.end() && !found->second.empty()) withValues.insert(key);
    }
    co_return withValues;
}

Task<void> SyncEngine::keepValuesOverDeletions(std::string storeId, std::set<std::string> keys) {
    if (keys.empty()) co_return;
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) co_return;
    for (const std::string& key : keys) {
        try {
            // Comes first, so that a throw leaves the deletion mark in place. The key is still
            // held back on this connection, since the caller filters by its own set, and is looked
            // at again on the next one.
            store->noteRewriteOnMerge(key);
        } catch (const std::exception& error) {
            log(kTag, "Error keeping the value of " + key + " over its deletion: " + errorText(error));
            continue;
        }
        log(kTag, "Not sending the deletion of " + key + ", which holds a value again");
        // The relay has confirmed nothing here; the call serves to take the key off the pending
        // deletions before it becomes an ordinary dirty document.
        dirtyTracker_.markDeletionConfirmed(storeId, key);
        dirtyTracker_.markDirty(storeId, key);
    }
    dirtyTracker_.saveIfNeeded();
}

// Takes a weak pointer because the listener handed to the StoreManager must not keep the engine
// alive; the lock holds it for this run only.
Task<void> SyncEngine::syncAgainAfterDamage(std::weak_ptr<SyncEngine> engine, std::string storeId, std::string key) {
    auto self = engine.lock();
    // A store whose exchange is not open on this connection leaves the key out when it opens.
    if (!self || self->state_ != State::connected || !self->syncingStores_.contains(storeId)) co_return;
    log(kTag, "Damaged document " + key + " in store " + storeId + ": syncing the store again");
    // If a and b are found damaged together, the call for a inserts the store and waits in the
    // post below; the call for b finds it there and returns, so one "sync_start" covers both.
    if (!self->damageResyncs_.insert(storeId).second) co_return;
    // Keys found damaged in the same step go with the same exchange.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    // Erased before syncStore(), so that damage found while it reads the heads can ask for another
    // round. If the connection went away during the post, syncStore() throws and the catch logs
    // it.
    self->damageResyncs_.erase(storeId);
    try {
        co_await self->syncStore(storeId);
    } catch (const std::exception& error) {
        log(kTag, "Failed to start sync for store " + storeId + ": " + errorText(error));
    }
}

// ---- the relay's messages of an exchange ---------------------------------------------------------

Task<void> SyncEngine::handleSyncDiff(SyncRelayMessage::SyncDiffMessage message) {
    auto self = shared_from_this();
    log(kTag, "Received diff - clientNeeds: " + std::to_string(message.clientNeeds.size()) +
                  ", relayNeeds: " + std::to_string(message.relayNeeds.size()));
    const std::string storeId = getLocalStoreId(message.store);
    // This diff answers the resync's "sync_start"; a later one (another "sync_start") answers
    // every key again.
    std::set<std::string> answeredAhead;
    // Taken out before the first suspension and even when the relay needs nothing, so the note
    // serves exactly one diff.
    if (auto ahead = firstRoundsAhead_.find(storeId); ahead != firstRoundsAhead_.end()) {
        answeredAhead = std::move(ahead->second);
        firstRoundsAhead_.erase(ahead);
    }
    if (message.relayNeeds.empty()) co_return;
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) co_return;

    std::vector<SyncClientMessage::ChangesMessage::DocChange> changes;
    for (const std::string& key : message.relayNeeds) {
        // With relayNeeds [a, b, c], a noted as ahead and c not held here, only b is answered.
        if (!store->hasDocument(key) || answeredAhead.contains(key)) continue;
        // The relay reports that it lacks the document: start over as with a peer holding nothing.
        co_await store->initSyncState(key);
        std::optional<crdt::Bytes> syncMessage = co_await store->generateSyncMessage(key);
        if (syncMessage) changes.push_back({key, Base64::encode(std::span<const std::uint8_t>(*syncMessage))});
    }
    if (changes.empty()) co_return;
    // Named first: see Task.
    SyncClientMessage reply{SyncClientMessage::ChangesMessage{message.store, std::move(changes), std::nullopt}};
    co_await send(reply);
}

Task<void> SyncEngine::handleChanges(SyncRelayMessage::ChangesMessage message) {
    auto self = shared_from_this();
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Received " + std::to_string(message.changes.size()) + " changes for store: " + storeId);
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) co_return;

    // The frame's documents are applied and made durable as one group; each is then announced
    // and answered in the frame's order, so every answer follows its change onto the disk.
    std::vector<Store::RemoteMessage> received;
    for (const SyncRelayMessage::DocChange& change : message.changes) {
        std::optional<std::vector<std::uint8_t>> bytes = Base64::decode(change.data);
        // Data that does not decode is left out without ending the frame: of a, b, c with b
        // unreadable, a and c go on.
        if (bytes) received.push_back({change.doc, std::move(*bytes)});
    }
    std::vector<std::string> keys;
    // Copied before `received` is moved away. The outcomes are matched to these keys by index, so
    // both lists must keep the same order and length.
    for (const auto& entry : received) keys.push_back(entry.key);
    const std::vector<Store::RemoteOutcome> outcomes = co_await store->applyRemoteMessages(std::move(received));

    std::vector<SyncClientMessage::ChangesMessage::DocChange> replies;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        try {
            // Rethrown so that a failed apply and a throwing callback share one catch: the key is
            // logged and gets no answer, and the rest of the frame goes on.
            if (outcomes[i].failure) std::rethrow_exception(outcomes[i].failure);
            if (outcomes[i].changed && onRemoteChange_) {
                // The copy stays valid if setOnRemoteChange() replaces the member while the
                // callback is suspended.
                RemoteChangeCallback callback = onRemoteChange_;
                co_await callback(storeId, key);
            }
        } catch (const std::exception& error) {
            log(kTag, "Error applying change for " + key + ": " + errorText(error));
            continue;
        }
        // Outside the try: a throw here, as from send(), leaves the handler and reaches the
        // receive loop, which then drops the connection and schedules a reconnect.
        std::optional<crdt::Bytes> next = co_await store->generateSyncMessage(key);
        if (next) replies.push_back({key, Base64::encode(std::span<const std::uint8_t>(*next))});
    }
    if (replies.empty()) co_return;
    const std::size_t count = replies.size();
    // Named first: see Task.
    SyncClientMessage reply{SyncClientMessage::ChangesMessage{message.store, std::move(replies), std::nullopt}};
    co_await send(reply);
    log(kTag, "Sent " + std::to_string(count) + " sync responses");
}

// Compares the relay's final heads with the local ones to settle the marks. The store stays in
// syncingStores_, so damage found later on this connection still starts a new exchange.
Task<void> SyncEngine::handleSyncComplete(SyncRelayMessage::SyncCompleteMessage message) {
    auto self = shared_from_this();
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Sync complete for store: " + storeId);
    try {
        std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
        if (!store) co_return;
        const HeadsMap local = co_await store->getHeadsMap();

        std::vector<std::string> heldAsHere;
        for (const auto& [key, relayHeads] : message.heads) {
            auto found = local.find(key);
            // Clean needs only that the relay lacks nothing: local [h1] against relay [h1, h2] is
            // clean but not the same, so it misses heldAsHere. Local [h1, h3] against [h1] stays
            // dirty.
            if (found != local.end() && relayHoldsAll(found->second, relayHeads)) dirtyTracker_.markClean(storeId, key);
            if (found != local.end() && sameHeads(found->second, relayHeads)) heldAsHere.push_back(key);
        }
        store->notePeersHold(heldAsHere);
        for (const std::string& key : dirtyTracker_.getPendingDeletions(storeId)) {
            // A deletion is settled once the relay no longer lists the key. If it still does, the
            // mark stays and syncPendingChanges() takes it up on the next connection.
            if (!message.heads.contains(key)) dirtyTracker_.markDeletionConfirmed(storeId, key);
        }
        dirtyTracker_.saveIfNeeded();
    } catch (const std::exception& error) {
        // Closing an exchange never ends the connection; the marks wait for the next one.
        log(kTag, "Error completing sync for store " + storeId + ": " + errorText(error));
    }
}

}  // namespace folivar
