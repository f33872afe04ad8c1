#include "crdt/sync/Sync.h"

#include "crdt/sync/SyncMessage.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace crdt {
namespace {

using HashSet = std::unordered_set<ChangeHash, ChangeHashHasher>;

// The flags field every message of ours carries: a 0x02 byte that list-style readers take as
// "reads 0x43 messages", then the bit field with "understands sync reset".
const Bytes ourFlags{0x02, 0x80 | SyncMessage::flagSupportsSyncReset};

std::vector<ChangeHash> knownHashes(const Document& doc, std::span<const ChangeHash> hashes) {
    std::vector<ChangeHash> known;
    for (const ChangeHash& hash : hashes) {
        if (doc.hasChange(hash)) known.push_back(hash);
    }
    return known;
}

void sortUnique(std::vector<ChangeHash>& hashes) {
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

// The changes the peer lacks, judged from its `have` summaries and its `need` list: what it asks
// for (and we hold) first, then every change since its last sync points that no filter vouches
// for, together with everything depending on one of those (a child of a missing change is
// missing too), in our application order.
std::vector<ChangeHash> hashesToSend(const Document& doc, const std::vector<SyncHave>& theirHave,
                                     const std::vector<ChangeHash>& theirNeed) {
    std::vector<ChangeHash> result;
    HashSet marked;
    if (theirHave.empty()) {
        for (const ChangeHash& hash : theirNeed) {
            if (doc.hasChange(hash) && marked.insert(hash).second) result.push_back(hash);
        }
        return result;
    }

    std::vector<ChangeHash> lastSync;
    for (const SyncHave& have : theirHave) {
        std::vector<ChangeHash> known = knownHashes(doc, have.lastSync);
        lastSync.insert(lastSync.end(), known.begin(), known.end());
    }
    sortUnique(lastSync);

    std::vector<ChangeHash> candidates = doc.changeHashesSince(lastSync);
    std::unordered_map<ChangeHash, std::vector<ChangeHash>, ChangeHashHasher> dependents;
    std::vector<ChangeHash> pending;
    for (const ChangeHash& hash : candidates) {
        for (const ChangeHash& dependency : doc.dependenciesOf(hash)) dependents[dependency].push_back(hash);
        bool vouched = std::any_of(theirHave.begin(), theirHave.end(),
                                   [&](const SyncHave& have) { return have.bloom.contains(hash); });
        if (!vouched && marked.insert(hash).second) pending.push_back(hash);
    }
    while (!pending.empty()) {
        ChangeHash hash = pending.back();
        pending.pop_back();
        auto found = dependents.find(hash);
        if (found == dependents.end()) continue;
        for (const ChangeHash& child : found->second) {
            if (marked.insert(child).second) pending.push_back(child);
        }
    }

    HashSet asked;
    for (const ChangeHash& hash : theirNeed) {
        if (!marked.contains(hash) && doc.hasChange(hash) && asked.insert(hash).second) result.push_back(hash);
    }
    for (const ChangeHash& hash : candidates) {
        if (marked.contains(hash)) result.push_back(hash);
    }
    return result;
}

// Shared heads after applying changes: the heads the changes created, plus the shared heads that
// are still heads.
std::vector<ChangeHash> advanceHeads(const std::vector<ChangeHash>& before, const std::vector<ChangeHash>& after,
                                     const std::vector<ChangeHash>& sharedHeads) {
    HashSet beforeSet(before.begin(), before.end());
    HashSet afterSet(after.begin(), after.end());
    std::vector<ChangeHash> advanced;
    for (const ChangeHash& hash : after) {
        if (!beforeSet.contains(hash)) advanced.push_back(hash);
    }
    for (const ChangeHash& hash : sharedHeads) {
        if (afterSet.contains(hash)) advanced.push_back(hash);
    }
    sortUnique(advanced);
    return advanced;
}

// Forgets the sent changes that the peer's heads show it now holds (ancestors-or-self of them).
void dropAcknowledged(const Document& doc, SyncState& state, const std::vector<ChangeHash>& theirHeads) {
    if (state.sentHashes.empty()) return;
    std::vector<ChangeHash> known = knownHashes(doc, theirHeads);
    if (known.empty()) return;
    std::vector<ChangeHash> unseen = doc.changeHashesSince(known);
    HashSet unseenSet(unseen.begin(), unseen.end());
    std::erase_if(state.sentHashes, [&](const ChangeHash& hash) { return !unseenSet.contains(hash); });
}

// True when the peer's last sync point holds a change we do not have: it has synced with a copy
// of us that had more (we lost data), or it remembers an earlier session.
bool peerSyncedBeyondUs(const Document& doc, const SyncState& state) {
    if (!state.theirHave || state.theirHave->empty()) return false;
    const std::vector<ChangeHash>& lastSync = state.theirHave->front().lastSync;
    return !std::all_of(lastSync.begin(), lastSync.end(), [&](const ChangeHash& hash) { return doc.hasChange(hash); });
}

// An empty summary makes the peer start over from nothing. Sending it changes no state.
Bytes resetMessage(const std::vector<ChangeHash>& ourHeads) {
    SyncMessage reset;
    reset.heads = ourHeads;
    reset.have.push_back(SyncHave{});
    reset.flags = ourFlags;
    return reset.encode();
}

// A peer that reads 0x43 gets the changes as one block; any other gets one change per entry.
void attachChanges(SyncMessage& message, const Document& doc, const std::vector<ChangeHash>& hashes,
                   bool asOneBlock) {
    Bytes block;
    for (const ChangeHash& hash : hashes) {
        std::optional<Bytes> change = doc.encodedChange(hash);
        if (!change) continue;
        if (asOneBlock) {
            block.insert(block.end(), change->begin(), change->end());
        } else {
            message.changes.push_back(std::move(*change));
        }
    }
    if (!block.empty()) message.changes.push_back(std::move(block));
}

}  // namespace

std::optional<Bytes> generateSyncMessage(const Document& doc, SyncState& state) {
    std::vector<ChangeHash> ourHeads = doc.heads();
    if (peerSyncedBeyondUs(doc, state)) return resetMessage(ourHeads);

    static const std::vector<ChangeHash> noHeads;
    const std::vector<ChangeHash>& theirHeads = state.theirHeads ? *state.theirHeads : noHeads;
    SyncMessage message;
    message.heads = ourHeads;
    message.need = doc.missingDeps(theirHeads);
    sortUnique(message.need);
    message.flags = ourFlags;
    // Summarise what we hold only when we ask for nothing beyond their heads; otherwise our
    // history is about to grow and the summary would be stale.
    bool needOnlyTheirHeads = std::all_of(message.need.begin(), message.need.end(), [&](const ChangeHash& hash) {
        return std::find(theirHeads.begin(), theirHeads.end(), hash) != theirHeads.end();
    });
    if (needOnlyTheirHeads) {
        std::vector<ChangeHash> since = doc.changeHashesSince(state.sharedHeads);
        message.have.push_back(SyncHave{state.sharedHeads, BloomFilter::fromHashes(since)});
    }

    bool maySend = state.theirHave && state.theirNeed && !state.peerReadOnly;
    std::vector<ChangeHash> toSend;
    if (maySend) {
        toSend = hashesToSend(doc, *state.theirHave, *state.theirNeed);
        std::erase_if(toSend, [&](const ChangeHash& hash) { return state.sentHashes.contains(hash); });
    }

    if (state.lastSentHeads == ourHeads && state.haveResponded) {
        bool agree = state.theirHeads && *state.theirHeads == ourHeads;
        if (agree && toSend.empty()) return std::nullopt;
        if (state.inFlight) return std::nullopt;
    }

    // A peer that reads 0x43 gets the whole document when it has nothing, or lacks more than a
    // third of our changes: one document chunk is smaller and loads faster than the changes.
    bool sendDocument = maySend && state.peerSupportsV2 &&
                        (theirHeads.empty() || toSend.size() > doc.changeCount() / 3);
    if (sendDocument) {
        message.changes.push_back(doc.save());
        toSend = doc.changeHashesSince({});
    } else {
        attachChanges(message, doc, toSend, state.peerSupportsV2);
    }
    message.type = state.peerSupportsV2 ? SyncMessage::typeV2 : SyncMessage::typeV1;

    state.haveResponded = true;
    state.lastSentHeads = ourHeads;
    state.sentHashes.insert(toSend.begin(), toSend.end());
    state.inFlight = true;
    return message.encode();
}

void receiveSyncMessage(Document& doc, SyncState& state, ByteView bytes) {
    SyncMessage message = SyncMessage::decode(bytes);
    state.inFlight = false;
    std::vector<ChangeHash> beforeHeads = doc.heads();

    // Any flags field at all, even an empty one, means the peer reads 0x43 messages.
    if (message.flags) {
        std::uint8_t bits = message.flagBits();
        state.peerSupportsV2 = true;
        if (bits & SyncMessage::flagSyncReset) state.sentHashes.clear();
        state.peerReadOnly = (bits & SyncMessage::flagReadOnly) != 0;
    }

    if (!message.changes.empty()) {
        // Entries may hold change chunks or a whole document; together they form one block.
        Bytes block;
        for (const Bytes& entry : message.changes) block.insert(block.end(), entry.begin(), entry.end());
        if (!block.empty()) doc.applyChanges(ByteView(block));
        state.sharedHeads = advanceHeads(beforeHeads, doc.heads(), state.sharedHeads);
    }

    dropAcknowledged(doc, state, message.heads);

    if (message.changes.empty() && message.heads == beforeHeads) state.lastSentHeads = message.heads;

    std::vector<ChangeHash> known = knownHashes(doc, message.heads);
    if (known.size() == message.heads.size()) {
        state.sharedHeads = message.heads;
        // A peer with nothing is new or has lost its data: everything goes to it again.
        if (message.heads.empty()) {
            state.lastSentHeads.clear();
            state.sentHashes.clear();
        }
    } else {
        known.insert(known.end(), state.sharedHeads.begin(), state.sharedHeads.end());
        sortUnique(known);
        state.sharedHeads = std::move(known);
    }

    state.theirHave = std::move(message.have);
    state.theirHeads = std::move(message.heads);
    state.theirNeed = std::move(message.need);
}

}  // namespace crdt
