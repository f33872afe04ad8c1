#include "core/subscriptions/LiveQuery.h"

#include <algorithm>
#include <set>

namespace folivar {

LiveQuery::LiveQuery(std::vector<std::string> storeIds, ScanQuery query)
    : storeIds_(std::move(storeIds)), query_(std::move(query)) {}

Task<LiveQuery::Results> LiveQuery::refresh(StoreManager& storeManager) {
    // Every store first: an opening may wait, and from here on the work is one step, so no write
    // can come between reading an index's position and its rows.
    std::vector<std::shared_ptr<Store>> stores;
    stores.reserve(storeIds_.size());
    for (const auto& storeId : storeIds_) {
        stores.push_back(co_await storeManager.getStore(storeId));
    }
    try {
        if (!results_ || !update(stores)) rebuild(stores);
    } catch (...) {
        results_.reset();
        segments_.clear();
        throw;
    }
    co_return results_;
}

void LiveQuery::rebuild(const std::vector<std::shared_ptr<Store>>& stores) {
    auto results = std::make_shared<std::vector<Result>>();
    std::vector<Segment> segments;
    segments.reserve(stores.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
        Segment segment;
        if (const auto& store = stores[i]) {
            auto& index = store->indexManager();
            segment.present = true;
            segment.position = index.position();
            for (auto& [key, value] : index.scanValues(query_.prefix, query_.filter)) {
                results->push_back(Result{storeIds_[i], std::move(key), std::move(value)});
            }
        }
        segment.end = results->size();
        segments.push_back(segment);
    }
    results_ = std::move(results);
    segments_ = std::move(segments);
}

bool LiveQuery::update(const std::vector<std::shared_ptr<Store>>& stores) {
    // All histories are checked before anything changes, so a false leaves the result whole.
    std::vector<std::vector<std::string>> written(stores.size());
    std::vector<IndexManager::Position> positions(stores.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (!stores[i] != !segments_[i].present) return false;
        if (!stores[i]) continue;
        positions[i] = segments_[i].position;
        auto keys = stores[i]->indexManager().keysWrittenSince(positions[i]);
        if (!keys) return false;
        written[i] = std::move(*keys);
    }
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (!stores[i]) continue;
        // A key written several times is looked up once, for its latest row.
        const std::set<std::string> keys(written[i].begin(), written[i].end());
        for (const auto& key : keys) {
            if (query_.prefix && !key.starts_with(*query_.prefix)) continue;
            applyKey(i, stores[i]->indexManager(), key);
        }
        segments_[i].position = positions[i];
    }
    return true;
}

void LiveQuery::applyKey(std::size_t segment, IndexManager& index, const std::string& key) {
    auto value = index.scanValue(key, query_.filter);
    const auto begin = static_cast<std::ptrdiff_t>(segment == 0 ? 0 : segments_[segment - 1].end);
    const auto end = static_cast<std::ptrdiff_t>(segments_[segment].end);
    const auto& current = *results_;
    // Keys compare as byte strings, as the index orders them.
    const auto found = std::lower_bound(current.begin() + begin, current.begin() + end, key,
                                        [](const Result& row, const std::string& wanted) { return row.key < wanted; });
    const bool present = found != current.begin() + end && found->key == key;
    if (!present && !value) return;
    const auto offset = found - current.begin();
    auto& results = ownResults();
    const auto at = results.begin() + offset;
    if (present && value) {
        at->value = std::move(*value);
        return;
    }
    if (present) {
        results.erase(at);
        for (auto i = segment; i < segments_.size(); ++i) --segments_[i].end;
    } else {
        results.insert(at, Result{storeIds_[segment], key, std::move(*value)});
        for (auto i = segment; i < segments_.size(); ++i) ++segments_[i].end;
    }
}

std::vector<LiveQuery::Result>& LiveQuery::ownResults() {
    // Somebody still holds the result handed out last: it stays as it was.
    if (results_.use_count() > 1) results_ = std::make_shared<std::vector<Result>>(*results_);
    return *results_;
}

}  // namespace folivar
