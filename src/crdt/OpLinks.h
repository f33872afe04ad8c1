#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace crdt {

// An op's predecessors and successors as one list, predecessors first. An op nearly always has
// at most two of them together (a typed character gains a successor when it is deleted, a
// delete has one predecessor, an overwritten value one of each), so two ids are kept in place
// and only longer lists go to the heap: one list where there were two makes an op record 72
// bytes instead of 80, and a long document holds one record per op.
class OpLinks {
public:
    using Id = std::uint64_t;

    OpLinks() = default;
    OpLinks(const OpLinks& other) { copyFrom(other); }
    OpLinks(OpLinks&& other) noexcept { takeFrom(other); }
    OpLinks& operator=(const OpLinks& other) {
        if (this != &other) {
            release();
            copyFrom(other);
        }
        return *this;
    }
    OpLinks& operator=(OpLinks&& other) noexcept {
        if (this != &other) {
            release();
            takeFrom(other);
        }
        return *this;
    }
    ~OpLinks() { release(); }

    std::span<Id> pred() { return {data(), predCount_}; }
    std::span<const Id> pred() const { return {data(), predCount_}; }
    std::span<Id> succ() { return {data() + predCount_, succCount_}; }
    std::span<const Id> succ() const { return {data() + predCount_, succCount_}; }

    // Replaces the predecessors; the successors stay.
    void setPred(std::span<const Id> ids) {
        OpLinks next;
        next.predCount_ = static_cast<std::uint32_t>(ids.size());
        next.succCount_ = succCount_;
        Id* to = next.inline_;
        if (next.onHeap()) to = next.heap_ = new Id[capacityFor(next.count())];
        std::copy(ids.begin(), ids.end(), to);
        std::copy(succ().begin(), succ().end(), to + ids.size());
        *this = std::move(next);
    }
    void addPred(Id id) {
        insertAt(predCount_, id);
        ++predCount_;
    }
    // Inserts `id` at `position` among the successors.
    void insertSucc(std::size_t position, Id id) {
        insertAt(predCount_ + static_cast<std::uint32_t>(position), id);
        ++succCount_;
    }
    void addSucc(Id id) { insertSucc(succCount_, id); }

private:
    static constexpr std::uint32_t kInline = 2;

    // On the heap exactly while there are more ids than fit in place, in a block of the
    // smallest power of two (at least four) that holds them.
    static std::uint32_t capacityFor(std::uint32_t count) { return std::max<std::uint32_t>(4, std::bit_ceil(count)); }
    std::uint32_t count() const { return predCount_ + succCount_; }
    bool onHeap() const { return count() > kInline; }
    Id* data() { return onHeap() ? heap_ : inline_; }
    const Id* data() const { return onHeap() ? heap_ : inline_; }

    // Puts `id` at `index` of the whole list, moving the rest up; the caller then counts it
    // as a predecessor or a successor.
    void insertAt(std::uint32_t index, Id id) {
        std::uint32_t size = count();
        Id* from = data();
        if (size + 1 <= kInline || (size > kInline && size + 1 <= capacityFor(size))) {
            std::memmove(from + index + 1, from + index, (size - index) * sizeof(Id));
            from[index] = id;
            return;
        }
        Id* to = new Id[capacityFor(size + 1)];
        std::memcpy(to, from, index * sizeof(Id));
        to[index] = id;
        std::memcpy(to + index + 1, from + index, (size - index) * sizeof(Id));
        if (size > kInline) delete[] heap_;
        heap_ = to;
    }

    void copyFrom(const OpLinks& other) {
        predCount_ = other.predCount_;
        succCount_ = other.succCount_;
        if (other.onHeap()) {
            heap_ = new Id[capacityFor(count())];
            std::memcpy(heap_, other.heap_, count() * sizeof(Id));
        } else {
            std::memcpy(inline_, other.inline_, sizeof inline_);
        }
    }
    void takeFrom(OpLinks& other) {
        predCount_ = other.predCount_;
        succCount_ = other.succCount_;
        std::memcpy(inline_, other.inline_, sizeof inline_);  // the ids, or the heap block's address
        other.predCount_ = other.succCount_ = 0;
    }
    void release() {
        if (onHeap()) delete[] heap_;
        predCount_ = succCount_ = 0;
    }

    union {
        Id inline_[kInline] = {};
        Id* heap_;
    };
    std::uint32_t predCount_ = 0;
    std::uint32_t succCount_ = 0;
};

}  // namespace crdt
