#pragma once

#include "crdt/ChangeHash.h"
#include "crdt/sync/SyncMessage.h"

#include <optional>
#include <unordered_set>
#include <vector>

namespace crdt {

// What one document knows about one peer during a sync exchange. Kept in memory only; a fresh
// state starts the exchange from nothing (the first generated message always goes out).
//
// | field          | meaning                                                  | fresh   |
// |----------------|----------------------------------------------------------|---------|
// | sharedHeads    | heads both sides are known to hold                       | []      |
// | lastSentHeads  | our heads in the last message we sent                    | []      |
// | theirHeads     | the heads the peer last advertised                       | unknown |
// | theirNeed      | the hashes the peer last asked for                       | unknown |
// | theirHave      | the peer's last summaries of what it holds               | unknown |
// | sentHashes     | changes sent this session and not yet seen in its heads  | {}      |
// | inFlight       | a message went out and nothing came back since           | false   |
// | haveResponded  | at least one message went out                            | false   |
// | peerReadOnly   | the peer said it ignores the changes we send             | false   |
// | peerSupportsV2 | the peer sent a flags field: it reads 0x43 messages      | false   |
//
// Invariant: sentHashes holds only hashes of changes the document has.
struct SyncState {
    std::vector<ChangeHash> sharedHeads;
    std::vector<ChangeHash> lastSentHeads;
    std::optional<std::vector<ChangeHash>> theirHeads;
    std::optional<std::vector<ChangeHash>> theirNeed;
    std::optional<std::vector<SyncHave>> theirHave;
    std::unordered_set<ChangeHash, ChangeHashHasher> sentHashes;
    bool inFlight = false;
    bool haveResponded = false;
    bool peerReadOnly = false;
    bool peerSupportsV2 = false;
};

}  // namespace crdt
