// An op's predecessors and successors in one list, against two vectors given the same random
// edits, across the step from the ids kept in place to the heap and from one heap block size
// to the next, and its copies and moves from either side of that step.
#include "crdt/OpLinks.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace crdt {
namespace {

using Ids = std::vector<OpLinks::Id>;

struct Model {
    Ids pred, succ;
};

void expectSame(const OpLinks& links, const Model& model, const std::string& when) {
    EXPECT_EQ(Ids(links.pred().begin(), links.pred().end()), model.pred) << when;
    EXPECT_EQ(Ids(links.succ().begin(), links.succ().end()), model.succ) << when;
}

// Random edits: successors inserted anywhere, predecessors added or replaced by lists of 0 to
// 5 ids (which can bring a list on the heap back into place), or by the list's own.
void edit(OpLinks& links, Model& model, std::mt19937& random, std::size_t steps) {
    OpLinks::Id next = 1000;
    for (std::size_t step = 0; step < steps; ++step) {
        switch (random() % 4) {
        case 0:
        case 1: {
            std::size_t at = random() % (model.succ.size() + 1);
            links.insertSucc(at, next);
            model.succ.insert(model.succ.begin() + static_cast<std::ptrdiff_t>(at), next++);
            break;
        }
        case 2:
            links.addPred(next);
            model.pred.push_back(next++);
            break;
        case 3:
            if (random() % 8 == 0) {
                links.setPred(links.pred());  // its own predecessors, read while they are replaced
            } else {
                Ids ids;
                for (std::size_t i = random() % 6; i > 0; --i) ids.push_back(next++);
                links.setPred(ids);
                model.pred = ids;
            }
            break;
        }
        expectSame(links, model, "after step " + std::to_string(step));
    }
}

TEST(OpLinksTest, EditsMatchTwoSeparateLists) {
    std::mt19937 random(23);
    for (std::size_t steps : {1, 2, 3, 5, 9, 40}) {
        for (int round = 0; round < 20; ++round) {
            OpLinks links;
            Model model;
            edit(links, model, random, steps);
        }
    }
}

TEST(OpLinksTest, CopiesAndMovesKeepTheirIdsOnEitherSideOfTheHeap) {
    for (std::size_t successors : {0, 1, 2, 3, 4, 5, 9}) {
        OpLinks links;
        Model model;
        links.addPred(7);
        model.pred.push_back(7);
        for (std::size_t i = 0; i < successors; ++i) {
            links.addSucc(100 + i);
            model.succ.push_back(100 + i);
        }
        OpLinks copy = links;
        copy.addSucc(1);
        expectSame(links, model, "the source after its copy grew, " + std::to_string(successors));
        OpLinks moved = std::move(copy);
        Model grown = model;
        grown.succ.push_back(1);
        expectSame(moved, grown, "moved, " + std::to_string(successors));
        moved = links;
        expectSame(moved, model, "assigned back, " + std::to_string(successors));
        links = std::move(moved);
        expectSame(links, model, "moved back, " + std::to_string(successors));
    }
}

}  // namespace
}  // namespace crdt
