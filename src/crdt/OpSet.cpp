/*
 * Keeps the merged state of a document as a table of ops with indexes over it, and turns changes
 * into ops and back. Changes enter through applyBatch, wait in pending_ until their dependencies
 * are present, and reach applyChange, which validates a whole change before integrate stores its
 * ops one by one. integrate and addSuccessor keep the current visibility up to date, so reads
 * without a clock use it directly, while reads with a clock work it out from each op's successors.
 * writeOps goes the other way, from stored ops to a change's encoded data or hash. Actors, keys,
 * ops and changes refer to each other by position in their tables, so positions must not change
 * once given out.
 */
#include "crdt/OpSet.h"

#include "crdt/ChangeDataWriter.h"
#include "crdt/CrdtError.h"
#include "crdt/OpKinds.h"
#include "crdt/encoding/Chunk.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <unordered_set>

namespace crdt {
namespace {

std::string actorKey(const Bytes& actor) { return std::string(actor.begin(), actor.end()); }

// The raw bits are read as signed, so all ones means -1 and a counter can go down as well as up.
std::int64_t incrementOf(const OpValue& value) { return static_cast<std::int64_t>(value.bits); }

bool isCounter(const OpSet::Op& op) { return op.action == Action::Set && op.value.type == OpValue::Counter; }

}  // namespace

OpSet::OpSet(Bytes actor) {
    localActor_ = internActor(actor);
    // Object id 0 is the root map. It has no op that makes it, so it has to exist before the first
    // op is integrated.
    objects_.try_emplace(0, &arena_).first->second.type = ObjType::Map;
}

namespace {

// Room for `more` entries, growing by at least doubling, so that many small reservations (a
// change at a time) still copy the table only a logarithmic number of times.
template <class Table>
void reserveMore(Table& table, std::size_t more) {
    std::size_t needed = table.size() + more;
    // A full table of 1000 asked for one more entry gets room for 2000, not 1001.
    if (needed > table.capacity()) table.reserve(std::max(needed, table.capacity() * 2));
}

}  // namespace

void OpSet::reserve(std::size_t ops, std::size_t changes) {
    reserveMore(ops_, ops);
    reserveMore(changes_, changes);
    changeIndex_.reserve(changes_.size() + changes, hashOfChange());
}

// Numbers follow the order of first appearance and are packed into op ids, so an actor keeps its
// number for good. The order by actor bytes lives apart in rank_, and actorChanges_ grows in step
// because it is indexed by the same number.
std::uint32_t OpSet::internActor(const Bytes& actor) {
    auto [it, inserted] = actorIndex_.try_emplace(actorKey(actor), static_cast<std::uint32_t>(actors_.size()));
    if (inserted) {
        actors_.push_back(actor);
        actorChanges_.emplace_back();
        recomputeRanks();
    }
    return it->second;
}

std::optional<std::uint32_t> OpSet::findActor(const Bytes& actor) const {
    auto it = actorIndex_.find(actorKey(actor));
    if (it == actorIndex_.end()) return std::nullopt;
    return it->second;
}

// Inverts the sorted order: actors c, a, b numbered 0, 1, 2 sort to {1, 2, 0}, which gives rank_
// {2, 0, 1}. A new actor may shift the ranks of others but not their order relative to each other,
// so lists sorted earlier stay sorted.
void OpSet::recomputeRanks() {
    std::vector<std::uint32_t> sorted(actors_.size());
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::sort(sorted.begin(), sorted.end(), [&](auto a, auto b) { return actors_[a] < actors_[b]; });
    rank_.assign(actors_.size(), 0);
    for (std::uint32_t i = 0; i < sorted.size(); ++i) rank_[sorted[i]] = i;
}

std::uint32_t OpSet::internKey(const std::string& key) {
    auto [it, inserted] = keyIndex_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
    if (inserted) keys_.push_back(key);
    return it->second;
}

const OpSet::Object* OpSet::object(OpKey id) const {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

OpSet::Object* OpSet::object(OpKey id) {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> OpSet::findOp(OpKey id) const {
    const std::uint32_t* found = opIndex_.find(id);
    if (!found) return std::nullopt;
    return *found;
}

std::optional<std::uint32_t> OpSet::findElement(OpKey id) const {
    const std::uint32_t* found = elementIndex_.find(id);
    if (!found) return std::nullopt;
    return *found;
}

std::optional<std::uint32_t> OpSet::findChange(const ChangeHash& hash) const {
    return changeIndex_.find(hash, hashOfChange());
}

// The number of an actor's changes doubles as its last seq, because applyChange accepts only the
// next seq and localChange hands out the next one. An actor without changes gives 0, so the first
// seq is 1.
std::uint64_t OpSet::lastSeq(std::uint32_t actor) const {
    return actor < actorChanges_.size() ? actorChanges_[actor].size() : 0;
}

bool OpSet::isPending(const ChangeHash& hash) const {
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.hash == hash; });
}

// ---------------------------------------------------------------------------------------------
// Integration of ops

void OpSet::insertSorted(OpList& list, std::uint32_t opIndex) const {
    // The op must be in ops_ already, since its id is read from there. The search runs from the
    // back, so an op with the greatest id so far costs a single comparison. Ascending order is
    // what lets winner take the last entry.
    OpKey id = ops_[opIndex].id;
    auto it = list.end();
    while (it != list.begin() && less(id, ops_[*(it - 1)].id)) --it;
    list.insert(it, opIndex);
}

// Finds the slot an op belongs to: a map entry by key, or a list element. The element number is
// set only for list ops and is noKey otherwise, which is how callers tell the two apart. Null
// means the object, key or element is not known.
OpSet::Slot* OpSet::slotOf(const Op& op, std::uint32_t* element) {
    *element = noKey;
    Object* obj = object(op.obj);
    if (!obj) return nullptr;
    if (op.key != noKey) {
        auto it = obj->map.find(keys_[op.key]);
        return it == obj->map.end() ? nullptr : &it->second;
    }
    // An inserting op is itself the element, so its own id is looked up; an update names the
    // element it changes.
    auto found = findElement(op.insert ? op.id : op.elem);
    if (!found) return nullptr;
    *element = *found;
    return &elements_[*found];
}

void OpSet::showElement(const Op& op, std::uint32_t element, bool visible) {
    objects_.at(op.obj).sequence.setVisible(element, visible, elementLeaf_);
}

// Where a new element goes: after its reference element, past the elements inserted there
// concurrently with greater ids (and everything inserted after those).
std::size_t OpSet::rgaPosition(const Object& obj, const Op& op) const {
    std::size_t position = 0;
    // Element id 0 stands for the head of the list, where the search begins at position 0.
    if (op.elem != 0) position = obj.sequence.positionOf(elementIndex_.at(op.elem), elementLeaf_) + 1;
    obj.sequence.forEachFrom(position, [&](std::uint32_t element, bool) {
        // Stops at the first element whose id is not greater. If the followers compare as 9, 7, 4,
        // a new 6 passes 9 and 7 and lands before 4, whatever order the ops arrive in. The front
        // op of a slot serves as the element's inserting op, which relies on updates having
        // greater ids than the insert.
        if (!less(op.id, ops_[elements_[element].ops.front()].id)) return false;
        ++position;
        return true;
    });
    return position;
}

// Records that one op supersedes another and withdraws the older value from view if it was
// showing. Both ops must be stored already. The successors are kept in id order, whatever order
// they arrive in.
void OpSet::addSuccessor(std::uint32_t predIndex, std::uint32_t opIndex) {
    Op& successor = ops_[opIndex];
    Op& pred = ops_[predIndex];
    auto successors = pred.succ();
    std::size_t position = successors.size();
    while (position > 0 && less(successor.id, successors[position - 1])) --position;
    // May move the list to a new heap block, so the span read above must not be used after this.
    pred.links.insertSucc(position, successor.id);
    // An increment adds to a counter instead of replacing it, so the counter stays visible. A
    // counter set to 10 with increments 3 and -1 holds 2 in increments_ and reads as 12.
    if (successor.action == Action::Increment && isCounter(pred)) {
        increments_[predIndex] += incrementOf(successor.value);
        return;
    }
    // Already out of the visible list, through an earlier successor or because its action never
    // shows, so the slot needs no second update.
    if (pred.hidden) return;
    pred.hidden = true;
    std::uint32_t element;
    if (Slot* slot = slotOf(pred, &element)) {
        auto pos = std::find(slot->visible.begin(), slot->visible.end(), predIndex);
        if (pos != slot->visible.end()) slot->visible.erase(pos);
        // Values written concurrently share a slot, so the element disappears only when the last
        // of them is gone.
        if (element != noKey && slot->visible.empty()) showElement(pred, element, false);
    }
}

// Stores one op and updates everything derived from it, returning its index. The object, element
// and predecessors it names must exist already: the lookups with at would throw after the op has
// been stored, leaving it half integrated. This is why validate runs over the whole change first.
std::uint32_t OpSet::integrate(Op op) {
    auto index = static_cast<std::uint32_t>(ops_.size());
    opIndex_.emplace(op.id, index);
    noteOpAuthor(actorOf(op.id));
    maxOp_ = std::max(maxOp_, counterOf(op.id));
    if (neverVisible(op.action)) op.hidden = true;
    ops_.push_back(std::move(op));
    Op& stored = ops_[index];
    // Done before the containing object is looked up below, so no reference into objects_ is held
    // while an entry is added.
    if (isMake(stored.action)) objects_.try_emplace(stored.id, &arena_).first->second.type = typeMade(stored.action);

    Slot* slot = nullptr;
    std::uint32_t element = noKey;
    // A delete has no slot of its own; it acts only through the predecessors it hides. Increments
    // and marks do join a slot's ops, but stay hidden.
    if (stored.action != Action::Delete) {
        Object& obj = objects_.at(stored.obj);
        if (stored.key != noKey) {
            slot = &obj.map[keys_[stored.key]];
            insertSorted(slot->ops, index);
        } else if (stored.insert) {
            element = static_cast<std::uint32_t>(elements_.size());
            elements_.push_back(Slot{{index}, {}});
            elementIndex_.emplace(stored.id, element);
            // Goes in as invisible and is shown further down, so an insert whose action never
            // shows is not counted in the visible length.
            obj.sequence.insert(rgaPosition(obj, stored), element, false, elementLeaf_);
            slot = &elements_[element];
        } else {
            element = elementIndex_.at(stored.elem);
            slot = &elements_[element];
            insertSorted(slot->ops, index);
        }
    }
    // addSuccessor changes only the predecessors' records and adds none, so this op's list
    // stays where it is.
    for (OpKey pred : ops_[index].pred()) addSuccessor(opIndex_.at(pred), index);
    // Must follow the loop over predecessors. Overwriting an element's only value first empties
    // the visible list and hides the element; adding the new value then makes the size 1 and shows
    // it again. In the other order the size would be 2 here.
    if (slot && !ops_[index].hidden) {
        insertSorted(slot->visible, index);
        if (element != noKey && slot->visible.size() == 1) showElement(ops_[index], element, true);
    }
    return index;
}

// ---------------------------------------------------------------------------------------------
// Changes

void OpSet::validate(const Change& change, const std::vector<std::uint32_t>& actorMap) const {
    // Ops of this change have consecutive ids from startOp, all by the author, so "made earlier
    // in this change" is a range check and a look at that op: no lookup tables needed.
    auto mapId = [&](const ChangeOpId& id) {
        if (id.actor >= actorMap.size()) throw CrdtError("actor index out of range");
        return packId(id.counter, actorMap[id.actor]);
    };
    // The caller puts the author first in the map and the other actors after it, the same
    // numbering the change's own ids use.
    auto author = actorMap[0];
    auto earlier = [&](const ChangeOpId& id, std::size_t before) -> const ChangeOp* {
        // Compares mapped numbers, so ids still match if the change lists its author again among
        // the other actors.
        if (id.actor >= actorMap.size() || actorMap[id.actor] != author) return nullptr;
        // With startOp 50 and before 3, counters 50 to 52 qualify and 53 does not, so an op cannot
        // refer to itself or to a later one. The first test keeps the subtraction from going below
        // zero.
        if (id.counter < change.startOp || id.counter - change.startOp >= before) return nullptr;
        return &change.ops[id.counter - change.startOp];
    };
    for (std::size_t i = 0; i < change.ops.size(); ++i) {
        const ChangeOp& op = change.ops[i];
        OpKey id = packId(change.startOp + i, author);
        if (opIndex_.contains(id)) throw CrdtError("duplicate op id");
        ObjType type = ObjType::Map;
        OpKey obj = 0;
        if (op.obj.counter != 0) {
            obj = mapId(op.obj);
            // Objects made earlier in the same change are not in objects_ yet, because nothing is
            // integrated until the whole change has passed.
            if (const ChangeOp* maker = earlier(op.obj, i)) {
                if (!isMake(maker->action)) throw CrdtError("op refers to an unknown object");
                type = typeMade(maker->action);
            } else if (const Object* existing = object(obj)) {
                type = existing->type;
            } else {
                throw CrdtError("op refers to an unknown object");
            }
        }
        if (isMapType(type)) {
            if (!op.key) throw CrdtError("list op on a map object");
            if (op.insert) throw CrdtError("insert into a map object");
        } else {
            if (op.key) throw CrdtError("map op on a list object");
            // Counter 0 is the position before the first element. One can insert after it, but
            // there is no value there to set or delete.
            if (op.elem.counter == 0 && !op.insert) throw CrdtError("op targets the head of a list");
            if (op.elem.counter != 0) {
                OpKey elem = mapId(op.elem);
                OpKey owner;
                if (const ChangeOp* inserter = earlier(op.elem, i)) {
                    if (!inserter->insert) throw CrdtError("op refers to an unknown list element");
                    owner = inserter->obj.counter == 0 ? 0 : mapId(inserter->obj);
                } else if (auto element = findElement(elem)) {
                    // The element's first op is in the same object as the element, so its object
                    // id tells which list owns the element.
                    owner = ops_[elements_[*element].ops.front()].obj;
                } else {
                    throw CrdtError("op refers to an unknown list element");
                }
                // rgaPosition would otherwise look for the element in a sequence that does not
                // contain it.
                if (owner != obj) throw CrdtError("op refers to an element of another object");
            }
        }
        for (const auto& pred : op.pred) {
            // An actor index out of range makes the first test fail and mapId throw, so a bad
            // index is reported as such.
            if (!earlier(pred, i) && !opIndex_.contains(mapId(pred))) throw CrdtError("op refers to an unknown predecessor");
        }
    }
}

void OpSet::recordChange(ChangeRecord record, ChangeDetails details) {
    auto number = static_cast<std::uint32_t>(changes_.size());
    if (!details.empty()) {
        record.details = static_cast<std::uint32_t>(details_.size());
        details_.push_back(std::move(details));
    }
    // heads_ holds, sorted by hash, the changes no other change depends on. If B and C both depend
    // on A, B replaces A, C finds A already gone and joins B, and a later D depending on both
    // leaves only D.
    for (auto dep : record.deps) {
        auto it = std::lower_bound(heads_.begin(), heads_.end(), changes_[dep].hash);
        if (it != heads_.end() && *it == changes_[dep].hash) heads_.erase(it);
    }
    heads_.insert(std::lower_bound(heads_.begin(), heads_.end(), record.hash), record.hash);
    actorChanges_[record.actor].push_back(number);
    maxOp_ = std::max(maxOp_, record.maxOp());
    changes_.push_back(std::move(record));
    changeIndex_.add(number, hashOfChange());
}

// Applies one change whose dependencies are all present. The checks come before any op or change
// is stored, so a rejected change leaves at most newly numbered actors behind.
void OpSet::applyChange(const Change& change, const ChangeHash& hash, Bytes chunk) {
    std::vector<std::uint32_t> actorMap;
    actorMap.reserve(change.otherActors.size() + 1);
    actorMap.push_back(internActor(change.actor));
    for (const auto& other : change.otherActors) actorMap.push_back(internActor(other));
    std::uint32_t author = actorMap[0];

    std::uint64_t last = lastSeq(author);
    // With no changes recorded last is 0, so a seq of 0 is refused here too.
    if (change.seq <= last) {
        throw CrdtError("duplicate seq " + std::to_string(change.seq) + " found for actor " + hexOf(change.actor));
    }
    if (change.seq != last + 1) throw CrdtError("change skips a seq number for actor " + hexOf(change.actor));

    ChangeRecord record;
    record.deps.reserve(change.deps.size());
    for (const auto& dep : change.deps) {
        auto number = findChange(dep);
        if (!number) throw CrdtError("change has missing dependencies");
        record.deps.push_back(*number);
    }
    validate(change, actorMap);

    record.hash = hash;
    record.actor = author;
    record.seq = change.seq;
    record.startOp = change.startOp;
    record.time = change.time;
    // Taken before the loop below adds ops, so the start and the count together describe the run
    // of ops this change contributes.
    record.firstOp = static_cast<std::uint32_t>(ops_.size());
    record.opCount = static_cast<std::uint32_t>(change.ops.size());
    ChangeDetails details{change.message, change.extra, std::move(chunk)};

    // Counter 0 means the root object or the head of a list and must become id 0 whatever its
    // actor. Packed with actor 3 it would become id 3, which names nothing.
    auto mapId = [&](const ChangeOpId& id) { return id.counter == 0 ? 0 : packId(id.counter, actorMap[id.actor]); };
    for (std::size_t i = 0; i < change.ops.size(); ++i) {
        const ChangeOp& source = change.ops[i];
        Op op;
        op.id = packId(change.startOp + i, author);
        op.obj = mapId(source.obj);
        if (source.key) {
            op.key = internKey(*source.key);
        } else {
            op.elem = mapId(source.elem);
        }
        op.action = source.action;
        op.insert = source.insert;
        op.expand = source.expand;
        op.value = source.value;
        for (const auto& pred : source.pred) op.links.addPred(packId(pred.counter, actorMap[pred.actor]));
        std::uint32_t index = integrate(std::move(op));
        // Mark names are kept apart from the op records, by op index, so the name can only be
        // stored once integrate has returned that index.
        if (source.markName) markNames_.emplace(index, internKey(*source.markName));
    }
    recordChange(std::move(record), std::move(details));
}

// Queues the changes that are new and applies what has become possible. A change already applied,
// already waiting or repeated within the batch is dropped.
void OpSet::applyBatch(std::vector<Pending> batch) {
    std::unordered_set<ChangeHash, ChangeHashHasher> waiting;
    for (const auto& change : pending_) waiting.insert(change.hash);
    reserveMore(pending_, batch.size());
    std::size_t ops = 0;
    std::size_t changes = 0;
    for (auto& change : batch) {
        if (findChange(change.hash) || !waiting.insert(change.hash).second) continue;
        // Counted before the move below empties the change. Changes that will still have to wait
        // are counted as well, so the reservation is an upper bound for this batch.
        ops += change.change.ops.size();
        ++changes;
        pending_.push_back(std::move(change));
    }
    reserve(ops, changes);
    applyReady();
}

// The queue and the lists of dependents hold positions in pending_, so pending_ must keep its
// order and size until finish rebuilds it.
void OpSet::applyReady() {
    // Kahn's algorithm over the waiting changes: apply each once all its deps are present.
    std::unordered_map<ChangeHash, std::vector<std::size_t>, ChangeHashHasher> waitingOn;
    std::vector<std::size_t> missing(pending_.size(), 0);
    std::deque<std::size_t> ready;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        for (const auto& dep : pending_[i].change.deps) {
            if (!findChange(dep)) {
                ++missing[i];
                // A change waiting for A and B has two missing; applying each takes one off, and
                // it is ready at 0. A dependency listed twice is counted twice and also released
                // twice, so the count still comes out even.
                waitingOn[dep].push_back(i);
            }
        }
        if (missing[i] == 0) ready.push_back(i);
    }
    // Nothing can be applied yet, so the changes stay in pending_ until a later batch brings what
    // they need.
    if (ready.empty()) return;
    std::vector<bool> applied(pending_.size(), false);
    auto finish = [&]() {
        std::vector<Pending> rest;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (!applied[i]) rest.push_back(std::move(pending_[i]));
        }
        pending_ = std::move(rest);
    };
    try {
        while (!ready.empty()) {
            std::size_t i = ready.front();
            ready.pop_front();
            // Set before the change is applied, so one that throws is dropped from pending_ and
            // does not fail again with every later batch.
            applied[i] = true;
            Pending& change = pending_[i];
            // No dependents need waking: they either found this change present during the count or
            // were released when it was applied.
            if (findChange(change.hash)) continue;
            applyChange(change.change, change.hash, std::move(change.chunk));
            auto it = waitingOn.find(change.hash);
            if (it == waitingOn.end()) continue;
            for (auto dependent : it->second) {
                if (--missing[dependent] == 0) ready.push_back(dependent);
            }
        }
    } catch (...) {
        // The changes applied before the failure stay applied, and those not yet tried keep
        // waiting in their old order.
        finish();
        throw;
    }
    finish();
}

