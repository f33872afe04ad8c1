// The sync protocol between two documents of our own engine. Interop with the reference is
// checked in tests/interop/sync.
#include "crdt/CrdtError.h"
#include "crdt/Document.h"
#include "crdt/sync/Sync.h"
#include "crdt/sync/SyncMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace crdt {
namespace {

// The flags a generated message is expected to carry. The reset test at the end uses 0x85 in place
// of the second byte.
const Bytes ourFlags{0x02, 0x84};

// Makes one change per transaction, so `count` is also the number of changes added. The keys
// repeat after five: seven commits write k0 to k4 and then k0 and k1 again, so the history holds
// overwrites as well as new keys.
void commitMany(Document& doc, int count, const std::string& key = "k") {
    for (int i = 0; i < count; ++i) {
        Transaction tx = doc.transaction();
        tx.put(ObjId::root(), key + std::to_string(i % 5), Value{std::int64_t{i}});
        tx.commit(0);
    }
}

// Copies the history by merging it into a document with its own actor. Pass a number the source
// does not use, since edits made later on both sides must come from different actors.
Document copyOf(const Document& doc, std::uint8_t actor) {
    Document copy(ActorId{actor, actor});
    copy.merge(doc);
    return copy;
}

struct Exchange {
    int messages = 0;
    // Counts rounds with traffic. The silent round that ends the exchange is left out, so two
    // documents that settle at once after one exchange give 1.
    int rounds = 0;
};

// Runs both sides, a first, until neither has anything to say.
Exchange syncUntilQuiet(Document& a, SyncState& aState, Document& b, SyncState& bState) {
    Exchange exchange;
    for (; exchange.rounds < 50; ++exchange.rounds) {
        bool sent = false;
        if (auto message = generateSyncMessage(a, aState)) {
            receiveSyncMessage(b, bState, *message);
            sent = true;
            ++exchange.messages;
        }
        // b answers within the same round, with a's message already applied to its document and
        // state.
        if (auto message = generateSyncMessage(b, bState)) {
            receiveSyncMessage(a, aState, *message);
            sent = true;
            ++exchange.messages;
        }
        if (!sent) return exchange;
    }
    // Records the failure and goes on, so the caller's own checks still run on the unsettled
    // documents.
    ADD_FAILURE() << "sync did not settle";
    return exchange;
}

TEST(Sync, ConvergesFromTheUsualStartingPoints) {
    struct Case {
        const char* name;
        int shared, onlyA, onlyB;
    };
    const Case cases[] = {
        {"both empty", 0, 0, 0},  {"one empty", 0, 5, 0},         {"other empty", 0, 0, 5},
        {"diverged", 10, 3, 4},   {"equal", 20, 0, 0},             {"far apart", 5, 1000, 1000},
        {"one behind", 30, 2, 0}, {"many behind few", 0, 1, 200},
    };
    for (const Case& c : cases) {
        Document a(ActorId{1, 1});
        commitMany(a, c.shared);
        // The copy has to be made before the separate edits, so that exactly `c.shared` changes
        // are common to both.
        Document b = copyOf(a, 2);
        // The key prefixes differ from the shared "k", so the two sides add separate keys and the
        // key comparison below shows whether each side's edits arrived.
        commitMany(a, c.onlyA, "a");
        commitMany(b, c.onlyB, "b");
        SyncState aState, bState;
        Exchange exchange = syncUntilQuiet(a, aState, b, bState);
        EXPECT_EQ(a.heads(), b.heads()) << c.name;
        EXPECT_EQ(a.changeCount(), static_cast<std::size_t>(c.shared + c.onlyA + c.onlyB)) << c.name;
        EXPECT_EQ(b.changeCount(), a.changeCount()) << c.name;
        // Compares the visible content too, because equal heads speak only for the history.
        EXPECT_EQ(a.keys(ObjId::root()), b.keys(ObjId::root())) << c.name;
        EXPECT_LE(exchange.rounds, 4) << c.name;
        // Once quiet, each state knows the other side holds everything.
        EXPECT_FALSE(generateSyncMessage(a, aState)) << c.name;
        EXPECT_FALSE(generateSyncMessage(b, bState)) << c.name;
    }
}

TEST(Sync, FirstMessageAlwaysGoesOutAndTheNextWaitsForAnAnswer) {
    Document a(ActorId{1, 1});
    SyncState state;
    auto first = generateSyncMessage(a, state);
    ASSERT_TRUE(first);
    SyncMessage message = SyncMessage::decode(*first);
    EXPECT_EQ(message.type, SyncMessage::typeV1);  // the peer's capabilities are not known yet
    EXPECT_EQ(message.flags, ourFlags);
    EXPECT_FALSE(generateSyncMessage(a, state));
    // A local change is announced even while the first message is unanswered.
    commitMany(a, 1);
    EXPECT_TRUE(generateSyncMessage(a, state));
}

TEST(Sync, SendsTheWholeDocumentToAPeerThatHasNothing) {
    Document a(ActorId{1, 1}), b(ActorId{2, 2});
    commitMany(a, 10);
    SyncState aState, bState;
    // Stepping by hand keeps a's second message available for inspection. The first pair of
    // messages only tells each side what the other holds.
    receiveSyncMessage(b, bState, *generateSyncMessage(a, aState));
    receiveSyncMessage(a, aState, *generateSyncMessage(b, bState));
    auto reply = generateSyncMessage(a, aState);
    ASSERT_TRUE(reply);
    SyncMessage message = SyncMessage::decode(*reply);
    EXPECT_EQ(message.type, SyncMessage::typeV2);
    ASSERT_EQ(message.changes.size(), 1u);
    // The single entry must be the saved document byte for byte, not ten changes joined together.
    EXPECT_EQ(message.changes.front(), a.save());
    receiveSyncMessage(b, bState, *reply);
    EXPECT_EQ(b.heads(), a.heads());
}

TEST(Sync, SendsAFewMissingChangesAsOneBlock) {
    Document a(ActorId{1, 1});
    commitMany(a, 10);
    Document b = copyOf(a, 2);
    // Taken before the new commits, so `changeHashesSince` returns just the three changes b lacks.
    std::vector<ChangeHash> before = a.heads();
    commitMany(a, 3, "new");  // 3 of 13 is less than a third
    std::vector<ChangeHash> fresh = a.changeHashesSince(before);
    // Joins the encoded changes in the order `changeHashesSince` gives them. The comparison is by
    // bytes, so the block must hold them in that same order with nothing in between.
    Bytes expected;
    for (const ChangeHash& hash : fresh) {
        Bytes change = *a.encodedChange(hash);
        expected.insert(expected.end(), change.begin(), change.end());
    }
    SyncState aState, bState;
    receiveSyncMessage(b, bState, *generateSyncMessage(a, aState));
    receiveSyncMessage(a, aState, *generateSyncMessage(b, bState));
    SyncMessage message = SyncMessage::decode(*generateSyncMessage(a, aState));
    ASSERT_EQ(message.changes.size(), 1u);
    EXPECT_EQ(message.changes.front(), expected);
}

TEST(Sync, PeerWithoutFlagsGetsOneChangePerEntry) {
    Document a(ActorId{1, 1}), b(ActorId{2, 2});
    commitMany(a, 4);
    SyncState aState, bState;
    // Only the effect on `aState` is wanted here; the message itself is not delivered.
    generateSyncMessage(a, aState);
    // b's answer without its flags field, as a peer that only speaks 0x42 writes it.
    SyncMessage answer = SyncMessage::decode(*generateSyncMessage(b, bState));
    answer.flags.reset();
    // b is empty and would not know a's head, so the request is written in by hand.
    answer.need = a.heads();
    receiveSyncMessage(a, aState, answer.encode());
    SyncMessage reply = SyncMessage::decode(*generateSyncMessage(a, aState));
    EXPECT_EQ(reply.type, SyncMessage::typeV1);
    ASSERT_EQ(reply.changes.size(), 4u);
    for (const Bytes& change : reply.changes) {
        // A new document for each entry shows that the entry can be read by itself. The later
        // changes lack their dependencies here, and applying them must still not throw.
        Document check(ActorId{9});
        EXPECT_NO_THROW(check.applyChanges(ByteView(change)));
    }
}

TEST(Sync, RecoversWhenAMessageIsLostAndBothStartAfresh) {
    Document a(ActorId{1, 1});
    commitMany(a, 10);
    Document b = copyOf(a, 2);
    commitMany(a, 5, "a");
    commitMany(b, 5, "b");
    SyncState aState, bState;
    receiveSyncMessage(b, bState, *generateSyncMessage(a, aState));
    // Checked but not delivered. From here b counts its message as sent, while a never sees it.
    ASSERT_TRUE(generateSyncMessage(b, bState));  // lost
    // Each side waits for the other.
    EXPECT_FALSE(generateSyncMessage(a, aState));
    EXPECT_FALSE(generateSyncMessage(b, bState));
    // Only the states are replaced. The documents keep their changes, so the new session has to
    // reconcile 10 shared changes and 5 on each side, 20 in total.
    SyncState freshA, freshB;
    syncUntilQuiet(a, freshA, b, freshB);
    EXPECT_EQ(a.heads(), b.heads());
    EXPECT_EQ(a.changeCount(), 20u);
}

TEST(Sync, PeerThatLostItsDataIsToldToStartOver) {
    Document a(ActorId{1, 1}), b(ActorId{2, 2});
    commitMany(a, 6);
    SyncState aState, bState;
    syncUntilQuiet(a, aState, b, bState);
    // b comes back empty with a fresh state; a still believes b holds everything.
    Document emptyB(ActorId{3, 3});
    SyncState freshB;
    // A new change is needed to make a speak again, since the finished sync left it with nothing
    // to send.
    commitMany(a, 1, "more");
    receiveSyncMessage(emptyB, freshB, *generateSyncMessage(a, aState));
    auto reset = generateSyncMessage(emptyB, freshB);
    ASSERT_TRUE(reset);
    SyncMessage message = SyncMessage::decode(*reset);
    EXPECT_EQ(message.type, SyncMessage::typeV1);
    // The reply must ask for no particular change. Together with the empty `lastSync` and the
    // empty filter it says that this side holds nothing, so a has to plan again from the start.
    EXPECT_TRUE(message.need.empty());
    ASSERT_EQ(message.have.size(), 1u);
    EXPECT_TRUE(message.have.front().lastSync.empty());
    EXPECT_EQ(message.have.front().bloom.entryCount(), 0u);
    receiveSyncMessage(a, aState, *reset);
    syncUntilQuiet(a, aState, emptyB, freshB);
    EXPECT_EQ(emptyB.heads(), a.heads());
}

TEST(Sync, MalformedMessageLeavesStateAndDocumentAlone) {
    Document a(ActorId{1, 1});
    commitMany(a, 2);
    SyncState state;
    generateSyncMessage(a, state);
    ASSERT_TRUE(state.inFlight);
    // Kept so the test can show that the document, and not just the sync state, is unchanged after
    // the error.
    std::vector<ChangeHash> heads = a.heads();
    Bytes truncated{0x42, 0x01, 0xaa};
    EXPECT_THROW(receiveSyncMessage(a, state, truncated), CrdtError);
    EXPECT_TRUE(state.inFlight);
    // No heads of the peer may be recorded from a message that failed to decode.
    EXPECT_FALSE(state.theirHeads);
    EXPECT_EQ(a.heads(), heads);
}

TEST(Sync, GarbageInsteadOfAChangeIsAnError) {
    Document a(ActorId{1, 1});
    SyncState state;
    SyncMessage message;
    message.have.push_back(SyncHave{});
    // The message around these bytes is well formed and encodes normally; it is the change entry
    // itself that must be refused.
    message.changes.push_back(Bytes{0x85, 0x6f, 0x4a, 0x83, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01});
    EXPECT_THROW(receiveSyncMessage(a, state, message.encode()), CrdtError);
    // The error must not leave a partly applied change behind in the empty document.
    EXPECT_TRUE(a.heads().empty());
}

TEST(Sync, SyncResetFlagClearsWhatWasSent) {
    Document a(ActorId{1, 1}), b(ActorId{2, 2});
    commitMany(a, 3);
    SyncState aState, bState;
    syncUntilQuiet(a, aState, b, bState);
    // After the finished sync a new change is needed for a to have something to record as sent.
    commitMany(a, 1, "more");
    generateSyncMessage(a, aState);
    // Makes sure there is something to clear, or the last check would prove nothing.
    ASSERT_FALSE(aState.sentHashes.empty());
    SyncMessage reset;
    reset.heads = b.heads();
    reset.flags = Bytes{0x02, 0x85};
    receiveSyncMessage(a, aState, reset.encode());
    EXPECT_TRUE(aState.sentHashes.empty());
}

}  // namespace
}  // namespace crdt
