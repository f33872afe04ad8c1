#pragma once

#include <cstdint>

namespace folivar {

// The sync badge state of one store: `pending` with the number of its documents the relay has
// not confirmed yet (unsynced documents plus pending deletions), `synced` when connected with
// nothing outstanding, `offline` without a connected sync engine. Two values are equal when
// they have the same case and, for `pending`, the same count.
class StoreSyncStatus {
public:
    enum class Case { pending, synced, offline };

    static StoreSyncStatus pending(std::int64_t count) { return {Case::pending, count}; }
    static StoreSyncStatus synced() { return {Case::synced, 0}; }
    static StoreSyncStatus offline() { return {Case::offline, 0}; }

    Case kind() const { return kind_; }
    // The outstanding documents of `pending`; 0 for the other cases.
    std::int64_t count() const { return count_; }

    friend bool operator==(const StoreSyncStatus&, const StoreSyncStatus&) = default;

private:
    StoreSyncStatus(Case kind, std::int64_t count) : kind_(kind), count_(count) {}

    Case kind_;
    std::int64_t count_;
};

}  // namespace folivar
