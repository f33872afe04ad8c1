// The sequence structure against a plain vector doing the same inserts and visibility changes,
// at sizes that split leaves and branches several levels deep.
#include "crdt/SequenceTree.h"

#include <gtest/gtest.h>

#include <random>

namespace crdt {
namespace {

// The plain reference for the tree. Elements are numbered from 0 and `order` keeps hidden ones
// too, so a position counts hidden elements while a visible index does not.
struct Model {
    std::vector<std::uint32_t> order;
    std::vector<bool> visible;  // by element number

    std::vector<std::uint32_t> visibleOrder() const {
        std::vector<std::uint32_t> out;
        for (auto element : order) {
            if (visible[element]) out.push_back(element);
        }
        return out;
    }
};

// Compares sizes, the full walk and sampled lookups in both directions. The ASSERT lines only
// leave this helper, so after a mismatch the calling test carries on with its next step.
void expectSame(const SequenceTree& tree, const Model& model, const SequenceTree::Locator& locator) {
    ASSERT_EQ(tree.size(), model.order.size());
    auto visibleOrder = model.visibleOrder();
    ASSERT_EQ(tree.visibleSize(), visibleOrder.size());
    std::vector<std::uint32_t> walked;
    tree.forEach([&](std::uint32_t element, bool visible) {
        walked.push_back(element);
        EXPECT_EQ(visible, model.visible[element]) << "element " << element;
    });
    ASSERT_EQ(walked, model.order);
    // Samples positions instead of trying each one, as the lookups are repeated for several
    // patterns and sizes. With 9000 elements the step is 1 + 45 = 46, giving 196 lookups; below
    // 200 elements the step is 1 and none is skipped.
    for (std::size_t i = 0; i < model.order.size(); i += 1 + model.order.size() / 200) {
        EXPECT_EQ(tree.positionOf(model.order[i], locator), i);
    }
    for (std::size_t i = 0; i < visibleOrder.size(); i += 1 + visibleOrder.size() / 200) {
        EXPECT_EQ(tree.visibleAt(i), visibleOrder[i]);
    }
    // One past the last visible element must give no value. With nothing visible this asks for
    // index 0.
    EXPECT_FALSE(tree.visibleAt(visibleOrder.size()).has_value());
}

struct Pattern {
    const char* name;
    std::size_t elements;
    // Where the next element goes, given the current size and a random draw.
    std::size_t (*position)(std::size_t size, std::mt19937& random);
};

const Pattern kPatterns[] = {
    {"appending", 9000, [](std::size_t size, std::mt19937&) { return size; }},
    {"prepending", 9000, [](std::size_t, std::mt19937&) { return std::size_t{0}; }},
    {"random places", 9000, [](std::size_t size, std::mt19937& random) { return random() % (size + 1); }},
    {"typing with jumps", 9000,
     [](std::size_t size, std::mt19937& random) {
         // A lambda has to be free of captures to become a plain function pointer, so the cursor
         // lives in a static. It outlasts the call, and the min with `size` keeps it a valid
         // insert position: on an empty tree min(0 + 1, 0) gives 0.
         static std::size_t cursor = 0;
         cursor = random() % 20 == 0 ? random() % (size + 1) : std::min(cursor + 1, size);
         return cursor;
     }},
};

TEST(SequenceTree, MatchesAVectorUnderInsertsAndVisibilityChanges) {
    for (const auto& pattern : kPatterns) {
        SCOPED_TRACE(pattern.name);
        // The fixed seed makes a failing run repeatable. Adding or reordering draws in the loop
        // changes the data that follows.
        std::mt19937 random(7);
        SequenceTree tree;
        SequenceTree::Locator locator;
        Model model;
        EXPECT_EQ(tree.size(), 0u);
        EXPECT_FALSE(tree.visibleAt(0).has_value());
        for (std::uint32_t element = 0; element < pattern.elements; ++element) {
            std::size_t position = pattern.position(model.order.size(), random);
            bool visible = random() % 4 != 0;
            tree.insert(position, element, visible, locator);
            model.order.insert(model.order.begin() + static_cast<std::ptrdiff_t>(position), element);
            // Elements are inserted in number order, so this lands at index `element` even when
            // the element's position is elsewhere.
            model.visible.push_back(visible);
            if (random() % 3 == 0) {  // hide or show an earlier element
                // The range includes the element just inserted, and the new state may equal the
                // old one, so setting an unchanged visibility is covered too.
                std::uint32_t other = random() % (element + 1);
                bool show = random() % 2 == 0;
                tree.setVisible(other, show, locator);
                model.visible[other] = show;
                EXPECT_EQ(tree.isVisible(other, locator), show);
            }
            // Runs at elements 0, 3000 and 6000, when the tree holds 1, 3001 and 6001 elements.
            // This catches a fault nearer to the insert that caused it.
            if (element % 3000 == 0) expectSame(tree, model, locator);
        }
        expectSame(tree, model, locator);
        // A copy is independent of the original.
        SequenceTree copy = tree;
        // Flipping one element moves the visible count by exactly one, so the counts can differ
        // only if the copy did not follow the change.
        tree.setVisible(model.order.front(), !model.visible[model.order.front()], locator);
        EXPECT_NE(copy.visibleSize(), tree.visibleSize());
    }
}

TEST(SequenceTree, WalksFromAnyPosition) {
    SequenceTree tree;
    SequenceTree::Locator locator;
    // Each element is inserted at the position equal to its number, which lets the checks below
    // expect `start + i`.
    for (std::uint32_t element = 0; element < 500; ++element) tree.insert(element, element, element % 2 == 0, locator);
    for (std::size_t start : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{250}, std::size_t{499}, std::size_t{500}}) {
        std::vector<std::uint32_t> seen;
        tree.forEachFrom(start, [&](std::uint32_t element, bool) {
            seen.push_back(element);
            // Returning false ends the walk. The tenth element is recorded first and then makes
            // this false, so at most 10 are seen.
            return seen.size() < 10;
        });
        // From 499 one element is left, and from 500, the end, none.
        ASSERT_EQ(seen.size(), std::min<std::size_t>(10, 500 - start)) << "from " << start;
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], start + i);
    }
}

