#include "core/storage/StoreManager.h"

#include "platform/Log.h"
#include "platform/Uuid.h"

// Change listeners of each store, awaited one after another when a key changes.

namespace folivar {

std::string StoreManager::addChangeListener(const std::string& storeId, ChangeListener listener) {
    auto listenerId = Uuid::random().string();
    changeListeners_[storeId].emplace(listenerId, std::move(listener));
    log(logTag, "Added change listener " + listenerId + " for store " + storeId);
    return listenerId;
}

void StoreManager::removeChangeListener(const std::string& storeId, const std::string& listenerId) {
    if (auto listeners = changeListeners_.find(storeId); listeners != changeListeners_.end()) {
        listeners->second.erase(listenerId);
    }
    log(logTag, "Removed change listener " + listenerId + " for store " + storeId);
}

Task<void> StoreManager::notifyChange(std::string storeId, std::string key) {
    const auto found = changeListeners_.find(storeId);
    if (found == changeListeners_.end()) {
        log(logTag, "No listeners for store " + storeId);
        co_return;
    }
    // A copy: listeners added or removed while we wait on one do not change this round.
    const auto listeners = found->second;
    log(logTag, "Notifying " + std::to_string(listeners.size()) + " listeners for " + storeId + "/" + key);
    for (const auto& [listenerId, listener] : listeners) {
        log(logTag, "Calling listener " + listenerId);
        try {
            co_await listener(storeId, key);
        } catch (const std::exception&) {
            // A listener has no way to report a failure; the others still hear of the change.
        }
    }
}

}  // namespace folivar
