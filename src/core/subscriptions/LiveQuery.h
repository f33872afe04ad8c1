#pragma once

#include "core/index/ScanQuery.h"
#include "core/index/IndexManager.h"
#include "core/storage/StoreManager.h"
#include "platform/Executor.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace folivar {

// One distinct live query (store ids and scan query) with its current result, shared by every
// subscription that asks exactly this, so that identical subscriptions are worked out once.
// An object of the core executor, used by SubscriptionManager.
//
// The result always equals a full re-run: the stores in the order of `storeIds`, each store's
// rows in key order, as Store::scan gives them. It is kept between writes together with each
// store index's position, and brought up to date from the keys written since (each looked up
// once); whenever that history cannot be told (another store object, another connection's
// commit, too many writes since) the stores are scanned in full again.
//
// A result handed out is never changed afterwards: while somebody still holds it, the next
// update works on a copy.
class LiveQuery {
public:
    using Result = StoreManager::ScanResult;
    using Results = std::shared_ptr<const std::vector<Result>>;

    LiveQuery(std::vector<std::string> storeIds, ScanQuery query);

    LiveQuery(const LiveQuery&) = delete;
    LiveQuery& operator=(const LiveQuery&) = delete;

    // The current result. Throws the error of an index query, and then keeps nothing, so the
    // next call scans in full.
    Task<Results> refresh(StoreManager& storeManager);

private:
    // The rows of one entry of storeIds: [previous segment's end, end) of results_.
    struct Segment {
        bool present = false;
        IndexManager::Position position;
        std::size_t end = 0;
    };

    void rebuild(const std::vector<std::shared_ptr<Store>>& stores);
    // Applies the keys written since the segments' positions; false when they cannot be told.
    bool update(const std::vector<std::shared_ptr<Store>>& stores);
    void applyKey(std::size_t segment, IndexManager& index, const std::string& key);
    std::vector<Result>& ownResults();

    std::vector<std::string> storeIds_;
    ScanQuery query_;
    std::shared_ptr<std::vector<Result>> results_;
    std::vector<Segment> segments_;
};

}  // namespace folivar