// Prepares the header of the local actor's next change, without ops. recordLocalChange later files
// the finished change under the same deps and seq.
Change OpSet::localChange(std::uint64_t startOp, std::int64_t time) const {
    Change change;
    change.deps = heads_;
    // The author's previous change is always a dependency, even when a merged change that
    // depends on it has replaced it among the heads: other implementations do the same, and
    // the hash depends on it.
    if (!actorChanges_[localActor_].empty()) {
        const ChangeHash& previous = changes_[actorChanges_[localActor_].back()].hash;
        // The deps are a copy of heads_ and so sorted by hash; inserting at the lower bound keeps
        // them sorted and avoids a duplicate.
        auto it = std::lower_bound(change.deps.begin(), change.deps.end(), previous);
        if (it == change.deps.end() || *it != previous) change.deps.insert(it, previous);
    }
    change.actor = actors_[localActor_];
    change.seq = lastSeq(localActor_) + 1;
    change.startOp = startOp;
    change.time = time;
    return change;
}

Bytes OpSet::changeData(Change& header, std::uint32_t author, std::size_t firstOp, std::size_t endOp) const {
    // writeOps must come first because it fills in the header's otherActors, which the header
    // needs before it is finished.
    return writeOps(header, author, firstOp, endOp).finish(header);
}

