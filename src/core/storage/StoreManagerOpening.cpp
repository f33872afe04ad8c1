#include "core/storage/StoreManager.h"

#include "core/storage/StoreMetadataFile.h"
#include "platform/Log.h"
#include "platform/PlainPathComponent.h"
#include "platform/WorkerPool.h"

#include <boost/asio/redirect_error.hpp>

// Opening stores on demand, one open per id however many callers ask, and scanning several.

namespace folivar {

StoreManager::PendingOpen::PendingOpen(const asio::any_io_executor& executor)
    : wakeUp(executor, asio::steady_timer::time_point::max()) {}

void StoreManager::PendingOpen::finish(std::shared_ptr<Store> opened) {
    finished = true;
    store = std::move(opened);
    wakeUp.cancel();
}

Task<std::shared_ptr<Store>> StoreManager::PendingOpen::result() {
    while (!finished) {
        boost::system::error_code cancelled;
        co_await wakeUp.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    co_return store;
}

Task<std::shared_ptr<Store>> StoreManager::getStore(std::string storeId) {
    if (auto store = cachedStore(storeId)) co_return store;
    if (!isPlainPathComponent(storeId)) co_return nullptr;
    if (auto inFlight = opening_.find(storeId); inFlight != opening_.end()) {
        const auto pending = inFlight->second;
        co_return co_await pending->result();
    }
    // Writes of metadata.json run whole within one step, so none is under way here.
    StoreMetadataFile::removeLeftTemporaries(storeDirectory(storeId));
    auto record = StoreMetadataFile::read(storeDirectory(storeId));
    if (!record) co_return nullptr;
    co_return co_await openStore(storeId, std::move(*record));
}

Task<std::shared_ptr<Store>> StoreManager::openStore(std::string storeId, StoreMetadata record) {
    const auto executor = co_await asio::this_coro::executor;
    const auto pending = std::make_shared<PendingOpen>(executor);
    opening_[storeId] = pending;

    // Opening loads every indexed document, which can take long for a big store: it runs on the
    // worker pool while the manager serves other calls. Nobody else sees the store until then.
    std::shared_ptr<Store> store;
    try {
        // A named lambda, not one written inside the co_await (see Task).
        auto open = [record = std::move(record), directory = storeDirectory(storeId)]() {
            return std::make_shared<Store>(record, directory);
        };
        store = co_await runOnWorkerPool(std::move(open));
        openFailures_.erase(storeId);
    } catch (const std::exception& failure) {
        log(logTag, "Cannot open store " + storeId + ": " + errorText(failure));
        openFailures_[storeId] = std::current_exception();
        store = nullptr;
    }

    // A deleteStore() or cleanup() while the open ran drops the pending entry: the store then
    // goes to this open's callers but not into the cache, so a deleted store does not come back.
    auto entry = opening_.find(storeId);
    const bool stillWanted = entry != opening_.end() && entry->second == pending;
    if (stillWanted) opening_.erase(entry);
    if (store) {
        if (auto cached = cachedStore(storeId)) {
            store = cached;
        } else if (stillWanted) {
            stores_[storeId] = store;
        }
        setupMetadataCallback(*store, storeId, executor);
        setupDamageCallback(*store, storeId, executor);
    }
    pending->finish(store);
    if (store && stillWanted) co_await announceRepairs(storeId, store->takeRepairedKeys());
    co_return store;
}

Task<void> StoreManager::announceRepairs(std::string storeId, std::vector<std::string> keys) {
    for (const auto& key : keys) {
        if (repairListener_) {
            // A copy: the listener may be replaced while it runs.
            auto listener = repairListener_;
            try {
                co_await listener(storeId, key);
            } catch (const std::exception&) {
                // As with the change listeners: the other keys are still announced.
            }
        } else {
            co_await notifyChange(storeId, key);
        }
    }
}

std::exception_ptr StoreManager::openFailure(const std::string& storeId) const {
    const auto found = openFailures_.find(storeId);
    return found == openFailures_.end() ? nullptr : found->second;
}

Task<std::vector<StoreManager::ScanResult>> StoreManager::scanAll(std::vector<std::string> storeIds, ScanQuery query) {
    std::vector<ScanResult> results;
    for (const auto& storeId : storeIds) {
        const auto store = co_await getStore(storeId);
        if (!store) continue;
        auto rows = co_await store->scan(query);
        for (auto& [key, value] : rows) results.push_back(ScanResult{storeId, std::move(key), std::move(value)});
    }
    co_return results;
}

}  // namespace folivar
