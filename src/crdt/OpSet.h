#pragma once

#include "crdt/Bytes.h"
#include "crdt/Change.h"
#include "crdt/ChangeHash.h"
#include "crdt/ChangeHashIndex.h"
#include "crdt/Document.h"
#include "crdt/HugePageAllocator.h"
#include "crdt/NodeArena.h"
#include "crdt/OpIdIndex.h"
#include "crdt/OpLinks.h"
#include "crdt/OpValue.h"
#include "crdt/SequenceTree.h"
#include "crdt/SmallVector.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace crdt {

class ChangeDataWriter;
struct DecodedDocument;

// The state behind a Document: every op ever applied, grouped per object so reads and writes
// touch only the object, key or element concerned, plus the change history.
//
// Invariants:
//  - The ops of changes_[i] are at change-order positions [firstOp, firstOp + opCount), in
//    application order (opInChangeOrder). A load leaves the ops it built in document order
//    at the start of ops_, with loadedOrder_ giving each change-order position there; every
//    op applied after them is at its own position. opIndex_ finds any op by id.
//  - Per map key and per list element, the ops are sorted by op id, and `visible` lists the
//    ones visible now (sorted by op id; the winner is the last).
//  - Actor numbers are given out in arrival order and never change; rank_ gives each its
//    position in byte order, which is what op ids compare by.
//  - Changes are in application order: each after all its deps.
class OpSet {
public:
    using OpKey = std::uint64_t;  // counter << 32 | actor number; 0 = root / HEAD
    static OpKey packId(std::uint64_t counter, std::uint32_t actor) { return counter << 32 | actor; }
    static std::uint64_t counterOf(OpKey id) { return id >> 32; }
    static std::uint32_t actorOf(OpKey id) { return static_cast<std::uint32_t>(id); }
    static constexpr std::uint32_t noKey = 0xffffffffu;
    using OpIds = SmallVector<OpKey, 1>;

    struct Op {
        OpKey id = 0;
        OpKey obj = 0;
        OpKey elem = 0;          // list ops: reference element (insert) or target element
        std::uint32_t key = noKey;  // map ops: interned key
        Action action = Action::Set;
        bool insert = false;
        bool expand = false;
        bool hidden = false;     // a successor hides it (current state)
        OpValue value;
        OpLinks links;  // the predecessors, then the successors sorted by op id
        std::span<const OpKey> pred() const { return links.pred(); }
        std::span<const OpKey> succ() const { return links.succ(); }
    };
    using OpTable = std::vector<Op, HugePageAllocator<Op>>;

    using OpList = SmallVector<std::uint32_t, 2>;

    struct Slot {  // a map key or a list element
        OpList ops;      // op indices sorted by id (insert op first for elements)
        OpList visible;  // op indices visible now, sorted by id
    };

    // Objects and their map entries come from the op set's arena; a copy of the op set keeps
    // its own on the heap.
    using KeyMap = std::map<std::string, Slot, std::less<std::string>, ArenaAllocator<std::pair<const std::string, Slot>>>;

    struct Object {
        Object() = default;
        explicit Object(NodeArena* arena) : map(KeyMap::allocator_type(arena)) {}
        ObjType type = ObjType::Map;
        KeyMap map;                                 // by UTF-8 bytes
        SequenceTree sequence;                      // list/text: element numbers in sequence order
    };
    using ObjectTable = std::unordered_map<OpKey, Object, std::hash<OpKey>, std::equal_to<OpKey>,
                                           ArenaAllocator<std::pair<const OpKey, Object>>>;

    // What few changes carry: kept beside the records, so a record is 88 bytes where these
    // made it 176, and a long history of keystrokes holds none of them.
    struct ChangeDetails {
        std::string message;
        Bytes extra;
        Bytes chunk;  // the encoded change chunk as it arrived; empty for changes made or loaded here
        bool empty() const { return message.empty() && extra.empty() && chunk.empty(); }
    };

    struct ChangeRecord {
        ChangeHash hash;
        std::uint32_t actor = 0;
        std::uint32_t firstOp = 0;
        std::uint32_t opCount = 0;
        std::uint32_t details = noKey;  // into details_, or none
        std::uint64_t seq = 0;
        std::uint64_t startOp = 0;
        std::int64_t time = 0;
        SmallVector<std::uint32_t, 2> deps;  // change numbers, in the order of the hashes (sorted)
        std::uint64_t maxOp() const { return startOp + opCount - 1; }
    };
    using ChangeTable = std::vector<ChangeRecord, HugePageAllocator<ChangeRecord>>;

    struct Pending {  // a change waiting for dependencies
        Change change;
        ChangeHash hash;
        Bytes chunk;
    };

