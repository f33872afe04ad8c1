/*
 * Keeps leaves and branches in two vectors and links them by index, so a node number means
 * something only together with whether it is a leaf. Lookups by position or visible index walk
 * down from the root, subtracting the counts of the children they pass; lookups by element start
 * at the leaf named in the locator and walk up. An insertion or visibility change therefore has to
 * leave the parent links, the per-child counts and the locator in agreement. References into
 * either vector can die when it grows, so splitting appends the new node first and takes
 * references afterwards.
 */
#include "crdt/SequenceTree.h"

#include <algorithm>
#include <bit>

namespace crdt {

// A leaf counts its own bits, while a branch sums the counts it stores for its children, so those
// have to be current first. An empty tree has root_ 0 but no leaf 0, hence the early return.
SequenceTree::Counts SequenceTree::countsOf(std::uint32_t node, bool isLeaf) const {
    if (isLeaf) {
        if (leaves_.empty()) return {};
        const Leaf& leaf = leaves_[node];
        return {leaf.count, static_cast<std::uint32_t>(std::popcount(leaf.visibleBits))};
    }
    const Branch& branch = branches_[node];
    Counts counts;
    for (std::uint32_t i = 0; i < branch.count; ++i) {
        counts.total += branch.totals[i];
        counts.visible += branch.visibles[i];
    }
    return counts;
}

std::size_t SequenceTree::size() const { return countsOf(root_, rootIsLeaf_).total; }
std::size_t SequenceTree::visibleSize() const { return countsOf(root_, rootIsLeaf_).visible; }

std::uint32_t& SequenceTree::parentOf(std::uint32_t node, bool isLeaf) {
    return isLeaf ? leaves_[node].parent : branches_[node].parent;
}

// Neither this search nor the one in offsetIn() has a bound: the child or element must be present,
// as correct parent links and locator entries ensure.
std::uint32_t SequenceTree::slotIn(const Branch& branch, std::uint32_t child) const {
    std::uint32_t slot = 0;
    while (branch.children[slot] != child) ++slot;
    return slot;
}

std::uint32_t SequenceTree::offsetIn(const Leaf& leaf, std::uint32_t element) const {
    std::uint32_t offset = 0;
    while (leaf.elements[offset] != element) ++offset;
    return offset;
}

// A position equal to a child's total belongs to the start of the next child, except in the last
// child, which also takes the position after the final element. With two leaves of 64 and 10
// elements, position 64 gives offset 0 in the second and 74 gives offset 10, one past its
// elements.
std::pair<std::uint32_t, std::uint32_t> SequenceTree::leafAt(std::size_t position) const {
    std::uint32_t node = root_;
    bool isLeaf = rootIsLeaf_;
    while (!isLeaf) {
        const Branch& branch = branches_[node];
        std::uint32_t i = 0;
        while (i + 1 < branch.count && position >= branch.totals[i]) position -= branch.totals[i++];
        node = branch.children[i];
        isLeaf = branch.leafChildren;
    }
    return {node, static_cast<std::uint32_t>(position)};
}

std::optional<std::uint32_t> SequenceTree::visibleAt(std::size_t index) const {
    if (index >= visibleSize()) return std::nullopt;
    std::uint32_t node = root_;
    bool isLeaf = rootIsLeaf_;
    while (!isLeaf) {
        const Branch& branch = branches_[node];
        // No bound on i is needed, since index is below the visible total here. Children with
        // nothing visible are passed over.
        std::uint32_t i = 0;
        while (index >= branch.visibles[i]) index -= branch.visibles[i++];
        node = branch.children[i];
        isLeaf = branch.leafChildren;
    }
    const Leaf& leaf = leaves_[node];
    std::uint64_t bits = leaf.visibleBits;
    // With bits 10110 and index 2, the two lowest set bits go, leaving 10000 and so offset 4.
    for (; index > 0; --index) bits &= bits - 1;  // drop the lowest set bits before ours
    return leaf.elements[std::countr_zero(bits)];
}

std::size_t SequenceTree::positionOf(std::uint32_t element, const Locator& locator) const {
    std::uint32_t node = locator[element];
    std::size_t position = offsetIn(leaves_[node], element);
    std::uint32_t parent = leaves_[node].parent;
    while (parent != kNone) {
        const Branch& branch = branches_[parent];
        for (std::uint32_t i = 0, slot = slotIn(branch, node); i < slot; ++i) position += branch.totals[i];
        node = parent;
        parent = branch.parent;
    }
    return position;
}

bool SequenceTree::isVisible(std::uint32_t element, const Locator& locator) const {
    const Leaf& leaf = leaves_[locator[element]];
    return (leaf.visibleBits >> offsetIn(leaf, element) & 1) != 0;
}

void SequenceTree::setVisible(std::uint32_t element, bool visible, const Locator& locator) {
    std::uint32_t node = locator[element];
    Leaf& leaf = leaves_[node];
    std::uint64_t bit = std::uint64_t{1} << offsetIn(leaf, element);
    // Without this return, a repeated call would flip the bit back and put the ancestors' counts
    // off by one.
    if (((leaf.visibleBits & bit) != 0) == visible) return;
    leaf.visibleBits ^= bit;
    for (std::uint32_t parent = leaf.parent; parent != kNone; parent = branches_[parent].parent) {
        Branch& branch = branches_[parent];
        auto& count = branch.visibles[slotIn(branch, node)];
        count = visible ? count + 1 : count - 1;
        node = parent;
    }
}

void SequenceTree::insert(std::size_t position, std::uint32_t element, bool visible, Locator& locator) {
    if (leaves_.empty()) leaves_.emplace_back();
    if (locator.size() <= element) locator.resize(element + 1, kNone);
    auto [leaf, offset] = leafAt(position);
    if (leaves_[leaf].count == kLeafCapacity) {
        // After the last element (a load, or a list written from start to end) the full leaf
        // stays full and a fresh one begins, so such sequences fill their leaves.
        bool afterLast = offset == kLeafCapacity && leaves_[leaf].next == kNone;
        std::uint32_t right = splitLeaf(leaf, afterLast ? kLeafCapacity : kLeafCapacity / 2, locator);
        std::uint32_t kept = leaves_[leaf].count;
        // In a half split the left leaf keeps 32: offset 32 appends there, and offset 40 becomes 8
        // in the right leaf. When the left leaf kept all 64, offset is 64 too, not greater, so the
        // second test sends the element to the empty right leaf at 0.
        if (offset > kept || kept == kLeafCapacity) {
            offset -= kept;
            leaf = right;
        }
    }
    Leaf& node = leaves_[leaf];
    for (std::uint32_t i = node.count; i > offset; --i) node.elements[i] = node.elements[i - 1];
    node.elements[offset] = element;
    // The leaf has room by now, so offset is at most 63 and the shifts are defined. Bits from
    // offset on move up by one: 1101 with a visible element put at offset 2 becomes 11101.
    std::uint64_t below = (std::uint64_t{1} << offset) - 1;
    node.visibleBits = (node.visibleBits & below) | ((node.visibleBits & ~below) << 1) |
                       (std::uint64_t{visible} << offset);
    ++node.count;
    locator[element] = leaf;
    // A split recorded its counts before the element was added, so they are stale here too.
    refreshUp(leaf);
}

// Moves the elements of a full leaf from `keep` on to a new leaf after it; returns the new leaf.
std::uint32_t SequenceTree::splitLeaf(std::uint32_t leaf, std::uint32_t keep, Locator& locator) {
    auto right = static_cast<std::uint32_t>(leaves_.size());
    leaves_.emplace_back();
    Leaf& left = leaves_[leaf];
    Leaf& fresh = leaves_[right];
    for (std::uint32_t i = keep; i < left.count; ++i) {
        fresh.elements[i - keep] = left.elements[i];
        locator[left.elements[i]] = right;
    }
    fresh.count = left.count - keep;
    if (keep < kLeafCapacity) {  // a shift by 64 bits would be undefined
        fresh.visibleBits = left.visibleBits >> keep;
        left.visibleBits &= (std::uint64_t{1} << keep) - 1;
    }
    left.count = keep;
    fresh.next = left.next;
    left.next = right;
    // The new leaf has no parent until this call, which also reads both leaves' counts, so
    // elements and bits have to be divided first.
    attachAfter(leaf, true, right);
    return right;
}

// Puts `sibling` just after `node` under the same parent, splitting full branches on the way
// up and growing a new root when the old one splits.
void SequenceTree::attachAfter(std::uint32_t node, bool isLeaf, std::uint32_t sibling) {
    std::uint32_t parent = parentOf(node, isLeaf);
    if (parent == kNone) {
        auto root = static_cast<std::uint32_t>(branches_.size());
        branches_.emplace_back();
        Branch& branch = branches_[root];
        branch.leafChildren = isLeaf;
        branch.count = 2;
        branch.children[0] = node;
        branch.children[1] = sibling;
        Counts a = countsOf(node, isLeaf), b = countsOf(sibling, isLeaf);
        branch.totals[0] = a.total;
        branch.visibles[0] = a.visible;
        branch.totals[1] = b.total;
        branch.visibles[1] = b.visible;
        parentOf(node, isLeaf) = root;
        parentOf(sibling, isLeaf) = root;
        root_ = root;
        rootIsLeaf_ = false;
        return;
    }
    if (branches_[parent].count == kFanout) {
        auto right = static_cast<std::uint32_t>(branches_.size());
        branches_.emplace_back();
        Branch& left = branches_[parent];
        Branch& fresh = branches_[right];
        constexpr std::uint32_t half = kFanout / 2;
        fresh.leafChildren = left.leafChildren;
        for (std::uint32_t i = half; i < left.count; ++i) {
            fresh.children[i - half] = left.children[i];
            fresh.totals[i - half] = left.totals[i];
            fresh.visibles[i - half] = left.visibles[i];
            parentOf(left.children[i], isLeaf) = right;
        }
        fresh.count = left.count - half;
        left.count = half;
        // The entry for `node` still holds its count from before the split, which includes what
        // moved to `sibling`. The sums passed upward are therefore right already, and no further
        // walk up is needed when that entry is divided in two below.
        attachAfter(parent, false, right);
        // `node` may have moved to the new right half, so its parent is read again. Both halves
        // hold 16 children, which leaves room for `sibling`.
        parent = parentOf(node, isLeaf);
    }
    Branch& branch = branches_[parent];
    std::uint32_t slot = slotIn(branch, node) + 1;
    for (std::uint32_t i = branch.count; i > slot; --i) {
        branch.children[i] = branch.children[i - 1];
        branch.totals[i] = branch.totals[i - 1];
        branch.visibles[i] = branch.visibles[i - 1];
    }
    ++branch.count;
    branch.children[slot] = sibling;
    Counts a = countsOf(node, isLeaf), b = countsOf(sibling, isLeaf);
    branch.totals[slot - 1] = a.total;
    branch.visibles[slot - 1] = a.visible;
    branch.totals[slot] = b.total;
    branch.visibles[slot] = b.visible;
    parentOf(sibling, isLeaf) = parent;
}

void SequenceTree::refreshUp(std::uint32_t leaf) {
    std::uint32_t node = leaf;
    bool isLeaf = true;
    for (std::uint32_t parent = leaves_[leaf].parent; parent != kNone; parent = branches_[parent].parent) {
        Counts counts = countsOf(node, isLeaf);
        Branch& branch = branches_[parent];
        std::uint32_t slot = slotIn(branch, node);
        branch.totals[slot] = counts.total;
        branch.visibles[slot] = counts.visible;
        node = parent;
        isLeaf = false;
    }
}

void SequenceTree::build(std::span<const std::uint32_t> elements, std::span<const std::uint8_t> visible, Locator& locator) {
    if (!leaves_.empty()) {  // not empty after all: append as usual
        for (std::size_t i = 0; i < elements.size(); ++i) insert(size(), elements[i], visible[i] != 0, locator);
        return;
    }
    if (elements.empty()) return;
    std::uint32_t largest = *std::max_element(elements.begin(), elements.end());
    if (locator.size() <= largest) locator.resize(std::size_t{largest} + 1, kNone);
    // Rounds up: 130 elements make 3 leaves of 64, 64 and 2.
    auto leafCount = static_cast<std::uint32_t>((elements.size() + kLeafCapacity - 1) / kLeafCapacity);
    leaves_.resize(leafCount);
    for (std::uint32_t leaf = 0; leaf < leafCount; ++leaf) {
        Leaf& node = leaves_[leaf];
        std::size_t begin = std::size_t{leaf} * kLeafCapacity;
        node.count = static_cast<std::uint32_t>(std::min<std::size_t>(kLeafCapacity, elements.size() - begin));
        for (std::uint32_t i = 0; i < node.count; ++i) {
            node.elements[i] = elements[begin + i];
            node.visibleBits |= std::uint64_t{visible[begin + i] != 0} << i;
            locator[elements[begin + i]] = leaf;
        }
        node.next = leaf + 1 < leafCount ? leaf + 1 : kNone;
    }
    // Branch levels from the leaves up; each level's nodes are contiguous in branches_.
    std::uint32_t first = 0, count = leafCount;
    bool leafChildren = true;
    while (count > 1) {
        auto level = static_cast<std::uint32_t>(branches_.size());
        count = buildLevel(first, count, leafChildren);
        first = level;
        leafChildren = false;
    }
    // With a single leaf the loop never ran and the root is leaf 0; otherwise it is the one branch
    // of the top level.
    root_ = first;
    rootIsLeaf_ = leafChildren;
}

// Parents for the `count` nodes from `first` on (leaves or branches), spread evenly over as
// few branches as hold them; returns how many branches were made.
std::uint32_t SequenceTree::buildLevel(std::uint32_t first, std::uint32_t count, bool leafChildren) {
    std::uint32_t parents = (count + kFanout - 1) / kFanout;
    std::uint32_t child = first;
    for (std::uint32_t p = 0; p < parents; ++p) {
        // The index the branch gets when it is appended below; nothing else is appended in
        // between, so its children can be linked to it beforehand.
        auto parent = static_cast<std::uint32_t>(branches_.size());
        // 33 leaves need 2 branches and are spread as 17 and 16, where filling the first would
        // leave the second a single child.
        std::uint32_t children = count / parents + (p < count % parents ? 1 : 0);
        Branch branch;
        branch.leafChildren = leafChildren;
        branch.count = children;
        for (std::uint32_t i = 0; i < children; ++i, ++child) {
            Counts counts = countsOf(child, leafChildren);
            branch.children[i] = child;
            branch.totals[i] = counts.total;
            branch.visibles[i] = counts.visible;
            parentOf(child, leafChildren) = parent;
        }
        branches_.push_back(branch);
    }
    return parents;
}

}  // namespace crdt
