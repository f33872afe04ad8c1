#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace crdt {

// The elements of one list or text object in sequence order: a B-tree whose leaves hold
// element numbers with a visible bit each, and whose branches count all and visible elements
// below each child. Finding an element's position, the element at a visible index, inserting
// and changing visibility all cost O(log n), where a flat vector made each O(n).
//
// Element numbers belong to the op set, which keeps, for every element of every object, the
// leaf that holds it (`Locator`); the tree keeps the entries of its own elements up to date.
// An empty tree allocates nothing, so maps (which share the object type) pay nothing for it.
class SequenceTree {
public:
    using Locator = std::vector<std::uint32_t>;  // element number -> leaf in its object's tree

    std::size_t size() const;         // all elements, visible or not
    std::size_t visibleSize() const;

    // Inserts `element` so that it is at `position` among all elements (position <= size()).
    void insert(std::size_t position, std::uint32_t element, bool visible, Locator& locator);
    // Position of `element` among all elements.
    std::size_t positionOf(std::uint32_t element, const Locator& locator) const;
    // The visible element at `index` among the visible ones.
    std::optional<std::uint32_t> visibleAt(std::size_t index) const;
    bool isVisible(std::uint32_t element, const Locator& locator) const;
    void setVisible(std::uint32_t element, bool visible, const Locator& locator);
    // Fills an empty tree with `elements` in this order (visible[i] for elements[i]), with
    // full leaves and branches, in one pass: what appending them one by one would give,
    // without a walk from the root for each.
    void build(std::span<const std::uint32_t> elements, std::span<const std::uint8_t> visible, Locator& locator);

    // Calls f(element, visible) for each element from `position` on, in order, while it
    // returns true.
    template <class F>
    void forEachFrom(std::size_t position, F&& f) const {
        if (leaves_.empty()) return;
        auto [leaf, offset] = leafAt(position);
        for (; leaf != kNone; leaf = leaves_[leaf].next, offset = 0) {
            const Leaf& node = leaves_[leaf];
            for (std::uint32_t i = offset; i < node.count; ++i) {
                if (!f(node.elements[i], (node.visibleBits >> i & 1) != 0)) return;
            }
        }
    }
    template <class F>
    void forEach(F&& f) const {
        forEachFrom(0, [&](std::uint32_t element, bool visible) {
            f(element, visible);
            return true;
        });
    }

private:
    static constexpr std::uint32_t kNone = 0xffffffffu;
    static constexpr std::uint32_t kLeafCapacity = 64;  // one visible bit each in a 64-bit word
    static constexpr std::uint32_t kFanout = 32;

    struct Leaf {
        std::uint32_t parent = kNone;
        std::uint32_t next = kNone;
        std::uint32_t count = 0;
        std::uint64_t visibleBits = 0;
        std::array<std::uint32_t, kLeafCapacity> elements{};
    };
    struct Branch {
        std::uint32_t parent = kNone;
        std::uint32_t count = 0;
        bool leafChildren = true;
        std::array<std::uint32_t, kFanout> children{};
        std::array<std::uint32_t, kFanout> totals{};
        std::array<std::uint32_t, kFanout> visibles{};
    };
    struct Counts {
        std::uint32_t total = 0;
        std::uint32_t visible = 0;
    };

    std::pair<std::uint32_t, std::uint32_t> leafAt(std::size_t position) const;  // leaf, offset
    Counts countsOf(std::uint32_t node, bool isLeaf) const;
    std::uint32_t& parentOf(std::uint32_t node, bool isLeaf);
    std::uint32_t slotIn(const Branch& branch, std::uint32_t child) const;
    std::uint32_t offsetIn(const Leaf& leaf, std::uint32_t element) const;
    std::uint32_t splitLeaf(std::uint32_t leaf, std::uint32_t keep, Locator& locator);
    void attachAfter(std::uint32_t node, bool isLeaf, std::uint32_t sibling);
    void refreshUp(std::uint32_t leaf);
    std::uint32_t buildLevel(std::uint32_t first, std::uint32_t count, bool leafChildren);

    std::vector<Leaf> leaves_;
    std::vector<Branch> branches_;
    std::uint32_t root_ = 0;
    bool rootIsLeaf_ = true;
};

}  // namespace crdt
