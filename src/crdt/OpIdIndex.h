#pragma once

#include "crdt/HugePageAllocator.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace crdt {

// Op ids (counter << 32 | actor number) to numbers (an op's index, an element's number).
// An actor's counters are nearly consecutive in real documents (one author typing takes every
// counter; several authors share the range between them), so an actor whose counters are
// dense enough keeps its values in an array indexed by counter: 4 bytes an id, where an
// open-addressed table of ids and values took about 24 and its zero-filling cost more than the
// lookups. Ids that do not fit there (an actor whose counters are spread thin, a counter far
// from its actor's others or below its first one) go to a hashed table. A lookup is O(1) for
// any id: a counter outside its actor's array only misses it.
class OpIdIndex {
public:
    using OpKey = std::uint64_t;

    // Every id a load is about to add, seen first so each actor's array is sized once, to its
    // smallest and largest counter, instead of grown.
    class Layout {
    public:
        // Actor numbers from 0 to actors - 1; ids of other actors will be hashed.
        explicit Layout(std::size_t actors) : spans_(actors) {}
        void add(OpKey id) {
            auto actor = static_cast<std::uint32_t>(id);
            if (actor >= spans_.size()) {
                ++unlisted_;
                return;
            }
            std::uint64_t counter = id >> 32;
            Span& span = spans_[actor];
            if (span.count == 0 || counter < span.first) span.first = counter;
            if (span.count == 0 || counter > span.last) span.last = counter;
            ++span.count;
        }

    private:
        friend class OpIdIndex;
        struct Span {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            std::size_t count = 0;
        };
        std::vector<Span> spans_;
        std::size_t unlisted_ = 0;
    };

    // Arrays for the actors of `layout` whose counters are dense, room in the hashed table for
    // the rest. Actors that already hold ids keep what they have.
    void reserve(const Layout& layout);
    // Adds `id` -> `value` unless `id` is there already; true when added.
    bool emplace(OpKey id, std::uint32_t value);
    const std::uint32_t* find(OpKey id) const {
        auto actor = static_cast<std::uint32_t>(id);
        if (actor < runs_.size()) {
            const Run& run = runs_[actor];
            // Unsigned: a counter below the array's first one wraps around and misses it too.
            std::uint64_t offset = (id >> 32) - run.base;
            if (offset < run.values.size() && run.values[offset] != kAbsent) return &run.values[offset];
        }
        return hashed_.find(id);
    }
    std::uint32_t at(OpKey id) const {
        const std::uint32_t* value = find(id);
        if (!value) throw std::out_of_range("unknown op id");
        return *value;
    }
    bool contains(OpKey id) const { return find(id) != nullptr; }
    std::size_t size() const { return size_; }
    // How many of the ids are in the hashed table rather than in an actor's array.
    std::size_t hashedSize() const { return hashed_.size(); }

private:
    // Marks a free place in an actor's array; a value equal to it is hashed instead.
    static constexpr std::uint32_t kAbsent = 0xffffffffu;
    // An array may span at most this many counters per id it holds, plus kSpareCounters: at
    // most 16 bytes an id, still below the hashed table's 17-34 (12-byte places, 35-70% taken).
    static constexpr std::uint64_t kCountersPerId = 4;
    static constexpr std::uint64_t kSpareCounters = 64;
    // The table of actors grows, one entry per actor number up to the one asked for, only as
    // far as there are ids plus this many: a stray actor number cannot make it large.
    static constexpr std::size_t kSpareActors = 64;

    using Values = std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>>;

    // One actor's array: values[counter - base], kAbsent where no id is.
    struct Run {
        std::uint64_t base = 0;
        std::size_t count = 0;
        bool hashedOnly = false;  // laid out as too sparse: all its ids stay hashed
        Values values;
    };

    // Open-addressed, at most 70% full. Ids are never 0, so 0 marks a free place.
    class Hashed {
    public:
        void reserve(std::size_t count);
        // `id` must not be there yet.
        void insert(OpKey id, std::uint32_t value);
        const std::uint32_t* find(OpKey id) const {
            if (id == 0 || ids_.empty()) return nullptr;
            std::size_t place = placeOf(id);
            return ids_[place] == id ? &values_[place] : nullptr;
        }
        std::size_t size() const { return size_; }

    private:
        static constexpr std::size_t kMaxLoadNumerator = 7;
        static constexpr std::size_t kMaxLoadDenominator = 10;

        // The place holding `id`, or the free place where it would go.
        std::size_t placeOf(OpKey id) const {
            std::size_t mask = ids_.size() - 1;
            std::size_t place = (id * 0x9E3779B97F4A7C15ull) >> shift_;
            while (ids_[place] != 0 && ids_[place] != id) place = (place + 1) & mask;
            return place;
        }
        void rehash(std::size_t capacity);

        std::vector<OpKey, HugePageAllocator<OpKey>> ids_;
        Values values_;
        std::size_t size_ = 0;
        unsigned shift_ = 64;
    };

    bool placeInRun(OpKey id, std::uint32_t value);

    std::vector<Run> runs_;  // by actor number
    Hashed hashed_;
    std::size_t size_ = 0;
};

}  // namespace crdt
