// The sync algorithm run between two documents of a small stand-in engine: each change is a
// record (marker, hash, dependencies), so convergence, resets and lost messages can be checked
// apart from the real engine's encodings.
#include "crdt/CrdtError.h"
#include "crdt/sync/SyncProtocol.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace crdt {
namespace {

// Applied changes live in `deps_` and `order_`, and received changes whose dependencies are not
// yet applied sit in `waiting_`. A change moves from one to the other only once its dependencies
// are applied, so `order_` lists dependencies before the changes that need them.
class StandInDocument {
public:
    explicit StandInDocument(std::uint64_t seed) : seed_(seed) {}

    ChangeHash commit() {
        ChangeHash hash;
        // The hash depends only on the seed and the counter. Two documents in one test therefore
        // need different seeds, or their first commits would get the same hash and count as one
        // change.
        std::uint64_t x = seed_ * 0x9e3779b97f4a7c15ull + ++counter_;
        for (auto& byte : hash.bytes) {
            x ^= x >> 31;
            x *= 0xbf58476d1ce4e5b9ull;
            x ^= x >> 27;
            byte = static_cast<std::uint8_t>(x >> 56);
        }
        // The heads are taken before the new change is recorded, so it depends on the former heads
        // and becomes the only head. The first commit has no dependencies.
        apply(hash, heads());
        return hash;
    }

    // Starts from the applied changes and drops those another change depends on. For a chain A, B,
    // C only C is left. The set also sorts the result, so documents that applied changes in
    // different orders still compare equal.
    std::vector<ChangeHash> heads() const {
        std::set<ChangeHash> heads;
        for (const ChangeHash& hash : order_) heads.insert(hash);
        for (const ChangeHash& hash : order_) {
            for (const ChangeHash& dep : deps_.at(hash)) heads.erase(dep);
        }
        return {heads.begin(), heads.end()};
    }
    bool hasChange(const ChangeHash& hash) const { return deps_.contains(hash); }
    std::size_t changeCount() const { return order_.size(); }
    // Combines two gaps: dependencies of waiting changes that are neither applied nor waiting
    // themselves, and given heads that are not applied. The set removes duplicates when several
    // changes lack the same dependency.
    std::vector<ChangeHash> missingDeps(std::span<const ChangeHash> heads) const {
        std::set<ChangeHash> missing;
        for (const auto& [hash, deps] : waiting_) {
            for (const ChangeHash& dep : deps) {
                if (!hasChange(dep) && !waiting_.contains(dep)) missing.insert(dep);
            }
        }
        for (const ChangeHash& head : heads) {
            if (!hasChange(head)) missing.insert(head);
        }
        return {missing.begin(), missing.end()};
    }
    // Marks the given hashes and their ancestors, then returns the rest in applied order. For a
    // chain A, B, C and `have` = {B} it marks B and A and returns C. An empty `have` returns the
    // whole history.
    std::vector<ChangeHash> changeHashesSince(std::span<const ChangeHash> have) const {
        std::set<ChangeHash> ancestors;
        std::vector<ChangeHash> stack;
        for (const ChangeHash& hash : have) {
            // Hashes not applied here are skipped, because `deps_.at` would throw for them.
            if (hasChange(hash)) stack.push_back(hash);
        }
        while (!stack.empty()) {
            ChangeHash hash = stack.back();
            stack.pop_back();
            // A change reachable along several branches is expanded once.
            if (!ancestors.insert(hash).second) continue;
            for (const ChangeHash& dep : deps_.at(hash)) stack.push_back(dep);
        }
        std::vector<ChangeHash> since;
        for (const ChangeHash& hash : order_) {
            if (!ancestors.contains(hash)) since.push_back(hash);
        }
        return since;
    }
    std::vector<ChangeHash> dependenciesOf(const ChangeHash& hash) const { return deps_.at(hash); }
    std::optional<Bytes> encodedChange(const ChangeHash& hash) const {
        if (!hasChange(hash)) return std::nullopt;
        return record(hash, deps_.at(hash));
    }
    // The saved form is the single records joined in applied order, so `applyChanges` reads a
    // whole document and a block of a few changes in the same way.
    Bytes save() const {
        Bytes all;
        for (const ChangeHash& hash : order_) {
            Bytes one = record(hash, deps_.at(hash));
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }
    // Works in two steps: the block is first parsed into `waiting_`, then whatever has its
    // dependencies is applied. This lets records arrive in any order and across several blocks.
    void applyChanges(ByteView block) {
        ++blocksApplied;
        std::size_t offset = 0;
        while (offset < block.size()) {
            // A record starts with 34 bytes: the marker, 32 hash bytes and the dependency count.
            // Its length is checked before the marker and the fields are read.
            if (block.size() - offset < 34 || block[offset] != 0xfa) throw CrdtError("bad record");
            ChangeHash hash;
            std::copy_n(block.begin() + offset + 1, 32, hash.bytes.begin());
            std::size_t count = block[offset + 33];
            offset += 34;
            // The header check above guarantees that `offset` has not passed the end, so the
            // subtraction cannot wrap around.
            if (block.size() - offset < count * 32) throw CrdtError("bad record");
            std::vector<ChangeHash> deps(count);
            for (auto& dep : deps) {
                std::copy_n(block.begin() + offset, 32, dep.bytes.begin());
                offset += 32;
            }
            // Records of changes already applied are dropped, which makes it harmless to receive
            // the same change twice.
            if (!hasChange(hash)) waiting_[hash] = deps;
        }
        for (bool progress = true; progress;) {
            progress = false;
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                bool ready = std::all_of(it->second.begin(), it->second.end(), [&](auto& d) { return hasChange(d); });
                if (ready) {
                    apply(it->first, it->second);
                    // Erasing invalidates the iterator, so the scan stops here and starts over.
                    // Starting over is needed anyway: the map is sorted by hash, and this change
                    // may have made an earlier entry ready.
                    waiting_.erase(it);
                    progress = true;
                    break;
                }
            }
        }
    }

