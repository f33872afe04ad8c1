/*
 * Keeps the registered subscriptions and, after a write, refreshes those it may concern and passes
 * their results to the callback. Subscriptions with the same stores and query share one LiveQuery,
 * which their deliveries keep alive while the lookup table refers to it only weakly. Removing or
 * replacing a subscription clears the `current` flag of its delivery; a notification already under
 * way works from its own list and relies on that flag to skip it.
 */
#include "core/subscriptions/SubscriptionManager.h"

#include "platform/Error.h"
#include "platform/Log.h"

namespace folivar {

SubscriptionManager::SubscriptionManager(std::shared_ptr<StoreManager> storeManager)
    : storeManager_(std::move(storeManager)) {}

void SubscriptionManager::setOnUpdate(UpdateCallback callback) {
    actorChecker_.check();
    onUpdate_ = std::move(callback);
}

Task<std::vector<SubscriptionManager::Result>> SubscriptionManager::subscribe(std::string id,
                                                                              std::vector<std::string> storeIds,
                                                                              ScanQuery query, std::string documentId) {
    actorChecker_.check();
    // Must come before the next statement, which moves the store ids and the query away.
    auto liveQuery = liveQueryFor(storeIds, query);
    Subscription subscription{std::move(id), std::move(storeIds), std::move(query), std::move(documentId)};
    // Registered before the first wait, so a write that arrives during the initial refresh already
    // finds the subscription.
    add(std::move(subscription), liveQuery);
    // The first result is the live query's own, so the first write after subscribing updates it
    // from the written keys instead of scanning every store again.
    LiveQuery::Results results = co_await liveQuery->refresh(*storeManager_);
    // The rows are copied, because the vector behind `results` is shared with the live query.
    co_return *results;
}

void SubscriptionManager::add(Subscription subscription, std::shared_ptr<LiveQuery> liveQuery) {
    Key key{subscription.documentId, subscription.id};
    auto delivery = std::make_shared<Delivery>(subscription.id, subscription.documentId, std::move(liveQuery));
    Registered registered{std::move(subscription), std::move(delivery)};
    // try_emplace leaves its arguments unmoved when the key exists, so `registered` is still whole
    // for the replacement below.
    const auto [entry, inserted] = subscriptions_.try_emplace(std::move(key), std::move(registered));
    if (inserted) return;
    // The flag belongs to the old delivery and must be cleared before the assignment lets go of
    // it.
    entry->second.delivery->current = false;
    entry->second = std::move(registered);
}

std::shared_ptr<LiveQuery> SubscriptionManager::liveQueryFor(const std::vector<std::string>& storeIds,
                                                             const ScanQuery& query) {
    std::string identity;
    try {
        JSONArray ids(storeIds.begin(), storeIds.end());
        // Store order is part of the identity: a, b and b, a get separate live queries, as their
        // rows come in a different order.
        identity = JSONValue(JSONObject{{"storeIds", std::move(ids)}, {"query", query.toJSON()}}).encode();
    } catch (const JSONEncodingError&) {
        // A filter that cannot be written as text (NaN) is asked by nobody else.
        return std::make_shared<LiveQuery>(storeIds, query);
    }
    // Entries whose last subscription has gone are swept on each lookup, which keeps the table
    // from growing with abandoned queries.
    std::erase_if(liveQueries_, [](const auto& entry) { return entry.second.expired(); });
    // A miss leaves an empty entry under this identity, which is filled below.
    if (auto shared = liveQueries_[identity].lock()) return shared;
    auto liveQuery = std::make_shared<LiveQuery>(storeIds, query);
    liveQueries_[identity] = liveQuery;
    return liveQuery;
}

void SubscriptionManager::unsubscribe(const std::string& id, const std::string& documentId) {
    actorChecker_.check();
    if (auto found = subscriptions_.find(Key{documentId, id}); found != subscriptions_.end()) {
        found->second.delivery->current = false;
        subscriptions_.erase(found);
    }
}

void SubscriptionManager::dropSubscriptions(const std::string& documentId) {
    actorChecker_.check();
    const auto [first, last] = range(documentId);
    // The flags go first, since erasing destroys the entries that lead to them.
    for (auto entry = first; entry != last; ++entry) entry->second.delivery->current = false;
    subscriptions_.erase(first, last);
}

auto SubscriptionManager::range(const std::string& documentId) const
    -> std::pair<Registry::const_iterator, Registry::const_iterator> {
    // Relies on keys being ordered by document first, which puts one document's subscriptions side
    // by side.
    const auto first = subscriptions_.lower_bound(Key{documentId, ""});
    auto last = first;
    while (last != subscriptions_.end() && last->first.first == documentId) ++last;
    return {first, last};
}

std::vector<std::string> SubscriptionManager::activeSubscriptionIds() const {
    actorChecker_.check();
    std::vector<std::string> ids;
    ids.reserve(subscriptions_.size());
    // Covers all documents, so an id used by two of them appears twice.
    for (const auto& [key, registered] : subscriptions_) ids.push_back(key.second);
    return ids;
}

std::vector<std::string> SubscriptionManager::activeSubscriptionIds(const std::string& documentId) const {
    actorChecker_.check();
    std::vector<std::string> ids;
    const auto [first, last] = range(documentId);
    for (auto entry = first; entry != last; ++entry) ids.push_back(entry->first.second);
    return ids;
}

Task<void> SubscriptionManager::notifyWrite(std::string storeId, std::string key) {
    actorChecker_.check();
    // Taken in one step: subscriptions added or removed while this runs do not change the list.
    std::vector<std::shared_ptr<const Delivery>> matching;
    // The list shares ownership of the deliveries, so they outlive a removal from the registry
    // during the waits below.
    for (const auto& [subscriptionKey, registered] : subscriptions_) {
        if (registered.subscription.concerns(storeId, key)) matching.push_back(registered.delivery);
    }

    for (const auto& delivery : matching) {
        // One removed meanwhile belongs to nobody any more (often a page that has gone).
        if (!delivery->current) continue;
        LiveQuery::Results results;
        try {
            // When several matching subscriptions share a live query, the first refresh applies
            // the written key and later ones find it already applied.
            results = co_await delivery->liveQuery->refresh(*storeManager_);
        } catch (const std::exception& failure) {
            // One failing query is logged and the remaining subscriptions are still served.
            log(kTag, "Error re-running query for " + delivery->subscriptionId + ": " + errorText(failure));
            continue;
        }
        // A copy: the callback may be replaced or cleared while its coroutine runs.
        const auto callback = onUpdate_;
        // Checked again because the subscription may have been removed while the refresh waited.
        if (!callback || !delivery->current) continue;
        try {
            // Named first: see Task.
            SubscriptionUpdate update{delivery->subscriptionId, delivery->documentId, std::move(results)};
            // Updates go out one at a time: the next query is refreshed only once this callback
            // has finished.
            co_await callback(std::move(update));
        } catch (const std::exception&) {
            // The callback's own failure is not the writer's concern.
        }
    }
}

Task<void> SubscriptionManager::notifyDelete(std::string storeId, std::string key) {
    actorChecker_.check();
    // A deletion needs no path of its own: the refresh looks the key up, finds no value and takes
    // its row out of the result.
    co_await notifyWrite(std::move(storeId), std::move(key));
}

void SubscriptionManager::cleanup() {
    actorChecker_.check();
    // Tells a notification still running to skip its remaining deliveries, which clearing the
    // registry alone would not do.
    for (const auto& [subscriptionKey, registered] : subscriptions_) registered.delivery->current = false;
    subscriptions_.clear();
    liveQueries_.clear();
    onUpdate_ = nullptr;
    log(kTag, "Cleaned up all subscriptions");
}

}  // namespace folivar