ChangeHash OpSet::changeHash(Change& header, std::uint32_t author, std::size_t firstOp, std::size_t endOp) const {
    return writeOps(header, author, firstOp, endOp).finishHash(header);
}

ChangeDataWriter& OpSet::writeOps(Change& header, std::uint32_t author, std::size_t firstOp, std::size_t endOp) const {
    std::vector<std::uint32_t> others;
    auto note = [&](OpKey id) {
        if (id == 0) return;
        auto actor = actorOf(id);
        if (actor != author && std::find(others.begin(), others.end(), actor) == others.end()) others.push_back(actor);
    };
    // Ops name only ops of the op set, so while the author wrote all of them there is no other
    // actor to find.
    bool othersPossible = opAuthor_ != author;
    for (std::size_t i = firstOp; othersPossible && i < endOp; ++i) {
        const Op& op = opInChangeOrder(i);
        note(op.obj);
        note(op.elem);
        for (auto pred : op.pred()) note(pred);
    }
    // Sorting by actor bytes makes the encoding, and with it the hash, independent of local actor
    // numbers and of the order in which the ops mention them.
    std::sort(others.begin(), others.end(), [&](auto a, auto b) { return actors_[a] < actors_[b]; });
    header.otherActors.resize(others.size());
    for (std::size_t i = 0; i < others.size(); ++i) header.otherActors[i] = actors_[others[i]];
    auto toChange = [&](OpKey id) {
        if (id == 0) return ChangeOpId{};
        auto actor = actorOf(id);
        // The author is 0 and the sorted others count from 1, which is how applyChange builds its
        // actorMap when reading a change. With others a and b, an id of b gets 2.
        if (actor == author) return ChangeOpId{counterOf(id), 0};
        auto position = std::find(others.begin(), others.end(), actor) - others.begin();
        return ChangeOpId{counterOf(id), static_cast<std::uint32_t>(position) + 1};
    };
    ChangeDataWriter& writer = ChangeDataWriter::reused();
    for (std::size_t i = firstOp; i < endOp; ++i) {
        // The index is kept as well as the op, because mark names are looked up by op index.
        std::uint32_t index = opIndexInChangeOrder(i);
        const Op& op = ops_[index];
        std::uint32_t name = markName(index);
        bool mapOp = op.key != noKey;
        writer.addOp(toChange(op.obj), mapOp ? &keys_[op.key] : nullptr, mapOp ? ChangeOpId{} : toChange(op.elem),
                     op.insert, op.action, op.value, op.pred().size(), op.expand,
                     name != noKey ? &keys_[name] : nullptr);
        // The ids follow the op they belong to, whose number of predecessors was given to addOp
        // just above.
        for (auto pred : op.pred()) writer.addPred(toChange(pred));
    }
    return writer;
}