// A tree built in one go holds what appending would, at sizes ending on and off leaf and
// branch boundaries, and then takes inserts, visibility changes and an append to a non-empty tree.
TEST(SequenceTree, BuiltInOneGoMatchesAVector) {
    for (std::uint32_t count : {0u, 1u, 64u, 65u, 2048u, 2049u, 70000u}) {
        SCOPED_TRACE(count);
        std::mt19937 random(count);
        SequenceTree tree;
        SequenceTree::Locator locator;
        Model model;
        std::vector<std::uint8_t> visible;
        for (std::uint32_t element = 0; element < count; ++element) {
            model.order.push_back(count - 1 - element);  // numbers need not follow the order
            visible.push_back(random() % 3 != 0);
        }
        model.visible.assign(count, false);
        // `build` takes its flags by position, while the model keeps them by element number. For a
        // count of 3 the order is 2, 1, 0, so flag 0 belongs to element 2.
        for (std::uint32_t i = 0; i < count; ++i) model.visible[model.order[i]] = visible[i] != 0;
        tree.build(model.order, visible, locator);
        expectSame(tree, model, locator);

        for (std::uint32_t element = count; element < count + 3000; ++element) {
            std::size_t position = random() % (model.order.size() + 1);
            tree.insert(position, element, true, locator);
            model.order.insert(model.order.begin() + static_cast<std::ptrdiff_t>(position), element);
            model.visible.push_back(true);
            std::uint32_t other = random() % (element + 1);
            tree.setVisible(other, false, locator);
            model.visible[other] = false;
        }
        // These continue the numbering after the 3000 inserts, so the model's flags can again
        // simply be pushed at the back.
        std::vector<std::uint32_t> more = {count + 3000, count + 3001};
        tree.build(more, std::vector<std::uint8_t>{1, 0}, locator);
        model.order.insert(model.order.end(), more.begin(), more.end());
        model.visible.push_back(true);
        model.visible.push_back(false);
        expectSame(tree, model, locator);
    }
}

}  // namespace
}  // namespace crdt
