#pragma once

#include "core/index/ScanQuery.h"
#include "core/storage/StoreManager.h"
#include "core/subscriptions/LiveQuery.h"
#include "core/subscriptions/Subscription.h"
#include "core/subscriptions/SubscriptionUpdate.h"
#include "platform/ActorChecker.h"
#include "platform/Executor.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace folivar {

// The live queries of one session, kept in memory only. After each write it is told about, it
// brings every subscription the write concerns (same store, key within the prefix) up to date
// and hands the whole result to the update callback. Results are kept between writes and
// updated from the keys written since, and subscriptions that ask the same query share one
// (LiveQuery); what is delivered always equals a full re-run at that moment. An actor on the
// core executor: notifications, subscribes and unsubscribes interleave where a notification
// waits (for a store, or for the callback).
//
// Every subscription belongs to the page document that made it (one load of a page; the empty
// id stands for a caller without one). Ids are the document's own: two documents may both use
// "sub_1", and each keeps its own subscription.
//
// What callers may rely on:
// - notifyWrite() never fails; it returns after every update it produced has been delivered,
//   one subscription after another, each callback awaited to its end.
// - A re-run whose index query fails is logged and delivers nothing for that write only.
// - A subscription removed (unsubscribe, dropSubscriptions, or replaced under its id) is not
//   re-run or delivered again, not even by a notification already under way.
// - After cleanup() nothing is delivered, not even by a notification already under way.
class SubscriptionManager {
public:
    // The tag of its log lines.
    static constexpr const char* kTag = "SubscriptionManager";

    using UpdateCallback = std::function<Task<void>(SubscriptionUpdate update)>;
    using Result = SubscriptionUpdate::Result;

    explicit SubscriptionManager(std::shared_ptr<StoreManager> storeManager);

    // Replaces the callback; updates produced while none is set are dropped. The callback must
    // not throw; if it does, the failure is swallowed and the next subscription is served.
    void setOnUpdate(UpdateCallback callback);

    // Registers (or replaces) the subscription `id` of `documentId`, then returns its first
    // result: what the store manager's scanAll gives at that moment. The subscription stays
    // registered when that scan fails. The registration happens before the first wait.
    Task<std::vector<Result>> subscribe(std::string id, std::vector<std::string> storeIds, ScanQuery query,
                                        std::string documentId = {});
    void unsubscribe(const std::string& id, const std::string& documentId = {});
    // Removes every subscription of `documentId`, for a document that has gone.
    void dropSubscriptions(const std::string& documentId);
    // The ids of every document's subscriptions (an id used by two documents is there twice).
    std::vector<std::string> activeSubscriptionIds() const;
    // The ids of the subscriptions of `documentId`.
    std::vector<std::string> activeSubscriptionIds(const std::string& documentId) const;

    Task<void> notifyWrite(std::string storeId, std::string key);
    Task<void> notifyDelete(std::string storeId, std::string key);

    // Drops every subscription and the callback.
    void cleanup();

private:
    // (document id, subscription id); a document's subscriptions are neighbours.
    using Key = std::pair<std::string, std::string>;
    // What a notification under way needs of a registration, shared with it so that it sees a
    // removal meanwhile.
    struct Delivery {
        std::string subscriptionId;
        std::string documentId;
        std::shared_ptr<LiveQuery> liveQuery;
        // Cleared when the registration is removed or replaced under its key.
        bool current = true;
    };
    // The subscription itself stays in the registry, where matching a write reads it.
    struct Registered {
        Subscription subscription;
        std::shared_ptr<Delivery> delivery;
    };

    using Registry = std::map<Key, Registered>;

    // Registers the subscription under its document and id, in place of one already there.
    void add(Subscription subscription, std::shared_ptr<LiveQuery> liveQuery);
    // The first entry of `documentId`'s subscriptions, and the one past its last.
    std::pair<Registry::const_iterator, Registry::const_iterator> range(const std::string& documentId) const;

    // The live query of these store ids and query: the one a subscription already has, or new.
    std::shared_ptr<LiveQuery> liveQueryFor(const std::vector<std::string>& storeIds, const ScanQuery& query);

    std::shared_ptr<StoreManager> storeManager_;
    Registry subscriptions_;
    // Live queries by the JSON text of their store ids and query; held by their subscriptions.
    std::map<std::string, std::weak_ptr<LiveQuery>> liveQueries_;
    UpdateCallback onUpdate_;
    ActorChecker actorChecker_{"SubscriptionManager"};
};

}  // namespace folivar
