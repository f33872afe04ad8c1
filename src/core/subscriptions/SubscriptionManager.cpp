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
    auto liveQuery = liveQueryFor(storeIds, query);
    subscriptions_.insert_or_assign(id, Registered{Subscription{id, storeIds, query}, std::move(liveQuery)});
    auto scanning = storeManager_->scanAll(std::move(storeIds), std::move(query));
    co_return co_await std::move(scanning);
}

std::shared_ptr<LiveQuery> SubscriptionManager::liveQueryFor(const std::vector<std::string>& storeIds,
                                                             const ScanQuery& query) {
    std::string identity;
    try {
        JSONArray ids(storeIds.begin(), storeIds.end());
        identity = JSONValue(JSONObject{{"storeIds", std::move(ids)}, {"query", query.toJSON()}}).encode();
    } catch (const JSONEncodingError&) {
        // A filter that cannot be written as text (NaN) is asked by nobody else.
        return std::make_shared<LiveQuery>(storeIds, query);
    }
    std::erase_if(liveQueries_, [](const auto& entry) { return entry.second.expired(); });
    if (auto shared = liveQueries_[identity].lock()) return shared;
    auto liveQuery = std::make_shared<LiveQuery>(storeIds, query);
    liveQueries_[identity] = liveQuery;
    return liveQuery;
}

void SubscriptionManager::unsubscribe(const std::string& id) { subscriptions_.erase(id); }

std::vector<std::string> SubscriptionManager::activeSubscriptionIds() const {
    std::vector<std::string> ids;
    ids.reserve(subscriptions_.size());
    for (const auto& [id, registered] : subscriptions_) ids.push_back(id);
    return ids;
}

Task<void> SubscriptionManager::notifyWrite(std::string storeId, std::string key) {
    // Taken in one step: subscriptions added or removed while this runs do not change the list.
    std::vector<Registered> matching;
    for (const auto& [id, registered] : subscriptions_) {
        if (registered.subscription.concerns(storeId, key)) matching.push_back(registered);
    }

    for (const auto& [subscription, liveQuery] : matching) {
        LiveQuery::Results results;
        try {
            auto refreshing = liveQuery->refresh(*storeManager_);
            results = co_await std::move(refreshing);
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

void SubscriptionManager::cleanup() {
    subscriptions_.clear();
    liveQueries_.clear();
    onUpdate_ = nullptr;
    log(kTag, "Cleaned up all subscriptions");
}

}  // namespace folivar