    explicit OpSet(Bytes actor);

    // Room for this many more ops and changes, so a load grows its tables once.
    void reserve(std::size_t ops, std::size_t changes);

    // Actors.
    std::uint32_t internActor(const Bytes& actor);
    std::optional<std::uint32_t> findActor(const Bytes& actor) const;
    const Bytes& actor(std::uint32_t number) const { return actors_[number]; }
    std::size_t actorCount() const { return actors_.size(); }
    std::uint32_t rank(std::uint32_t number) const { return rank_[number]; }
    bool less(OpKey a, OpKey b) const {
        if (counterOf(a) != counterOf(b)) return counterOf(a) < counterOf(b);
        return rank_[actorOf(a)] < rank_[actorOf(b)];
    }
    std::uint32_t localActor() const { return localActor_; }
    void setLocalActor(const Bytes& actor) { localActor_ = internActor(actor); }

    // Keys.
    std::uint32_t internKey(const std::string& key);
    const std::string& keyString(std::uint32_t key) const { return keys_[key]; }

    // Lookups.
    const Object* object(OpKey id) const;
    Object* object(OpKey id);
    const ObjectTable& objects() const { return objects_; }
    const Op& op(std::uint32_t index) const { return ops_[index]; }
    std::size_t opCount() const { return ops_.size(); }
    std::optional<std::uint32_t> findOp(OpKey id) const;
    const Slot& element(std::uint32_t number) const { return elements_[number]; }
    std::optional<std::uint32_t> findElement(OpKey id) const;

    // Changes.
    const ChangeTable& changes() const { return changes_; }
    const std::string& message(const ChangeRecord& record) const { return details(record).message; }
    const Bytes& extraBytes(const ChangeRecord& record) const { return details(record).extra; }
    std::optional<std::uint32_t> findChange(const ChangeHash& hash) const;
    const std::vector<ChangeHash>& heads() const { return heads_; }
    std::uint64_t maxOp() const { return maxOp_; }
    std::uint64_t lastSeq(std::uint32_t actor) const;
    const std::vector<Pending>& pending() const { return pending_; }
    bool isPending(const ChangeHash& hash) const;

    // Applies a batch of decoded changes: duplicates skipped, ready ones applied in dependency
    // order, the others kept waiting. Throws CrdtError for changes that contradict the history.
    void applyBatch(std::vector<Pending> batch);
    // Applies one change whose dependencies are all present.
    void applyChange(const Change& change, const ChangeHash& hash, Bytes chunk);

    // The header (no ops) of the change made locally of ops_[firstOp, end): dependencies are the
    // current heads and the author's previous change.
    Change localChange(std::uint64_t startOp, std::int64_t time) const;
    // The data of the change chunk for `header` and the ops at change-order positions
    // [firstOp, endOp) by `author`, encoded straight from the op set; fills in the header's
    // other actors.
    Bytes changeData(Change& header, std::uint32_t author, std::size_t firstOp, std::size_t endOp) const;
    // The hash of that change chunk, worked out without putting its data together.
    ChangeHash changeHash(Change& header, std::uint32_t author, std::size_t firstOp, std::size_t endOp) const;
    // The data of the change chunk a record stands for.
    Bytes changeData(const ChangeRecord& record) const { return changeData(record, details(record)); }
    Bytes changeData(const ChangeRecord& record, const ChangeDetails& details) const;
    ChangeHash changeHash(const ChangeRecord& record, const ChangeDetails& details) const;
    // The encoded change chunk of an applied change: kept as it arrived, or (for changes
    // that came in a document) encoded again on demand.
    Bytes changeChunk(std::uint32_t number) const;

    // Builds the whole op set from a decoded document chunk; only for an op set that holds
    // nothing yet. Throws CrdtError where the document contradicts itself.
    void loadDocument(DecodedDocument& document);
    // The op at a change-order position (see the invariants).
    std::uint32_t opIndexInChangeOrder(std::size_t position) const {
        return static_cast<std::uint32_t>(position < loadedOrder_.size() ? loadedOrder_[position] : position);
    }
    const Op& opInChangeOrder(std::size_t position) const { return ops_[opIndexInChangeOrder(position)]; }
    // Records a locally made change (`change` its header) whose ops are already integrated at
    // [firstOp, end). Its chunk is not kept: it is encoded again from the ops when asked for,
    // as for changes loaded from a document, so typing does not hold a copy of every keystroke.
    void recordLocalChange(const Change& change, const ChangeHash& hash, std::uint32_t firstOp);

    // Integrates one op (already validated) and returns its index.
    std::uint32_t integrate(Op op);

