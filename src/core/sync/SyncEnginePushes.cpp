// Pushes of local writes and deletions to the relay, and the handlers of the four live
// messages through which the relay forwards what other devices changed.
#include "core/sync/SyncEngine.h"

#include "core/storage/StoreManager.h"
#include "core/sync/SyncError.h"
#include "platform/Base64.h"
#include "platform/Log.h"

namespace folivar {
namespace {

// The three live messages that carry bytes per document differ only in these.
enum class LiveKind { changes, documents, incremental };

// The texts carry their own spaces because they are glued between other parts: three changes for a
// store "notes" log as "Received 3 live changes for store: notes". The received text is followed
// by the store id, the applied and failed texts by the document key.
struct LiveTexts {
    const char* received;
    const char* applied;
    const char* failed;
};

LiveTexts liveTexts(LiveKind kind) {
    switch (kind) {
        case LiveKind::changes:
            return {" live changes for store: ", "Applied sync message for ", "Error applying sync message for "};
        case LiveKind::documents:
            return {" live documents for store: ", "Merged document ", "Error merging document "};
        case LiveKind::incremental:
            return {" incremental changes for store: ", "Applied incremental changes for ", "Error applying changes for "};
    }
    // Reached only when the value matches no enumerator, which the cast from int in
    // applyLiveEntries does not rule out by itself.
    return {"", "", ""};
}

// Tells the store how to read the decoded bytes of an entry. The bytes themselves are not
// inspected, so the message type alone decides between a sync message, a whole document to merge
// and encoded changes.
Store::RemoteOperation operationOf(LiveKind kind) {
    switch (kind) {
        case LiveKind::changes: return Store::RemoteOperation::receiveSyncMessage;
        case LiveKind::documents: return Store::RemoteOperation::merge;
        case LiveKind::incremental: return Store::RemoteOperation::applyEncodedChanges;
    }
    return Store::RemoteOperation::receiveSyncMessage;
}

}  // namespace

// ---- pushes -------------------------------------------------------------------------------------

Task<bool> SyncEngine::isOfflineOnly(std::string storeId) {
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    // A store that cannot be found counts as not offline-only, so a push for it still records its
    // marks before going further.
    co_return store && store->metadata().isOfflineOnly;
}

// Decides whether the caller may send right now, starting the store's sync first if that has not
// happened yet. False is not an error for the caller: it has already marked its keys in the dirty
// tracker and simply stops. The count and the word passed in serve the log line alone.
Task<bool> SyncEngine::readyToPush(std::string storeId, std::size_t count, std::string what) {
    if (state_ != State::connected) {
        log(kTag, "Offline - queued " + std::to_string(count) + " " + what + " for store: " + storeId);
        co_return false;
    }
    // A store already in the set needs no second syncStore, so its push goes straight on to
    // sending.
    if (syncingStores_.contains(storeId)) co_return true;
    try {
        co_await syncStore(storeId);
    } catch (const std::exception& error) {
        // The failure ends here as a false result, so a push does not throw because its store
        // could not start syncing.
        log(kTag, "Failed to start sync for store " + storeId + ": " + errorText(error));
        co_return false;
    }
    co_return true;
}

Task<void> SyncEngine::pushChanges(std::string storeId, std::vector<std::string> keys) {
    actorChecker_.check();
    // Holds the engine alive while this coroutine is suspended, since the members used after each
    // co_await belong to it. It requires that the engine is owned by a shared_ptr.
    auto self = shared_from_this();
    const bool offlineOnly = co_await isOfflineOnly(storeId);
    if (offlineOnly) co_return;
    // Marking and saving come before the connection test. When the engine is offline the function
    // returns right after that test, and the marks are then the only trace of these keys left by
    // this call.
    for (const std::string& key : keys) dirtyTracker_.markDirty(storeId, key);
    co_await dirtyTracker_.saveTogether();
    const bool ready = co_await readyToPush(storeId, keys.size(), "changes");
    if (!ready) co_return;
    // The store is looked up here, after the suspensions above, and may be missing; the marks then
    // stay and nothing is sent.
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) co_return;