Bytes OpSet::changeData(const ChangeRecord& record, const ChangeDetails& details) const {
    Change& header = recordHeader(record, details);
    return changeData(header, record.actor, record.firstOp, record.firstOp + record.opCount);
}

ChangeHash OpSet::changeHash(const ChangeRecord& record, const ChangeDetails& details) const {
    Change& header = recordHeader(record, details);
    return changeHash(header, record.actor, record.firstOp, record.firstOp + record.opCount);
}

// The returned header is overwritten by the next call on the same thread, so it must be used
// before then. Its otherActors still belong to the previous change until writeOps sets them.
Change& OpSet::recordHeader(const ChangeRecord& record, const ChangeDetails& details) const {
    thread_local Change header;  // reused for its buffers
    header.deps.clear();
    // Keeps the order in which the deps were recorded, so the header lists them as the applied
    // change did.
    for (auto dep : record.deps) header.deps.push_back(changes_[dep].hash);
    header.actor = actors_[record.actor];
    header.seq = record.seq;
    header.startOp = record.startOp;
    header.time = record.time;
    header.message = details.message;
    header.extra = details.extra;
    return header;
}

Bytes OpSet::changeChunk(std::uint32_t number) const {
    const ChangeRecord& record = changes_[number];
    // A change that came with its chunk is returned byte for byte. Local changes are recorded
    // without one and are encoded when asked for.
    if (const Bytes& chunk = details(record).chunk; !chunk.empty()) return chunk;
    return encodeChunk(ChunkType::Change, changeData(record));
}

