// Lists and texts long enough to span many nodes of the sequence structure: random edits
// checked against a plain model, saved and loaded, and concurrent edits that must converge to
// one state whatever order the changes arrive in.
#include "TestBytes.h"
#include "crdt/Document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace crdt {
namespace {

using test::actor;

// Commits a change of its own for each object, so the object exists before any edit names it. The
// returned id also serves copies of the document: the second test makes its objects in the base
// and edits them in the forks by the same ids.
ObjId makeObject(Document& doc, const char* key, ObjType type) {
    auto tx = doc.transaction();
    ObjId id = tx.putObject(ObjId::root(), key, type);
    tx.commit(1);
    return id;
}

// Object ids are numbered per document: a loaded copy finds its objects by key.
ObjId objectAt(const Document& doc, const char* key) { return std::get<ObjRef>(*doc.get(ObjId::root(), key)).id; }

// One draw per call, and one byte per letter, so byte offsets in the std::string models are also
// the positions given to splice.
std::string letter(std::mt19937& random) { return std::string(1, static_cast<char>('a' + random() % 26)); }

// One random edit of the text and one of the list, mirrored on the models.
void editBoth(Transaction& tx, const ObjId& text, std::string& textModel, const ObjId& list,
              std::vector<std::int64_t>& listModel, std::mt19937& random, std::int64_t& nextValue) {
    // The extra one allows an append at the end and keeps the modulus above zero while the text is
    // empty.
    std::size_t at = random() % (textModel.size() + 1);
    // A quarter of the edits try to remove 0 to 4 characters, clamped to what follows the
    // position: with 10 characters, position 8 and a draw of 4, 2 go.
    std::size_t remove = std::min<std::size_t>(random() % 4 == 0 ? random() % 5 : 0, textModel.size() - at);
    std::string typed;
    for (std::size_t n = random() % 3; n > 0; --n) typed += letter(random);
    tx.splice(text, at, remove, typed);
    textModel.replace(at, remove, typed);

    // The empty check comes first because the modulus below would otherwise divide by zero. Two
    // thirds of the edits insert and a sixth remove, so the list keeps growing.
    if (!listModel.empty() && random() % 3 == 0) {
        std::size_t index = random() % listModel.size();
        if (random() % 2 == 0) {
            tx.remove(list, index);
            listModel.erase(listModel.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            // The counter advances only on the model's line, after the document has taken the same
            // value, so a run writes each value once and a misplaced element shows up.
            tx.put(list, index, nextValue);
            listModel[index] = nextValue++;
        }
    } else {
        std::size_t index = random() % (listModel.size() + 1);
        tx.insert(list, index, nextValue);
        listModel.insert(listModel.begin() + static_cast<std::ptrdiff_t>(index), nextValue++);
    }
}

// The lengths are compared first so that the indexing below stays in range. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void expectList(const Document& doc, const ObjId& list, const std::vector<std::int64_t>& model) {
    ASSERT_EQ(doc.length(list), model.size());
    auto values = doc.values(list);
    ASSERT_EQ(values.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(std::get<std::int64_t>(values[i]), model[i]) << i;
    // Lookup by index is sampled at 0, 97, 194 and so on, since values() has already covered every
    // element; one past the end must give no value.
    for (std::size_t i = 0; i < model.size(); i += 97) EXPECT_EQ(std::get<std::int64_t>(*doc.get(list, i)), model[i]);
    EXPECT_FALSE(doc.get(list, model.size()).has_value());
}

TEST(LongSequence, RandomEditsMatchAPlainModelThroughSaveAndLoad) {
    struct Case {
        const char* name;
        int changes;
        int editsPerChange;
    };
    // 6000 edits in the first case and 12 * 800 = 9600 in the second.
    const Case cases[] = {{"one change per edit", 6000, 1}, {"large transactions", 12, 800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed, renewed for each case, makes a failure repeatable.
        std::mt19937 random(11);
        Document doc(actor(1));
        ObjId text = makeObject(doc, "text", ObjType::Text);
        ObjId list = makeObject(doc, "list", ObjType::List);
        std::string textModel;
        std::vector<std::int64_t> listModel;
        std::int64_t nextValue = 0;
        for (int change = 0; change < c.changes; ++change) {
            auto tx = doc.transaction();
            for (int edit = 0; edit < c.editsPerChange; ++edit) editBoth(tx, text, textModel, list, listModel, random, nextValue);
            tx.commit(2);
        }
        // Guards against a text too short to be a real test. An edit types one character on
        // average and removes half of one, so 6000 edits leave about 3000.
        ASSERT_GT(textModel.size(), 2000u);
        EXPECT_EQ(doc.text(text), textModel);
        EXPECT_EQ(doc.length(text), textModel.size());
        expectList(doc, list, listModel);

        Document loaded = Document::load(doc.save());
        text = objectAt(loaded, "text");
        list = objectAt(loaded, "list");
        EXPECT_EQ(loaded.heads(), doc.heads());
        EXPECT_EQ(loaded.text(text), textModel);
        expectList(loaded, list, listModel);
        // Edits after a load land where the model says.
        {
            auto tx = loaded.transaction();
            // Three characters replace three, so the length, and with it the middle, is the same
            // here and in the model's replace below.
            tx.splice(text, textModel.size() / 2, 3, "XYZ");
            tx.commit(3);
        }
        textModel.replace(textModel.size() / 2, 3, "XYZ");
        EXPECT_EQ(loaded.text(text), textModel);
    }
}

// Three devices start from one shared text and list and edit them apart; each device's changes
// reach the others in batches.
TEST(LongSequence, ConcurrentEditsConvergeInEveryArrivalOrder) {
    Document base(actor(9));
    ObjId text = makeObject(base, "text", ObjType::Text);
    ObjId list = makeObject(base, "list", ObjType::List);
    {
        auto tx = base.transaction();
        tx.splice(text, 0, 0, std::string(300, 'o'));
        for (std::int64_t i = 0; i < 300; ++i) tx.insert(list, static_cast<std::size_t>(i), i);
        tx.commit(2);
    }
    std::vector<std::vector<Bytes>> batches;  // per device: its change chunks
    for (std::uint8_t device = 1; device <= 3; ++device) {
        Document fork = base;
        // Set before the first edit, so that each fork's changes carry its own actor and not the
        // base's 9.
        fork.setActorId(actor(device));
        std::mt19937 random(device);
        std::string textModel = fork.text(text);
        std::vector<std::int64_t> listModel;
        for (const auto& value : fork.values(list)) listModel.push_back(std::get<std::int64_t>(value));
        // Keeps the devices' values apart: 150 changes of 4 edits use at most 600 values, so
        // device 1 stays within 1000 to 1599, device 2 starts at 2000, and the base holds 0 to
        // 299.
        std::int64_t nextValue = 1000 * device;
        for (int change = 0; change < 150; ++change) {
            auto tx = fork.transaction();
            for (int edit = 0; edit < 4; ++edit) editBoth(tx, text, textModel, list, listModel, random, nextValue);
            tx.commit(3);
        }
        ASSERT_EQ(fork.text(text), textModel);
        std::vector<Bytes> chunks;
        // Only what the fork added to the base. Every edit touches the list, so no transaction is
        // empty, and the one-by-one delivery at the end counts on 150 chunks per device.
        for (const auto& hash : fork.changeHashesSince(base.heads())) chunks.push_back(*fork.encodedChange(hash));
        batches.push_back(std::move(chunks));
    }

    // Must start sorted: next_permutation then visits all six orders before it returns false.
    std::vector<int> order{0, 1, 2};
    std::optional<std::string> expectedText;
    std::vector<Value> expectedList;
    std::vector<ChangeHash> expectedHeads;
    do {
        SCOPED_TRACE(::testing::Message() << "order " << order[0] << order[1] << order[2]);
        Document merged = base;
        for (int device : order) merged.applyChanges(batches[static_cast<std::size_t>(device)]);
        // The same changes again, newest first: already present, nothing changes.
        for (int device : order) {
            std::vector<Bytes> reversed(batches[static_cast<std::size_t>(device)].rbegin(),
                                        batches[static_cast<std::size_t>(device)].rend());
            merged.applyChanges(reversed);
        }
        if (!expectedText) {
            expectedText = merged.text(text);
            expectedList = merged.values(list);
            expectedHeads = merged.heads();
            // No device has seen another's changes, so each one's last change remains a head.
            EXPECT_EQ(expectedHeads.size(), 3u);
            // In a do-while, continue jumps to the condition, so the next order is still produced.
            // The first order only sets the result that the other five must match.
            continue;
        }
        EXPECT_EQ(merged.heads(), expectedHeads);
        EXPECT_EQ(merged.text(text), *expectedText);
        EXPECT_EQ(merged.values(list), expectedList);
        Document reloaded = Document::load(merged.save());
        EXPECT_EQ(reloaded.heads(), expectedHeads);
        EXPECT_EQ(reloaded.text(objectAt(reloaded, "text")), *expectedText);
        EXPECT_EQ(reloaded.values(objectAt(reloaded, "list")), expectedList);
    } while (std::next_permutation(order.begin(), order.end()));

    // Each device's changes arriving one by one, newest first (each waits for its
    // predecessor), interleaved across devices, give the same state too.
    Document trickled = base;
    // Round 0 brings each device's change 149 and round 149 its change 0, the only one that builds
    // directly on the base, so the whole chain has to be held until the last round.
    for (std::size_t i = 0; i < 150; ++i) {
        for (const auto& batch : batches) trickled.applyChanges(std::span<const Bytes>(&batch[batch.size() - 1 - i], 1));
    }
    EXPECT_EQ(trickled.heads(), expectedHeads);
    EXPECT_EQ(trickled.text(text), *expectedText);
    EXPECT_EQ(trickled.values(list), expectedList);
}

}  // namespace
}  // namespace crdt