    std::vector<SyncClientMessage::ChangesMessage::DocChange> changes;
    for (const std::string& key : keys) {
        // A key without a document has no state to build a sync message from. It is passed over
        // while the other keys are still sent.
        if (!store->hasDocument(key)) continue;
        std::optional<crdt::Bytes> message = co_await store->generateSyncMessage(key);
        // An empty optional means the store has nothing to send for this key, so a push of five
        // keys may carry fewer than five changes, or end without a frame.
        if (message) changes.push_back({key, Base64::encode(std::span<const std::uint8_t>(*message))});
    }
    if (changes.empty()) co_return;
    // Taken before the vector is moved into the message, because its size can't be relied on
    // afterwards.
    const std::size_t count = changes.size();
    // The frame names the store by its remote id, while marks, lookups and logs use the local one.
    // The last field is for deletions and stays unset here.
    SyncClientMessage message{SyncClientMessage::ChangesMessage{remoteStoreId(storeId), std::move(changes), std::nullopt}};
    co_await send(message);
    log(kTag, "Pushed " + std::to_string(count) + " changes for store: " + storeId);
}

Task<void> SyncEngine::pushDeletions(std::string storeId, std::vector<std::string> keys) {
    actorChecker_.check();
    auto self = shared_from_this();
    const bool offlineOnly = co_await isOfflineOnly(storeId);
    if (offlineOnly) co_return;
    // Same order as in pushChanges: the deletions are recorded and saved before the connection is
    // tested, so an offline return does not lose them. No document is read later, as the keys
    // alone make up the message.
    for (const std::string& key : keys) dirtyTracker_.markPendingDeletion(storeId, key);
    co_await dirtyTracker_.saveTogether();
    const bool ready = co_await readyToPush(storeId, keys.size(), "deletions");
    if (!ready) co_return;
    std::string remoteId = remoteStoreId(storeId);
    co_await sendDeletions(std::move(remoteId), storeId, std::move(keys));
}

// Sends deletions as a changes message with an empty change list and the keys in its last field.
// The remote id goes into the frame, the local id only into the log, so swapping the two strings
// would compile but address the wrong store.
Task<void> SyncEngine::sendDeletions(std::string remoteId, std::string storeId, std::vector<std::string> keys) {
    const std::size_t count = keys.size();
    SyncClientMessage message{SyncClientMessage::ChangesMessage{std::move(remoteId), {}, std::move(keys)}};
    co_await send(message);
    log(kTag, "Pushed " + std::to_string(count) + " deletions for store: " + storeId);
}

// ---- live messages --------------------------------------------------------------------------------

Task<void> SyncEngine::handleLiveChanges(SyncRelayMessage::LiveChangesMessage message) {
    auto self = shared_from_this();
    // The relay's store id is translated for local lookups and logs; the untranslated one in the
    // message is kept for the reply.
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Received " + std::to_string(message.changes.size()) + liveTexts(LiveKind::changes).received + storeId);
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) {
        log(kTag, "Store not found: " + storeId);
        co_return;
    }
    // The kind travels as an int because LiveKind is private to this source file, so the signature
    // does not name it.
    const std::vector<std::string> applied =
        co_await applyLiveEntries(store, storeId, static_cast<int>(LiveKind::changes), std::move(message.changes));
    std::vector<SyncClientMessage::ChangesMessage::DocChange> replies;
    // Only keys that were applied are answered. If three entries arrive and one is not valid
    // base64, at most two replies go back, fewer if the store has no further sync message for a
    // key.
    for (const std::string& key : applied) {
        std::optional<crdt::Bytes> next = co_await store->generateSyncMessage(key);
        if (next) replies.push_back({key, Base64::encode(std::span<const std::uint8_t>(*next))});
    }
    if (replies.empty()) co_return;
    const std::size_t count = replies.size();
    // Named first: see Task.
    SyncClientMessage reply{SyncClientMessage::ChangesMessage{message.store, std::move(replies), std::nullopt}};
    co_await send(reply);
    log(kTag, "Sent " + std::to_string(count) + " sync responses for live changes");
}

Task<void> SyncEngine::handleLiveDocuments(SyncRelayMessage::LiveDocumentsMessage message) {
    auto self = shared_from_this();
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Received " + std::to_string(message.documents.size()) + liveTexts(LiveKind::documents).received + storeId);
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) {
        log(kTag, "Store not found: " + storeId);
        co_return;
    }
    // The returned keys are not used: unlike sync messages, whole documents get no answer from
    // this handler.
    co_await applyLiveEntries(store, storeId, static_cast<int>(LiveKind::documents), std::move(message.documents));
}