    // The interned name of a mark op, noKey for every other op.
    std::uint32_t markName(std::uint32_t opIndex) const {
        if (markNames_.empty()) return noKey;
        auto it = markNames_.find(opIndex);
        return it == markNames_.end() ? noKey : it->second;
    }

    // Reading: clock == nullptr means the current state.
    using Clock = std::vector<std::uint64_t>;
    std::optional<std::uint32_t> winner(const Slot& slot, const Clock* clock) const;
    bool isVisible(const Op& op, const Clock* clock) const;
    std::int64_t counterValue(std::uint32_t opIndex, const Clock* clock) const;
    Value valueOf(std::uint32_t opIndex, const Clock* clock) const;
    // Visible element number at `index` of a list (nothing if out of range).
    std::optional<std::uint32_t> elementAt(const Object& obj, std::size_t index, const Clock* clock) const;
    std::size_t visibleLength(const Object& obj, const Clock* clock) const;
    std::string text(const Object& obj, const Clock* clock) const;
    // Calls f(winning op index) for every visible element of a list or text, in order, in one
    // pass.
    template <class F>
    void forEachVisibleWinner(const Object& obj, const Clock* clock, F&& f) const {
        obj.sequence.forEach([&](std::uint32_t element, bool visible) {
            if (!clock && !visible) return;
            if (auto win = winner(elements_[element], clock)) f(*win);
        });
    }
    // Calls f(element number) for every element of a list or text, visible or not, in order.
    template <class F>
    void forEachElement(const Object& obj, F&& f) const {
        obj.sequence.forEach([&](std::uint32_t element, bool) { f(element); });
    }
    Clock clockFor(std::span<const ChangeHash> heads) const;

private:
    // Builds objects, slots and sequences from the loaded op table; returns its largest counter.
    std::uint64_t buildStructures();
    ChangeDataWriter& writeOps(Change& header, std::uint32_t author, std::size_t firstOp, std::size_t endOp) const;
    Change& recordHeader(const ChangeRecord& record, const ChangeDetails& details) const;
    void recordLoadedChanges(const DecodedDocument& document, const std::vector<std::uint32_t>& actorOfDoc);
    void validate(const Change& change, const std::vector<std::uint32_t>& actorMap) const;
    void addSuccessor(std::uint32_t predIndex, std::uint32_t opIndex);
    void insertSorted(OpList& list, std::uint32_t opIndex) const;
    std::size_t rgaPosition(const Object& obj, const Op& op) const;
    Slot* slotOf(const Op& op, std::uint32_t* element);
    void showElement(const Op& op, std::uint32_t element, bool visible);
    void recomputeRanks();
    void recordChange(ChangeRecord record, ChangeDetails details);
    static constexpr std::uint32_t kSeveralAuthors = noKey - 1;
    void noteOpAuthor(std::uint32_t actor) {
        opAuthor_ = opAuthor_ == noKey || opAuthor_ == actor ? actor : kSeveralAuthors;
    }
    const ChangeDetails& details(const ChangeRecord& record) const {
        static const ChangeDetails none;
        return record.details == noKey ? none : details_[record.details];
    }
    auto hashOfChange() const {
        return [this](std::uint32_t number) -> const ChangeHash& { return changes_[number].hash; };
    }
    void applyReady();

    std::vector<Bytes> actors_;
    std::unordered_map<std::string, std::uint32_t> actorIndex_;
    std::vector<std::uint32_t> rank_;
    std::uint32_t localActor_ = 0;

    std::vector<std::string> keys_;
    std::unordered_map<std::string, std::uint32_t> keyIndex_;

    OpTable ops_;
    // The actor who wrote every op, while there is one: noKey before the first op, kSeveralAuthors
    // after a second author's.
    std::uint32_t opAuthor_ = noKey;
    // What few ops carry, beside the records (a record is 72 bytes, not 88), by op index: the
    // name of each mark op, and what has been added to each counter that has increments.
    std::unordered_map<std::uint32_t, std::uint32_t> markNames_;
    std::unordered_map<std::uint32_t, std::int64_t> increments_;
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> loadedOrder_;
    OpIdIndex opIndex_;
    NodeArena arena_;  // before objects_, which it holds
    ObjectTable objects_{ObjectTable::allocator_type(&arena_)};
    std::vector<Slot, HugePageAllocator<Slot>> elements_;
    OpIdIndex elementIndex_;
    SequenceTree::Locator elementLeaf_;

    ChangeTable changes_;
    std::vector<ChangeDetails> details_;
    ChangeHashIndex changeIndex_;
    std::vector<std::vector<std::uint32_t>> actorChanges_;  // per actor: change numbers by seq
    std::vector<ChangeHash> heads_;
    std::uint64_t maxOp_ = 0;
    std::vector<Pending> pending_;
};

}  // namespace crdt