// Files a change whose ops are already integrated. Everything from firstOp to the end of ops_ is
// taken as its ops, so nothing else may be integrated in between. Every dep must be a recorded
// change, since the lookup is used unchecked; those from localChange are.
void OpSet::recordLocalChange(const Change& change, const ChangeHash& hash, std::uint32_t firstOp) {
    ChangeRecord record;
    record.hash = hash;
    record.actor = localActor_;
    record.seq = change.seq;
    record.startOp = change.startOp;
    record.time = change.time;
    for (const auto& dep : change.deps) record.deps.push_back(*findChange(dep));
    record.firstOp = firstOp;
    record.opCount = static_cast<std::uint32_t>(ops_.size() - firstOp);
    recordChange(std::move(record), ChangeDetails{change.message, {}, {}});
}

// ---------------------------------------------------------------------------------------------
// Reading

bool OpSet::isVisible(const Op& op, const Clock* clock) const {
    // Without a clock the question is about the present, which the hidden flag already answers.
    if (!clock) return !op.hidden;
    if (neverVisible(op.action)) return false;
    // A clock holds the highest counter seen for each actor. Actors numbered after the clock was
    // made lie past its end and count as not seen.
    auto covers = [&](OpKey id) {
        auto actor = actorOf(id);
        return actor < clock->size() && (*clock)[actor] >= counterOf(id);
    };
    if (!covers(op.id)) return false;
    bool counter = isCounter(op);
    for (OpKey succ : op.succ()) {
        // A later overwrite does not count. An op with counter 5 by actor 0, replaced by counter 8
        // of actor 1, is visible at clock {7, 6} and hidden at {7, 8}.
        if (!covers(succ)) continue;
        if (counter && ops_[opIndex_.at(succ)].action == Action::Increment) continue;
        return false;
    }
    return true;
}

