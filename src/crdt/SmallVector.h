/*
 * Stores up to N elements inside the object and moves to a heap block beyond that. The inline
 * array and the heap pointer share a union, and capacity_ alone says which is live: N means
 * inline, more means heap. Access goes through data(), which makes that choice anew, so insert()
 * works with an offset until growth is done. Elements are moved as raw bytes and never destroyed
 * one by one.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>

namespace crdt {

// A vector of plain values that keeps up to N of them in place. The ops of a map key or list
// element, and the predecessors an op is given, are one or two entries nearly always; a heap
// block for each was most of what a large document allocated, and page faults on those blocks
// were much of its load time.
template <class T, std::uint32_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<T*>;
    using const_reverse_iterator = std::reverse_iterator<const T*>;

    SmallVector() = default;
    SmallVector(std::initializer_list<T> values) { append(values.begin(), values.size()); }
    SmallVector(const SmallVector& other) { append(other.data(), other.size_); }
    SmallVector(SmallVector&& other) noexcept { takeFrom(other); }
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) {
            size_ = 0;
            append(other.data(), other.size_);
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            // takeFrom() overwrites the union, so an owned block has to be released before.
            freeHeap();
            takeFrom(other);
        }
        return *this;
    }
    ~SmallVector() { freeHeap(); }

    T* data() { return onHeap() ? heap_ : inline_; }
    const T* data() const { return onHeap() ? heap_ : inline_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size_ - 1]; }
    const T& back() const { return data()[size_ - 1]; }

    void clear() { size_ = 0; }
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(static_cast<std::uint32_t>(capacity));
    }
    // `value` is a copy, so pushing an element of this same vector survives the release of the old
    // block in grow().
    void push_back(T value) {
        if (size_ == capacity_) grow(capacity_ * 2);
        data()[size_++] = value;
    }
    T* insert(const T* position, T value) {
        // grow() may release the block `position` points into, so only the offset is kept across
        // it.
        auto offset = static_cast<std::uint32_t>(position - data());
        if (size_ == capacity_) grow(capacity_ * 2);
        T* at = data() + offset;
        std::memmove(at + 1, at, (size_ - offset) * sizeof(T));
        *at = value;
        ++size_;
        return at;
    }
    // `position` must refer to an element: the unsigned size_ - offset - 1 is 0 for the last one
    // and would wrap for end().
    T* erase(const T* position) {
        auto offset = static_cast<std::uint32_t>(position - data());
        T* at = data() + offset;
        std::memmove(at, at + 1, (size_ - offset - 1) * sizeof(T));
        --size_;
        return at;
    }

    bool operator==(const SmallVector& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

private:
    bool onHeap() const { return capacity_ > N; }
    void append(const T* values, std::size_t count) {
        reserve(size_ + count);
        if (count > 0) std::memcpy(data() + size_, values, count * sizeof(T));
        size_ += static_cast<std::uint32_t>(count);
    }
    void grow(std::uint32_t capacity) {
        // More than N slots is what marks the heap, hence the floor. With N = 2, the third
        // push_back asks for 4.
        capacity = std::max<std::uint32_t>(capacity, N + 1);
        T* block = new T[capacity];
        // Copied before heap_ is set, since that write lands on the inline elements.
        if (size_ > 0) std::memcpy(block, data(), size_ * sizeof(T));
        freeHeap();
        heap_ = block;
        capacity_ = capacity;
    }
    void freeHeap() {
        if (onHeap()) delete[] heap_;
        // Marks the vector inline again, so a second call frees nothing; size_ is left to the
        // caller.
        capacity_ = N;
    }
    void takeFrom(SmallVector& other) {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (other.onHeap()) {
            heap_ = other.heap_;
        } else {
            std::memcpy(inline_, other.inline_, sizeof inline_);
        }
        // The source becomes an empty inline vector, so its destructor does not free the block
        // taken here.
        other.size_ = 0;
        other.capacity_ = N;
    }

    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = N;
    union {
        T inline_[N] = {};
        T* heap_;
    };
};

}  // namespace crdt
