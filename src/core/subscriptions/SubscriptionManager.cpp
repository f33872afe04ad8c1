#include "core/subscriptions/SubscriptionManager.h"

#include "platform/Log.h"

namespace folivar {

namespace {

constexpr const char* kTag = "SubscriptionManager";

std::string describe(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->message();
    return failure.what();
}

}  // namespace

SubscriptionManager::SubscriptionManager(std::shared_ptr<StoreManager> storeManager)
    : storeManager_(std::move(storeManager)) {}

void SubscriptionManager::setOnUpdate(UpdateCallback callback) { onUpdate_ = std::move(callback); }

Task<std::vector<SubscriptionManager::Result>> SubscriptionManager::subscribe(std::string id,
                                                                              std::vector<std::string> storeIds,
                                                                              ScanQuery query) {
    subscriptions_.insert_or_assign(id, Subscription{id, storeIds, query});
    auto scanning = storeManager_->scanAll(std::move(storeIds), std::move(query));
    co_return co_await std::move(scanning);
}

void SubscriptionManager::unsubscribe(const std::string& id) { subscriptions_.erase(id); }

std::vector<std::string> SubscriptionManager::activeSubscriptionIds() const {
    std::vector<std::string> ids;
    ids.reserve(subscriptions_.size());
    for (const auto& [id, subscription] : subscriptions_) ids.push_back(id);
    return ids;
}

Task<void> SubscriptionManager::notifyWrite(std::string storeId, std::string key) {
    // Taken in one step: subscriptions added or removed while this runs do not change the list.
    std::vector<Subscription> matching;
    for (const auto& [id, subscription] : subscriptions_) {
        if (subscription.concerns(storeId, key)) matching.push_back(subscription);
    }

    for (const auto& subscription : matching) {
        std::vector<Result> results;
        try {
            auto running = rerun(subscription);
            results = co_await std::move(running);
        } catch (const std::exception& failure) {
            log(kTag, "Error re-running query for " + subscription.id + ": " + describe(failure));
            continue;
        }
        // A copy: the callback may be replaced or cleared while its coroutine runs.
        const auto callback = onUpdate_;
        if (!callback) continue;
        try {
            auto delivering = callback(SubscriptionUpdate{subscription.id, std::move(results)});
            co_await std::move(delivering);
        } catch (const std::exception&) {
            // The callback's own failure is not the writer's concern.
        }
    }
}

Task<void> SubscriptionManager::notifyDelete(std::string storeId, std::string key) {
    auto notifying = notifyWrite(std::move(storeId), std::move(key));
    co_await std::move(notifying);
}

Task<std::vector<SubscriptionManager::Result>> SubscriptionManager::rerun(const Subscription& subscription) {
    std::vector<Result> results;
    for (const auto& storeId : subscription.storeIds) {
        auto opening = storeManager_->getStore(storeId);
        const auto store = co_await std::move(opening);
        if (!store) continue;
        // Store::scan is the store's own step over its index: internal keys and rows that do
        // not read as a JSON object or array are left out there.
        auto scanning = store->scan(subscription.query);
        auto rows = co_await std::move(scanning);
        for (auto& [key, value] : rows) results.push_back(Result{storeId, std::move(key), std::move(value)});
    }
    co_return results;
}

void SubscriptionManager::cleanup() {
    subscriptions_.clear();
    onUpdate_ = nullptr;
    log(kTag, "Cleaned up all subscriptions");
}

}  // namespace folivar