// Gives the starting value plus its increments: from the running sum for the present, or for a
// clock by adding only those it covers. A counter of 10 with +3 at counter 6 and -1 at counter 9
// of actor 1 reads 13 when that actor's clock entry is 7, and 12 now.
std::int64_t OpSet::counterValue(std::uint32_t opIndex, const Clock* clock) const {
    const Op& op = ops_[opIndex];
    if (!clock) {
        auto it = increments_.find(opIndex);
        return op.value.asInt() + (it == increments_.end() ? 0 : it->second);
    }
    std::int64_t total = op.value.asInt();
    for (OpKey succ : op.succ()) {
        auto actor = actorOf(succ);
        if (actor >= clock->size() || (*clock)[actor] < counterOf(succ)) continue;
        const Op& s = ops_[opIndex_.at(succ)];
        if (s.action == Action::Increment) total += incrementOf(s.value);
    }
    return total;
}

// Among concurrent values the one with the greatest id wins. Both lists are in ascending order, so
// it is the last visible entry, or the first one found visible at the clock when searching from
// the back.
std::optional<std::uint32_t> OpSet::winner(const Slot& slot, const Clock* clock) const {
    if (!clock) {
        if (slot.visible.empty()) return std::nullopt;
        return slot.visible.back();
    }
    for (auto it = slot.ops.rbegin(); it != slot.ops.rend(); ++it) {
        if (isVisible(ops_[*it], clock)) return *it;
    }
    return std::nullopt;
}

