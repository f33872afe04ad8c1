#pragma once

#include "core/storage/StoreManager.h"

#include <string>
#include <vector>

namespace folivar {

// One complete fresh result of a subscription: the rows of its stores in the subscription's
// store order, each store's keys in ascending order.
struct SubscriptionUpdate {
    using Result = StoreManager::ScanResult;

    std::string subscriptionId;
    std::vector<Result> results;
};

}  // namespace folivar
