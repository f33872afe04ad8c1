#pragma once

#include "crdt/HugePageAllocator.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace crdt {

// Op ids to numbers (an op's index, an element's number) in one open-addressed table. A
// node-based map made one allocation per op, and for a large document those nodes, scattered
// over fresh pages, cost more to build than the ops themselves. Ids are never 0 (counters
// start at 1), so 0 marks a free place.
class OpIdIndex {
public:
    using OpKey = std::uint64_t;

    void reserve(std::size_t count) {
        if (count * kMaxLoadDenominator > ids_.size() * kMaxLoadNumerator) rehash(capacityFor(count));
    }
    // Adds `id` -> `value` unless `id` is there already; true when added.
    bool emplace(OpKey id, std::uint32_t value) {
        if (id == 0) throw std::invalid_argument("op id 0");
        reserve(size_ + 1);
        std::size_t place = placeOf(id);
        if (ids_[place] == id) return false;
        ids_[place] = id;
        values_[place] = value;
        ++size_;
        return true;
    }
    const std::uint32_t* find(OpKey id) const {
        if (id == 0 || ids_.empty()) return nullptr;
        std::size_t place = placeOf(id);
        return ids_[place] == id ? &values_[place] : nullptr;
    }
    std::uint32_t at(OpKey id) const {
        const std::uint32_t* value = find(id);
        if (!value) throw std::out_of_range("unknown op id");
        return *value;
    }
    bool contains(OpKey id) const { return find(id) != nullptr; }
    std::size_t size() const { return size_; }

private:
    static constexpr std::size_t kMaxLoadNumerator = 7;  // at most 70% of places taken
    static constexpr std::size_t kMaxLoadDenominator = 10;

    static std::size_t capacityFor(std::size_t count) {
        std::size_t capacity = 16;
        while (count * kMaxLoadDenominator > capacity * kMaxLoadNumerator) capacity *= 2;
        return capacity;
    }
    // The place holding `id`, or the free place where it would go.
    std::size_t placeOf(OpKey id) const {
        std::size_t mask = ids_.size() - 1;
        std::size_t place = (id * 0x9E3779B97F4A7C15ull) >> shift_;
        while (ids_[place] != 0 && ids_[place] != id) place = (place + 1) & mask;
        return place;
    }
    void rehash(std::size_t capacity) {
        Ids oldIds(capacity, 0);
        Values oldValues(capacity, 0);
        oldIds.swap(ids_);
        oldValues.swap(values_);
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
        for (std::size_t i = 0; i < oldIds.size(); ++i) {
            if (oldIds[i] == 0) continue;
            std::size_t place = placeOf(oldIds[i]);
            ids_[place] = oldIds[i];
            values_[place] = oldValues[i];
        }
    }

    using Ids = std::vector<OpKey, HugePageAllocator<OpKey>>;
    using Values = std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>>;
    Ids ids_;
    Values values_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace crdt