Value OpSet::valueOf(std::uint32_t opIndex, const Clock* clock) const {
    const Op& op = ops_[opIndex];
    if (isMake(op.action)) {
        // An object's id is the id of the op that made it, so the reference needs nothing but the
        // op.
        return ObjRef{typeMade(op.action), ObjId{counterOf(op.id), actorOf(op.id)}};
    }
    const OpValue& v = op.value;
    switch (v.type) {
    case OpValue::Null: return Null{};
    case OpValue::False: return false;
    case OpValue::True: return true;
    case OpValue::Uint: return v.bits;
    case OpValue::Int: return v.asInt();
    case OpValue::F64: return v.asF64();
    case OpValue::String: return std::string(v.data());
    case OpValue::BytesType: return Bytes(v.data().begin(), v.data().end());
    case OpValue::Counter: return Counter{counterValue(opIndex, clock)};
    case OpValue::Timestamp: return Timestamp{v.asInt()};
    // A type code not listed above keeps its code and raw bytes, so the reader still gets the
    // value.
    default: return Unknown{v.type, Bytes(v.data().begin(), v.data().end())};
    }
}

// The present state is answered by the sequence's own index. With a clock each element's winner
// has to be worked out in order, so the cost grows with the whole list, deleted elements included.
// An index past the end gives nothing.
std::optional<std::uint32_t> OpSet::elementAt(const Object& obj, std::size_t index, const Clock* clock) const {
    if (!clock) return obj.sequence.visibleAt(index);
    std::optional<std::uint32_t> found;
    obj.sequence.forEach([&](std::uint32_t element, bool) {
        if (found || !winner(elements_[element], clock)) return;
        if (index == 0) found = element;
        // Wraps past zero once the element is found, after which the test on found returns before
        // index is read again.
        --index;
    });
    return found;
}

