/*
 * Turns edits on a document into ops and, at commit, wraps them into one hashed change. An edit
 * checks its arguments, finds the map key or list element it touches, takes the next op counter,
 * names the visible ops it replaces as predecessors and hands the op to the document's OpSet, so
 * it takes effect at once and not at commit. The growth of that OpSet since the transaction began
 * gives both the next counter and the range of ops commit hashes, so nothing else may add ops to
 * the document while a transaction is open.
 */
#include "crdt/Document.h"

#include "crdt/Change.h"
#include "crdt/OpKinds.h"
#include "crdt/OpSet.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/Utf8.h"

#include <chrono>

namespace crdt {
namespace {

using OpKey = OpSet::OpKey;

// An id with counter 0 gives key 0 whatever its actor, so it never goes through packId.
OpKey keyOf(const ObjId& id) { return id.counter == 0 ? 0 : OpSet::packId(id.counter, id.actor); }

// Edits call this before they build an op, so a value that is refused leaves the document as it
// was.
OpValue toScalar(const Value& value) {
    return std::visit(
        [](const auto& v) -> OpValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                return OpValue{};
            } else if constexpr (std::is_same_v<T, bool>) {
                return OpValue::ofBool(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return OpValue::ofInt(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return OpValue::ofUint(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return OpValue::ofF64(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!isValidUtf8(v)) throw CrdtError("string value is not valid UTF-8");
                return OpValue::ofData(OpValue::String, v);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return OpValue::ofData(OpValue::BytesType, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
            } else if constexpr (std::is_same_v<T, Counter>) {
                // Counters and timestamps are both stored as signed integers; only the type tag
                // keeps them apart from a plain Int, and incrementAt relies on that tag.
                return OpValue::ofInt(v.value, OpValue::Counter);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
                return OpValue::ofInt(v.millis, OpValue::Timestamp);
            } else {
                throw CrdtError("only scalars can be written as values");
            }
        },
        value);
}

Action makeAction(ObjType type) {
    switch (type) {
    case ObjType::List: return Action::MakeList;
    case ObjType::Text: return Action::MakeText;
    case ObjType::Table: return Action::MakeTable;
    default: return Action::MakeMap;
    }
}

}  // namespace

Transaction Document::transaction() { return Transaction(*this); }

// Records where the op set stands now. With 40 ops and a highest counter of 10, firstOp_ is 40 and
// startOp_ is 11. The transaction keeps a pointer to the document, which must outlive it.
Transaction::Transaction(Document& document) : document_(&document) {
    firstOp_ = static_cast<std::uint32_t>(document.ops_->opCount());
    startOp_ = document.ops_->maxOp() + 1;
}

Transaction::Transaction(Transaction&& other) noexcept
    : document_(other.document_), open_(other.open_), firstOp_(other.firstOp_), startOp_(other.startOp_) {
    // Only one of the two may commit: without this the moved-from transaction's destructor would
    // commit the same ops too.
    other.open_ = false;
}

// Leaving scope commits whatever is pending, with the current time; nothing is rolled back. After
// an explicit commit open_ is false and this does nothing.
Transaction::~Transaction() {
    if (!open_) return;
    try {
        commit();
    } catch (...) {
        // A destructor cannot report; the ops stay applied without a change only if
        // encoding itself failed, which it does not for ops this transaction made.
    }
}

// Derives the counter from the op count instead of keeping its own. With startOp_ 11, firstOp_ 40
// and 42 ops now present, the next counter is 13. An edit that ends without integrating an op uses
// up no counter.
std::uint64_t Transaction::nextCounter() {
    return startOp_ + (document_->ops_->opCount() - firstOp_);
}

namespace {

// Where an edit lands, as found by mapTarget or listTarget. The slot belongs to the op set, so
// edits read their predecessors from it before they integrate the new op.
struct Target {
    OpSet::Object* object;
    const OpSet::Slot* slot;  // may be null: a map key never written
    // Stays 0 for map keys; for lists it is the id of the op that stands first in the element's
    // slot.
    OpKey elem = 0;
};

// A key that was never written is not an error here: the null slot lets put create it, remove
// ignore it and increment refuse it.
Target mapTarget(OpSet& ops, const ObjId& obj, std::string_view key) {
    if (!isValidUtf8(key)) throw CrdtError("map key is not valid UTF-8");
    OpSet::Object* object = ops.object(keyOf(obj));
    if (!object || !isMapType(object->type)) throw CrdtError("not a map object");
    auto it = object->map.find(std::string(key));
    return {object, it == object->map.end() ? nullptr : &it->second};
}

// Unlike mapTarget this never returns a null slot, since an index without an element throws.
Target listTarget(OpSet& ops, const ObjId& obj, std::size_t index) {
    OpSet::Object* object = ops.object(keyOf(obj));
    if (!object || isMapType(object->type)) throw CrdtError("not a list or text object");
    auto element = ops.elementAt(*object, index, nullptr);
    if (!element) throw CrdtError("list index out of range");
    const OpSet::Slot& slot = ops.element(*element);
    // The element is named by the first op in its slot, not by the value now visible there, so its
    // name stays the same after the value is overwritten.
    return {object, &slot, ops.op(slot.ops.front()).id};
}

// What a new op at `slot` replaces: every op visible there becomes one of its predecessors.
void addVisibleAsPredecessors(const OpSet& ops, const OpSet::Slot* slot, OpSet::Op& op) {
    if (!slot) return;
    // Concurrent writes can leave several visible ops. Naming them all makes the new op settle the
    // conflict, not just replace the winner.
    for (auto index : slot->visible) op.links.addPred(ops.op(index).id);
}

}  // namespace

// Writes a value at a map key (elem == 0 and key set) or over a list element.
static void putScalar(OpSet& ops, std::uint64_t counter, OpKey obj, std::uint32_t key, OpKey elem,
                      const OpSet::Slot* slot, OpValue value) {
    OpSet::Op op;
    op.id = OpSet::packId(counter, ops.localActor());
    op.obj = obj;
    op.key = key;
    op.elem = elem;
    op.action = Action::Set;
    if (slot && !slot->visible.empty()) {
        // The last visible op is the winner; the ones before it are the values it conflicts with.
        std::uint32_t winnerIndex = slot->visible.back();
        const OpSet::Op& winner = ops.op(winnerIndex);
        // A counter compares by its current value, increments included.
        bool sameAsWinner = winner.action == Action::Set &&
                            (winner.value.type == OpValue::Counter && value.type == OpValue::Counter
                                 ? ops.counterValue(winnerIndex, nullptr) == value.asInt()
                                 : winner.value == value);
        // Returning before integrate leaves the op count alone, so a transaction made up only of
        // such writes commits no change.
        if (sameAsWinner && slot->visible.size() == 1) return;  // nothing would change
        if (sameAsWinner) {
            // Keep the winner; retire the values it conflicts with.
            op.action = Action::Delete;
            // Stops one short of the end to leave the winner out. With visible ops [a, b] and a
            // write equal to b, the op becomes a Delete whose only predecessor is a, and b stays
            // visible.
            for (std::size_t i = 0; i + 1 < slot->visible.size(); ++i) op.links.addPred(ops.op(slot->visible[i]).id);
            ops.integrate(std::move(op));
            return;
        }
    }
    op.value = std::move(value);
    addVisibleAsPredecessors(ops, slot, op);
    ops.integrate(std::move(op));
}

// The key is interned only after mapTarget has accepted the object and the key, so a refused call
// adds no key.
void Transaction::put(const ObjId& obj, std::string_view key, const Value& scalar) {
    OpSet& ops = *document_->ops_;
    OpValue value = toScalar(scalar);
    Target target = mapTarget(ops, obj, key);
    putScalar(ops, nextCounter(), keyOf(obj), ops.internKey(std::string(key)), 0, target.slot, std::move(value));
}

// Always creates a new object, even if the key already holds one of the same type; the old value
// becomes a predecessor.
ObjId Transaction::putObject(const ObjId& obj, std::string_view key, ObjType type) {
    OpSet& ops = *document_->ops_;
    Target target = mapTarget(ops, obj, key);
    OpSet::Op op;
    op.id = OpSet::packId(nextCounter(), ops.localActor());
    op.obj = keyOf(obj);
    op.key = ops.internKey(std::string(key));
    op.action = makeAction(type);
    addVisibleAsPredecessors(ops, target.slot, op);
    // The new object's id is the id of the op that makes it, read here because the op is moved
    // away on the next line.
    ObjId created{OpSet::counterOf(op.id), OpSet::actorOf(op.id)};
    ops.integrate(std::move(op));
    return created;
}

void Transaction::put(const ObjId& list, std::size_t index, const Value& scalar) {
    OpSet& ops = *document_->ops_;
    OpValue value = toScalar(scalar);
    Target target = listTarget(ops, list, index);
    // List ops carry noKey and name their element through elem, where map ops carry a key and an
    // elem of 0.
    putScalar(ops, nextCounter(), keyOf(list), OpSet::noKey, target.elem, target.slot, std::move(value));
}

ObjId Transaction::putObject(const ObjId& list, std::size_t index, ObjType type) {
    OpSet& ops = *document_->ops_;
    Target target = listTarget(ops, list, index);
    OpSet::Op op;
    op.id = OpSet::packId(nextCounter(), ops.localActor());
    op.obj = keyOf(list);
    op.elem = target.elem;
    op.action = makeAction(type);
    addVisibleAsPredecessors(ops, target.slot, op);
    ObjId created{OpSet::counterOf(op.id), OpSet::actorOf(op.id)};
    ops.integrate(std::move(op));
    return created;
}

namespace {

// Finds the element a new one is placed after. Index 0 gives 0, meaning the start of the list;
// otherwise it is the element at index - 1. In a list of 3, index 3 therefore appends, while index
// 4 looks for element 3 and throws.
OpKey insertReference(OpSet& ops, const ObjId& list, std::size_t index) {
    OpSet::Object* object = ops.object(keyOf(list));
    if (!object || isMapType(object->type)) throw CrdtError("not a list or text object");
    if (index == 0) return 0;
    auto element = ops.elementAt(*object, index - 1, nullptr);
    if (!element) throw CrdtError("list index out of range");
    return ops.op(ops.element(*element).ops.front()).id;
}

}  // namespace

// Adds no predecessors, since a new element replaces nothing. Here elem names the element to the
// left, while in put and remove it names the element being changed.
void Transaction::insert(const ObjId& list, std::size_t index, const Value& scalar) {
    OpSet& ops = *document_->ops_;
    OpValue value = toScalar(scalar);
    OpSet::Op op;
    op.elem = insertReference(ops, list, index);
    op.id = OpSet::packId(nextCounter(), ops.localActor());
    op.obj = keyOf(list);
    op.insert = true;
    op.action = Action::Set;
    op.value = std::move(value);
    ops.integrate(std::move(op));
}

ObjId Transaction::insertObject(const ObjId& list, std::size_t index, ObjType type) {
    OpSet& ops = *document_->ops_;
    OpSet::Op op;
    op.elem = insertReference(ops, list, index);
    op.id = OpSet::packId(nextCounter(), ops.localActor());
    op.obj = keyOf(list);
    op.insert = true;
    op.action = makeAction(type);
    ObjId created{OpSet::counterOf(op.id), OpSet::actorOf(op.id)};
    ops.integrate(std::move(op));
    return created;
}

void Transaction::remove(const ObjId& obj, std::string_view key) {
    OpSet& ops = *document_->ops_;
    Target target = mapTarget(ops, obj, key);
    // Removing a key that is absent or already deleted is a quiet no-op, while the list overload
    // throws for an index without an element.
    if (!target.slot || target.slot->visible.empty()) return;
    OpSet::Op op;
    op.id = OpSet::packId(nextCounter(), ops.localActor());
    op.obj = keyOf(obj);
    op.key = ops.internKey(std::string(key));
    op.action = Action::Delete;
    addVisibleAsPredecessors(ops, target.slot, op);
    ops.integrate(std::move(op));
}

void Transaction::remove(const ObjId& list, std::size_t index) {
    OpSet& ops = *document_->ops_;
    Target target = listTarget(ops, list, index);
    OpSet::Op op;
    op.id = OpSet::packId(nextCounter(), ops.localActor());
    op.obj = keyOf(list);
    op.elem = target.elem;
    op.action = Action::Delete;
    addVisibleAsPredecessors(ops, target.slot, op);
    ops.integrate(std::move(op));
}

namespace {

// One visible counter is enough, even if a conflicting value of another type is the winner. The
// check runs before the op is built, so a refused increment integrates nothing.
void incrementAt(OpSet& ops, std::uint64_t counter, OpKey obj, std::uint32_t key, OpKey elem, const OpSet::Slot* slot,
                 std::int64_t by) {
    bool hasCounter = false;
    if (slot) {
        for (auto index : slot->visible) {
            const auto& op = ops.op(index);
            hasCounter = hasCounter || (op.action == Action::Set && op.value.type == OpValue::Counter);
        }
    }
    if (!hasCounter) throw CrdtError("increment of a value that is not a counter");
    OpSet::Op op;
    op.id = OpSet::packId(counter, ops.localActor());
    op.obj = obj;
    op.key = key;
    op.elem = elem;
    op.action = Action::Increment;
    op.value = OpValue::ofInt(by);
    addVisibleAsPredecessors(ops, slot, op);
    ops.integrate(std::move(op));
}

}  // namespace

void Transaction::increment(const ObjId& obj, std::string_view key, std::int64_t by) {
    OpSet& ops = *document_->ops_;
    Target target = mapTarget(ops, obj, key);
    incrementAt(ops, nextCounter(), keyOf(obj), ops.internKey(std::string(key)), 0, target.slot, by);
}

void Transaction::increment(const ObjId& list, std::size_t index, std::int64_t by) {
    OpSet& ops = *document_->ops_;
    Target target = listTarget(ops, list, index);
    incrementAt(ops, nextCounter(), keyOf(list), OpSet::noKey, target.elem, target.slot, by);
}

// Edits text one code point at a time, each becoming an op of its own. Splicing "hé" at index 2
// with a deleteCount of 1 inserts at 2 and 3, then deletes at 4.
void Transaction::splice(const ObjId& textObj, std::size_t index, std::size_t deleteCount, std::string_view text) {
    // Inserts come first, then the deletes of the characters after them: the order other
    // implementations use, which the change bytes (hence the hash) depend on.
    std::size_t position = index;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0x68 is 1 byte, 0xc3 is 2, 0xe2 is 3 and 0xf0
        // is 4. Malformed input is not caught here but by the UTF-8 check in toScalar.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // Keeps a sequence cut off at the end of the text from moving i past text.size().
        length = std::min(length, text.size() - i);
        insert(textObj, position++, std::string(text.substr(i, length)));
        i += length;
    }
    // The position stays fixed, because each removal brings the next character to it. A
    // deleteCount that runs past the end throws from listTarget.
    for (std::size_t i = 0; i < deleteCount; ++i) remove(textObj, position);
}

// Returns the new change's hash, or nullopt if the transaction was already closed or added no ops.
// A missing time means now, in whole seconds since the epoch.
std::optional<ChangeHash> Transaction::commit(std::optional<std::int64_t> time) {
    if (!open_) return std::nullopt;
    // Closed before the work that can throw, so the destructor won't try a failed commit again.
    open_ = false;
    OpSet& ops = *document_->ops_;
    if (ops.opCount() == firstOp_) return std::nullopt;
    std::int64_t seconds = time ? *time
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    Change change = ops.localChange(startOp_, seconds);
    // Covers the ops from firstOp_ up to the current count, which is why they must all come from
    // this transaction. The hash is taken first because recording the change needs it.
    ChangeHash hash = ops.changeHash(change, ops.localActor(), firstOp_, ops.opCount());
    ops.recordLocalChange(change, hash, firstOp_);
    return hash;
}

}  // namespace crdt
