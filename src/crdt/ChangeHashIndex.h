#pragma once

#include "crdt/ChangeHash.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace crdt {

// Change hashes to change numbers in one open-addressed table of numbers. The hashes stay in
// the change records, found through `hashOf(number)` (which every call must answer from the
// same records), so a change costs 4 bytes here where a node-based map kept a copy of its hash
// in a node allocated for it alone.
class ChangeHashIndex {
public:
    template <class HashOf>
    std::optional<std::uint32_t> find(const ChangeHash& hash, const HashOf& hashOf) const {
        if (numbers_.empty()) return std::nullopt;
        std::size_t mask = numbers_.size() - 1;
        for (std::size_t place = startOf(hash);; place = (place + 1) & mask) {
            std::uint32_t number = numbers_[place];
            if (number == kFree) return std::nullopt;
            if (hashOf(number) == hash) return number;
        }
    }
    // Adds change `number`, whose hash is not in the table yet.
    template <class HashOf>
    void add(std::uint32_t number, const HashOf& hashOf) {
        reserve(size_ + 1, hashOf);
        put(number, hashOf(number));
        ++size_;
    }
    template <class HashOf>
    void reserve(std::size_t count, const HashOf& hashOf) {
        if (count * 10 <= numbers_.size() * 7) return;  // at most 70% of places taken
        std::size_t capacity = 16;
        while (count * 10 > capacity * 7) capacity *= 2;
        std::vector<std::uint32_t> old(capacity, kFree);
        old.swap(numbers_);
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
        for (std::uint32_t number : old) {
            if (number != kFree) put(number, hashOf(number));
        }
    }

private:
    static constexpr std::uint32_t kFree = 0xffffffffu;

    // Hashes are SHA-256 digests, so their first bytes are as good a place as any.
    std::size_t startOf(const ChangeHash& hash) const {
        std::uint64_t prefix;
        std::memcpy(&prefix, hash.bytes.data(), sizeof prefix);
        return static_cast<std::size_t>(prefix >> shift_);
    }
    void put(std::uint32_t number, const ChangeHash& hash) {
        std::size_t mask = numbers_.size() - 1;
        std::size_t place = startOf(hash);
        while (numbers_[place] != kFree) place = (place + 1) & mask;
        numbers_[place] = number;
    }

    std::vector<std::uint32_t> numbers_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace crdt