std::size_t OpSet::visibleLength(const Object& obj, const Clock* clock) const {
    if (!clock) return obj.sequence.visibleSize();
    std::size_t length = 0;
    obj.sequence.forEach([&](std::uint32_t element, bool) { length += winner(elements_[element], clock).has_value(); });
    return length;
}

std::string OpSet::text(const Object& obj, const Clock* clock) const {
    std::string out;
    // A lower bound when each visible element holds at least one byte; longer characters make the
    // string grow. With a clock the length is not known without a walk, so nothing is reserved.
    out.reserve(clock ? 0 : obj.sequence.visibleSize());
    forEachVisibleWinner(obj, clock, [&](std::uint32_t win) {
        const Op& op = ops_[win];
        if (op.action == Action::Set && op.value.type == OpValue::String) {
            out += op.value.data();
        } else {
            out += "\xEF\xBF\xBC";  // U+FFFC stands in for anything that is not a character
        }
    });
    return out;
}

// Collects, for each actor, the highest op counter among the given heads and all they depend on. A
// head B by actor 1 ending at op 9, built on A by actor 0 ending at op 5, gives {5, 9}. Unknown
// heads are skipped, and with no heads the clock is all zeros.
OpSet::Clock OpSet::clockFor(std::span<const ChangeHash> heads) const {
    Clock clock(actors_.size(), 0);
    std::vector<bool> seen(changes_.size(), false);
    std::vector<std::uint32_t> stack;
    for (const auto& head : heads) {
        if (auto number = findChange(head)) stack.push_back(*number);
    }
    while (!stack.empty()) {
        auto number = stack.back();
        stack.pop_back();
        // A change reached by several paths may be on the stack more than once; it is expanded
        // only the first time, which keeps the walk linear in the history.
        if (seen[number]) continue;
        seen[number] = true;
        const ChangeRecord& change = changes_[number];
        clock[change.actor] = std::max(clock[change.actor], change.maxOp());
        for (auto dep : change.deps) stack.push_back(dep);
    }
    return clock;
}

}  // namespace crdt
