/*
 * Matches a write against a subscription by store, then by key prefix; without a prefix every key
 * matches.
 */
#include "core/subscriptions/Subscription.h"

#include <algorithm>

namespace folivar {

bool Subscription::concerns(const std::string& storeId, const std::string& key) const {
    if (std::find(storeIds.begin(), storeIds.end(), storeId) == storeIds.end()) return false;
    return !query.prefix || key.starts_with(*query.prefix);
}

}  // namespace folivar