    // Counts calls, not changes, so tests can tell one block of many changes from many blocks of
    // one.
    int blocksApplied = 0;

private:
    static Bytes record(const ChangeHash& hash, const std::vector<ChangeHash>& deps) {
        Bytes out{0xfa};
        out.insert(out.end(), hash.bytes.begin(), hash.bytes.end());
        // The count takes a single byte, so a record can hold at most 255 dependencies.
        out.push_back(static_cast<std::uint8_t>(deps.size()));
        for (const ChangeHash& dep : deps) out.insert(out.end(), dep.bytes.begin(), dep.bytes.end());
        return out;
    }
    void apply(const ChangeHash& hash, std::vector<ChangeHash> deps) {
        deps_[hash] = std::move(deps);
        order_.push_back(hash);
    }

    std::uint64_t seed_;
    std::uint64_t counter_ = 0;
    std::map<ChangeHash, std::vector<ChangeHash>> deps_;
    std::vector<ChangeHash> order_;
    // Changes held here do not show up in `heads`, `changeCount` or `save` until they are applied.
    std::map<ChangeHash, std::vector<ChangeHash>> waiting_;
};

struct Exchange {
    int messages = 0;
    // Rounds in which at least one side sent something; the final silent round is not counted.
    int rounds = 0;
};

// Runs both sides until neither has anything to say; fails the test if that takes too long.
Exchange syncUntilQuiet(StandInDocument& a, SyncState& aState, StandInDocument& b, SyncState& bState) {
    Exchange exchange;
    for (; exchange.rounds < 50; ++exchange.rounds) {
        bool sent = false;
        if (auto message = syncprotocol::generate(a, aState)) {
            syncprotocol::receive(b, bState, *message);
            sent = true;
            ++exchange.messages;
        }
        // b speaks after it has taken in a's message from the same round, so one round can hold a
        // question and its answer.
        if (auto message = syncprotocol::generate(b, bState)) {
            syncprotocol::receive(a, aState, *message);
            sent = true;
            ++exchange.messages;
        }
        if (!sent) return exchange;
    }
    // This marks the test as failed but does not stop it, so the caller still gets the counts,
    // with `rounds` at 50.
    ADD_FAILURE() << "sync did not settle";
    return exchange;
}

void commitMany(StandInDocument& doc, int count) {
    for (int i = 0; i < count; ++i) doc.commit();
}

TEST(SyncProtocol, ConvergesFromTheUsualStartingPoints) {
    struct Case {
        const char* name;
        int shared, onlyA, onlyB;
    };
    const Case cases[] = {
        {"both empty", 0, 0, 0},   {"one empty", 0, 5, 0},       {"other empty", 0, 0, 5},
        {"diverged", 10, 3, 4},    {"equal", 20, 0, 0},           {"far apart", 5, 1000, 1000},
        {"one behind", 30, 2, 0},  {"many behind few", 0, 1, 200},
    };
    for (const Case& c : cases) {
        StandInDocument a(1), b(2);
        commitMany(a, c.shared);
        // Gives b the shared history outside the protocol. The sync states start fresh and know
        // nothing of it, so the two sides have to find out what they have in common.
        b.applyChanges(ByteView(a.save()));
        commitMany(a, c.onlyA);
        commitMany(b, c.onlyB);
        SyncState aState, bState;
        Exchange exchange = syncUntilQuiet(a, aState, b, bState);
        EXPECT_EQ(a.heads(), b.heads()) << c.name;
        // The seeds differ, so no hash is made twice and the counts simply add up: "diverged" ends
        // with 10 + 3 + 4 = 17 changes on both sides.
        EXPECT_EQ(a.changeCount(), static_cast<std::size_t>(c.shared + c.onlyA + c.onlyB)) << c.name;
        EXPECT_EQ(b.changeCount(), a.changeCount()) << c.name;
        EXPECT_LE(exchange.rounds, 4) << c.name;
        // Once quiet, both states know the other holds everything.
        EXPECT_FALSE(syncprotocol::generate(a, aState)) << c.name;
        EXPECT_FALSE(syncprotocol::generate(b, bState)) << c.name;
    }
}

TEST(SyncProtocol, FirstMessageAlwaysGoesOutAndTheSecondWaitsForAnAnswer) {
    StandInDocument a(1);
    SyncState state;
    auto first = syncprotocol::generate(a, state);
    ASSERT_TRUE(first);
    SyncMessage message = SyncMessage::decode(*first);
    EXPECT_EQ(message.type, SyncMessage::typeV1);  // the peer's capabilities are not known yet
    EXPECT_EQ(message.flags, syncprotocol::ourFlags);
    // Nothing has changed and no answer has come, so there is nothing to send.
    EXPECT_FALSE(syncprotocol::generate(a, state));
    // A local change is announced even while the first message is unanswered.
    a.commit();
    EXPECT_TRUE(syncprotocol::generate(a, state));
}

TEST(SyncProtocol, SendsTheWholeDocumentToAPeerThatHasNothing) {
    StandInDocument a(1), b(2);
    commitMany(a, 10);
    SyncState aState, bState;
    // The exchange is driven by hand so that a's second message can be looked at. Only b's answer
    // tells a what b holds and which message type it can read.
    syncprotocol::receive(b, bState, *syncprotocol::generate(a, aState));
    syncprotocol::receive(a, aState, *syncprotocol::generate(b, bState));
    auto reply = syncprotocol::generate(a, aState);
    ASSERT_TRUE(reply);
    SyncMessage message = SyncMessage::decode(*reply);
    EXPECT_EQ(message.type, SyncMessage::typeV2);
    ASSERT_EQ(message.changes.size(), 1u);
    EXPECT_EQ(message.changes.front(), a.save());
    syncprotocol::receive(b, bState, *reply);
    EXPECT_EQ(b.heads(), a.heads());
    // The ten changes arrived in one call, not in ten.
    EXPECT_EQ(b.blocksApplied, 1);
}

TEST(SyncProtocol, SendsFewMissingChangesAsOneBlockOfChanges) {
    StandInDocument a(1), b(2);
    commitMany(a, 10);
    b.applyChanges(ByteView(a.save()));
    commitMany(a, 3);  // 3 of 13 is less than a third
    SyncState aState, bState;
    syncUntilQuiet(a, aState, b, bState);
    EXPECT_EQ(b.heads(), a.heads());
    // Both documents at once: first the 10 shared ones, then one block with the 3 new changes.
    EXPECT_EQ(b.blocksApplied, 2);
}

TEST(SyncProtocol, PeerWithoutFlagsGetsOneChangePerEntry) {
    StandInDocument a(1), b(2);
    commitMany(a, 4);
    SyncState aState, bState;
    // The message is thrown away; the call is made for its effect on `aState`, as though it had
    // been sent.
    syncprotocol::generate(a, aState);
    // b's answer with its flags field removed, as a peer that only speaks 0x42 would write it.
    SyncMessage answer = SyncMessage::decode(*syncprotocol::generate(b, bState));
    answer.flags.reset();
    answer.heads = {};
    // The commits form a chain, so this names a single head, yet the reply has to carry the four
    // changes behind it.
    answer.need = a.heads();
    syncprotocol::receive(a, aState, answer.encode());
    SyncMessage reply = SyncMessage::decode(*syncprotocol::generate(a, aState));
    EXPECT_EQ(reply.type, SyncMessage::typeV1);
    EXPECT_EQ(reply.changes.size(), 4u);
}

TEST(SyncProtocol, RecoversWhenAMessageIsLostAndBothStartAfresh) {
    StandInDocument a(1), b(2);
    commitMany(a, 10);
    b.applyChanges(ByteView(a.save()));
    commitMany(a, 5);
    commitMany(b, 5);
    SyncState aState, bState;
    syncprotocol::receive(b, bState, *syncprotocol::generate(a, aState));
    // Generated but never delivered, so b's state counts it as sent while a goes on waiting.
    auto lost = syncprotocol::generate(b, bState);
    ASSERT_TRUE(lost);
    // Neither side hears anything more on this session.
    EXPECT_FALSE(syncprotocol::generate(a, aState));
    EXPECT_FALSE(syncprotocol::generate(b, bState));
    SyncState freshA, freshB;
    syncUntilQuiet(a, freshA, b, freshB);
    EXPECT_EQ(a.heads(), b.heads());
    // 10 shared changes and 5 from each side.
    EXPECT_EQ(a.changeCount(), 20u);
}

TEST(SyncProtocol, PeerThatLostItsDataIsToldToStartOver) {
    StandInDocument a(1), b(2);
    commitMany(a, 6);
    SyncState aState, bState;
    syncUntilQuiet(a, aState, b, bState);
    // b comes back empty with a fresh state; a still believes b holds everything.
    StandInDocument emptyB(3);
    SyncState freshB;
    // Gives a something new to announce; after the finished sync it would otherwise stay silent.
    commitMany(a, 1);
    syncprotocol::receive(emptyB, freshB, *syncprotocol::generate(a, aState));
    auto reset = syncprotocol::generate(emptyB, freshB);
    ASSERT_TRUE(reset);
    SyncMessage message = SyncMessage::decode(*reset);
    EXPECT_EQ(message.type, SyncMessage::typeV1);
    ASSERT_EQ(message.have.size(), 1u);
    // An empty `lastSync` says that the two sides have no common point any more, which contradicts
    // what a's state recorded.
    EXPECT_TRUE(message.have.front().lastSync.empty());
    syncprotocol::receive(a, aState, *reset);
    syncUntilQuiet(a, aState, emptyB, freshB);
    EXPECT_EQ(emptyB.heads(), a.heads());
}

TEST(SyncProtocol, ReceivingAMalformedMessageLeavesTheStateAlone) {
    StandInDocument a(1);
    SyncState state;
    syncprotocol::generate(a, state);
    ASSERT_TRUE(state.inFlight);
    // The message announces one head of 32 bytes but carries only one of them, so decoding fails.
    Bytes truncated{0x42, 0x01, 0xaa};
    EXPECT_THROW(syncprotocol::receive(a, state, truncated), CrdtError);
    // Both fields keep their values from before the call: the sent message still awaits its answer
    // and no heads of the peer were recorded.
    EXPECT_TRUE(state.inFlight);
    EXPECT_FALSE(state.theirHeads);
}

TEST(SyncProtocol, SyncResetFlagClearsWhatWasSent) {
    StandInDocument a(1), b(2);
    commitMany(a, 3);
    SyncState aState, bState;
    syncUntilQuiet(a, aState, b, bState);
    commitMany(a, 1);
    syncprotocol::generate(a, aState);
    // Without this the final check would also pass if nothing had ever been recorded as sent.
    ASSERT_FALSE(aState.sentHashes.empty());
    SyncMessage reset;
    reset.heads = b.heads();
    // Differs from the usual flags, 0x84, in its lowest bit, which is the one that asks for the
    // reset.
    reset.flags = Bytes{0x02, 0x85};
    syncprotocol::receive(a, aState, reset.encode());
    EXPECT_TRUE(aState.sentHashes.empty());
}

}  // namespace
}  // namespace crdt
