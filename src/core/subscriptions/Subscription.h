#pragma once

#include "core/index/ScanQuery.h"

#include <string>
#include <vector>

namespace folivar {

// One live query: a scan over `storeIds` (in this order) with `query`, registered under `id` by
// the page document `documentId`. Each document picks its ids alone, so an id names a
// subscription only together with its document.
struct Subscription {
    std::string id;
    std::vector<std::string> storeIds;
    ScanQuery query;
    std::string documentId = {};

    // Whether a write of `key` in `storeId` may change the result: the store is one of the
    // subscription's and the key begins with its prefix. The filter plays no part.
    bool concerns(const std::string& storeId, const std::string& key) const;
};

}  // namespace folivar
