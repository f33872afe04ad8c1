#include "crdt/SequenceTree.h"

#include <bit>

namespace crdt {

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
        std::uint32_t i = 0;
        while (index >= branch.visibles[i]) index -= branch.visibles[i++];
        node = branch.children[i];
        isLeaf = branch.leafChildren;
    }
    const Leaf& leaf = leaves_[node];
    std::uint64_t bits = leaf.visibleBits;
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
        if (offset > kept || kept == kLeafCapacity) {
            offset -= kept;
            leaf = right;
        }
    }
    Leaf& node = leaves_[leaf];
    for (std::uint32_t i = node.count; i > offset; --i) node.elements[i] = node.elements[i - 1];
    node.elements[offset] = element;
    std::uint64_t below = (std::uint64_t{1} << offset) - 1;
    node.visibleBits = (node.visibleBits & below) | ((node.visibleBits & ~below) << 1) |
                       (std::uint64_t{visible} << offset);
    ++node.count;
    locator[element] = leaf;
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
        attachAfter(parent, false, right);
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

}  // namespace crdt