Task<void> SyncEngine::handleLiveIncremental(SyncRelayMessage::LiveIncrementalMessage message) {
    auto self = shared_from_this();
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Received " + std::to_string(message.changes.size()) + liveTexts(LiveKind::incremental).received + storeId);
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) {
        log(kTag, "Store not found: " + storeId);
        co_return;
    }
    // As with whole documents, the entries are applied without sending a reply.
    co_await applyLiveEntries(store, storeId, static_cast<int>(LiveKind::incremental), std::move(message.changes));
}

// Works in three steps: decode all entries, hand the decodable ones to the store in one call, then
// walk the original entries again to log and announce each result. Returns the keys that went
// through, including those whose document did not change. A bad entry does not stop the others.
Task<std::vector<std::string>> SyncEngine::applyLiveEntries(std::shared_ptr<Store> store, std::string storeId,
                                                            int kindIndex, std::vector<SyncRelayMessage::DocChange> entries) {
    const LiveKind kind = static_cast<LiveKind>(kindIndex);
    const LiveTexts texts = liveTexts(kind);
    // The decodable entries go to the store as one group; entry i is message slots[i] of it.
    std::vector<std::optional<std::size_t>> slots(entries.size());
    std::vector<Store::RemoteMessage> messages;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::optional<std::vector<std::uint8_t>> bytes = Base64::decode(entries[i].data);
        // The slot stays empty and the second loop logs the failure, which keeps the log in the
        // order of the frame.
        if (!bytes) continue;
        // Must be read before push_back, while the size is still the index of the new message. For
        // entries A, B, C with B undecodable the slots are 0, empty, 1, so C finds its result in
        // outcomes[1].
        slots[i] = messages.size();
        messages.push_back({entries[i].doc, std::move(*bytes), operationOf(kind)});
    }
    const std::vector<Store::RemoteOutcome> outcomes = co_await store->applyRemoteMessages(std::move(messages));

    // Every change is durable by now; each entry is logged and announced in the frame's order.
    std::vector<std::string> applied;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& key = entries[i].doc;
        if (!slots[i]) {
            log(kTag, "Failed to decode base64 for " + key);
            continue;
        }
        // Relies on the store returning one outcome per message, in the order the messages were
        // given.
        const Store::RemoteOutcome& outcome = outcomes[*slots[i]];
        try {
            // Rethrowing sends a stored failure through the same catch block as an exception from
            // the callback. In both cases the key is logged and left out of the returned list.
            if (outcome.failure) std::rethrow_exception(outcome.failure);
            log(kTag, std::string(texts.applied) + key + ", changed: " + (outcome.changed ? "true" : "false"));
            if (outcome.changed && onRemoteChange_) {
                // The copy keeps the callable alive until the awaited call ends, even if the
                // member is replaced meanwhile.
                RemoteChangeCallback callback = onRemoteChange_;
                co_await callback(storeId, key);
            }
        } catch (const std::exception& error) {
            log(kTag, std::string(texts.failed) + key + ": " + errorText(error));
            continue;
        }
        applied.push_back(key);
    }
    co_return applied;
}

Task<void> SyncEngine::handleLiveDeletions(SyncRelayMessage::LiveDeletionsMessage message) {
    auto self = shared_from_this();
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Received " + std::to_string(message.deletions.size()) + " deletions for store: " + storeId);
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) {
        log(kTag, "Store not found: " + storeId);
        co_return;
    }
    // Deletions are awaited one after another in the frame's order. One that throws is logged and
    // not announced, and the loop goes on with the next key.
    for (const std::string& key : message.deletions) {
        try {
            co_await store->delete_(key);
        } catch (const std::exception& error) {
            log(kTag, "Error deleting " + key + ": " + errorText(error));
            continue;
        }
        log(kTag, "Deleted " + key);
        if (onRemoteChange_) {
            RemoteChangeCallback callback = onRemoteChange_;
            co_await callback(storeId, key);
        }
    }
}

}  // namespace folivar
