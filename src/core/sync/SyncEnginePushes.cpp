// Pushes of local writes and deletions to the relay, and the handlers of the four live
// messages through which the relay forwards what other devices changed.
#include "core/sync/SyncEngine.h"

#include "core/storage/StoreManager.h"
#include "core/sync/SyncError.h"
#include "platform/Base64.h"
#include "platform/Log.h"

namespace folivar {
namespace {

constexpr const char* kTag = "SyncEngine";


// The three live messages that carry bytes per document differ only in these.
enum class LiveKind { changes, documents, incremental };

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
    return {"", "", ""};
}

Task<bool> applyLive(Store& store, LiveKind kind, std::string key, crdt::Bytes data) {
    switch (kind) {
        case LiveKind::changes: co_return co_await store.receiveSyncMessage(std::move(key), std::move(data));
        case LiveKind::documents: co_return co_await store.applyRemoteDocument(std::move(key), std::move(data));
        case LiveKind::incremental: co_return co_await store.applyEncodedChanges(std::move(key), std::move(data));
    }
    co_return false;
}

}  // namespace

// ---- pushes -------------------------------------------------------------------------------------

Task<bool> SyncEngine::isOfflineOnly(std::string storeId) {
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    co_return store && store->metadata().isOfflineOnly;
}

Task<bool> SyncEngine::readyToPush(std::string storeId, std::size_t count, std::string what) {
    if (state_ != State::connected) {
        log(kTag, "Offline - queued " + std::to_string(count) + " " + what + " for store: " + storeId);
        co_return false;
    }
    if (syncingStores_.contains(storeId)) co_return true;
    try {
        co_await syncStore(storeId);
    } catch (const std::exception& error) {
        log(kTag, "Failed to start sync for store " + storeId + ": " + errorText(error));
        co_return false;
    }
    co_return true;
}

Task<void> SyncEngine::pushChanges(std::string storeId, std::vector<std::string> keys) {
    actorChecker_.check();
    auto self = shared_from_this();
    const bool offlineOnly = co_await isOfflineOnly(storeId);
    if (offlineOnly) co_return;
    for (const std::string& key : keys) dirtyTracker_.markDirty(storeId, key);
    co_await dirtyTracker_.saveTogether();
    const bool ready = co_await readyToPush(storeId, keys.size(), "changes");
    if (!ready) co_return;
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) co_return;

    std::vector<SyncClientMessage::ChangesMessage::DocChange> changes;
    for (const std::string& key : keys) {
        if (!store->hasDocument(key)) continue;
        std::optional<crdt::Bytes> message = co_await store->generateSyncMessage(key);
        if (message) changes.push_back({key, Base64::encode(std::span<const std::uint8_t>(*message))});
    }
    if (changes.empty()) co_return;
    const std::size_t count = changes.size();
    SyncClientMessage message{SyncClientMessage::ChangesMessage{remoteStoreId(storeId), std::move(changes), std::nullopt}};
    co_await send(message);
    log(kTag, "Pushed " + std::to_string(count) + " changes for store: " + storeId);
}

Task<void> SyncEngine::pushDeletions(std::string storeId, std::vector<std::string> keys) {
    actorChecker_.check();
    auto self = shared_from_this();
    const bool offlineOnly = co_await isOfflineOnly(storeId);
    if (offlineOnly) co_return;
    for (const std::string& key : keys) dirtyTracker_.markPendingDeletion(storeId, key);
    co_await dirtyTracker_.saveTogether();
    const bool ready = co_await readyToPush(storeId, keys.size(), "deletions");
    if (!ready) co_return;
    const std::size_t count = keys.size();
    SyncClientMessage message{SyncClientMessage::ChangesMessage{remoteStoreId(storeId), {}, std::move(keys)}};
    co_await send(message);
    log(kTag, "Pushed " + std::to_string(count) + " deletions for store: " + storeId);
}

// ---- live messages --------------------------------------------------------------------------------

Task<void> SyncEngine::handleLiveChanges(SyncRelayMessage::LiveChangesMessage message) {
    auto self = shared_from_this();
    const std::string storeId = getLocalStoreId(message.store);
    log(kTag, "Received " + std::to_string(message.changes.size()) + liveTexts(LiveKind::changes).received + storeId);
    std::shared_ptr<Store> store = co_await storeManager_->getStore(storeId);
    if (!store) {
        log(kTag, "Store not found: " + storeId);
        co_return;
    }
    std::vector<SyncClientMessage::ChangesMessage::DocChange> replies;
    for (const SyncRelayMessage::DocChange& change : message.changes) {
        const bool applied = co_await applyLiveEntry(store, storeId, static_cast<int>(LiveKind::changes), change.doc, change.data);
        if (!applied) continue;
        std::optional<crdt::Bytes> next = co_await store->generateSyncMessage(change.doc);
        if (next) replies.push_back({change.doc, Base64::encode(std::span<const std::uint8_t>(*next))});
    }
    if (replies.empty()) co_return;
    const std::size_t count = replies.size();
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
    for (const SyncRelayMessage::DocChange& document : message.documents) {
        co_await applyLiveEntry(store, storeId, static_cast<int>(LiveKind::documents), document.doc, document.data);
    }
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
    for (const SyncRelayMessage::DocChange& change : message.changes) {
        co_await applyLiveEntry(store, storeId, static_cast<int>(LiveKind::incremental), change.doc, change.data);
    }
}

Task<bool> SyncEngine::applyLiveEntry(std::shared_ptr<Store> store, std::string storeId, int kindIndex, std::string key,
                                      std::string data) {
    const LiveKind kind = static_cast<LiveKind>(kindIndex);
    const LiveTexts texts = liveTexts(kind);
    std::optional<std::vector<std::uint8_t>> bytes = Base64::decode(data);
    if (!bytes) {
        log(kTag, "Failed to decode base64 for " + key);
        co_return false;
    }
    try {
        const bool changed = co_await applyLive(*store, kind, key, std::move(*bytes));
        log(kTag, std::string(texts.applied) + key + ", changed: " + (changed ? "true" : "false"));
        if (changed && onRemoteChange_) {
            RemoteChangeCallback callback = onRemoteChange_;
            co_await callback(storeId, key);
        }
    } catch (const std::exception& error) {
        log(kTag, std::string(texts.failed) + key + ": " + errorText(error));
        co_return false;
    }
    co_return true;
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
