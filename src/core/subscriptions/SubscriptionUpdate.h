#pragma once

#include "core/storage/StoreManager.h"

#include <memory>
#include <string>
#include <vector>

namespace folivar {

// One complete fresh result of a subscription: the rows of its stores in the subscription's
// store order, each store's keys in ascending order. The rows are shared, never changed once
// handed out (subscriptions asking the same query receive the same rows), and never null.
struct SubscriptionUpdate {
    using Result = StoreManager::ScanResult;

    std::string subscriptionId;
    // The page document that made the subscription.
    std::string documentId;
    std::shared_ptr<const std::vector<Result>> results;
};

}  // namespace folivar
