/*
 * Fills and grows the map from op ids to numbers, choosing for each id between its actor's array
 * and the hashed table. A load passes a layout to reserve, which sizes both before ids are added.
 * Afterwards emplace tries the array first and falls back to hashing. An id lives in one of the
 * two, which holds because emplace looks in both before adding.
 */
#include "crdt/OpIdIndex.h"

namespace crdt {

void OpIdIndex::reserve(const Layout& layout) {
    std::size_t hashedIds = layout.unlisted_;
    if (runs_.size() < layout.spans_.size()) runs_.resize(layout.spans_.size());
    for (std::size_t actor = 0; actor < layout.spans_.size(); ++actor) {
        const Layout::Span& span = layout.spans_[actor];
        if (span.count == 0) continue;
        Run& run = runs_[actor];
        if (!run.values.empty() || run.hashedOnly) {
            hashedIds += span.count;  // at most: some may still land in the array
            continue;
        }
        std::uint64_t width = span.last - span.first + 1;
        // With 10 ids the limit is 4 * 10 + 64 = 104 counters: a span of 1 to 104 gets an array, 1
        // to 105 is hashed.
        if (width > kCountersPerId * span.count + kSpareCounters) {
            run.hashedOnly = true;
            hashedIds += span.count;
            continue;
        }
        run.base = span.first;
        run.values.assign(width, kAbsent);
    }
    hashed_.reserve(hashed_.size() + hashedIds);
}

bool OpIdIndex::emplace(OpKey id, std::uint32_t value) {
    if (id == 0) throw std::invalid_argument("op id 0");
    if (find(id)) return false;
    if (value == kAbsent || !placeInRun(id, value)) hashed_.insert(id, value);
    ++size_;
    return true;
}

// Into the actor's array when the id falls inside it, or just past its end while the array
// stays dense (ops made after a load take an actor's next counters).
bool OpIdIndex::placeInRun(OpKey id, std::uint32_t value) {
    auto actor = static_cast<std::uint32_t>(id);
    std::uint64_t counter = id >> 32;
    if (actor >= runs_.size()) {
        if (actor > size_ + kSpareActors) return false;
        runs_.resize(std::size_t{actor} + 1);
    }
    Run& run = runs_[actor];
    if (run.hashedOnly) return false;
    if (run.values.empty()) run.base = counter;
    if (counter < run.base) return false;
    std::uint64_t offset = counter - run.base;
    if (offset >= run.values.size()) {
        // The limit counts the new id too: an array holding one id at base 10 takes offsets below
        // 72, so counter 81 fits and 82 is hashed.
        if (offset >= kCountersPerId * (run.count + 1) + kSpareCounters) return false;
        run.values.resize(offset + 1, kAbsent);  // the vector doubles its room as it grows
    }
    run.values[offset] = value;
    ++run.count;
    return true;
}

void OpIdIndex::Hashed::reserve(std::size_t count) {
    if (count * kMaxLoadDenominator <= ids_.size() * kMaxLoadNumerator) return;
    std::size_t capacity = 16;
    while (count * kMaxLoadDenominator > capacity * kMaxLoadNumerator) capacity *= 2;
    rehash(capacity);
}

void OpIdIndex::Hashed::insert(OpKey id, std::uint32_t value) {
    // Also leaves at least one free place, without which the probe in placeOf could run forever.
    // Sixteen places hold 11 ids; the twelfth doubles them.
    reserve(size_ + 1);
    std::size_t place = placeOf(id);
    ids_[place] = id;
    values_[place] = value;
    ++size_;
}

void OpIdIndex::Hashed::rehash(std::size_t capacity) {
    decltype(ids_) oldIds(capacity, 0);
    Values oldValues(capacity, 0);
    oldIds.swap(ids_);
    oldValues.swap(values_);
    shift_ = 64;
    // Leaves the top bits of the product as the place: capacity 16 gives shift 60, so four bits.
    for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
    for (std::size_t i = 0; i < oldIds.size(); ++i) {
        if (oldIds[i] == 0) continue;
        std::size_t place = placeOf(oldIds[i]);
        ids_[place] = oldIds[i];
        values_[place] = oldValues[i];
    }
}

}  // namespace crdt
