// OpSet::loadDocument: the op set straight from a document chunk's rows. A document lists
// every object's ops already in their final order (map keys sorted, list elements in sequence
// order, each slot's ops by id), so they are placed where they stand instead of being replayed
// change by change; only the change hashes need each change's ops, which are encoded from the
// op set into one reused buffer.
#include "crdt/CrdtError.h"
#include "crdt/DocumentChunk.h"
#include "crdt/OpSet.h"
#include "crdt/OpKinds.h"
#include "crdt/Prefault.h"
#include "crdt/encoding/Chunk.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <unordered_map>

namespace crdt {

namespace {

// Below this many ops or changes their hashes take less time than a thread takes to start.
constexpr std::size_t kLoadHashesOnAThread = 4096;

}  // namespace

void OpSet::loadDocument(DecodedDocument& document) {
    std::vector<std::uint32_t> actorOfDoc;
    actorOfDoc.reserve(document.actors.size());
    for (const auto& actor : document.actors) actorOfDoc.push_back(internActor(actor));
    auto mapId = [&](OpKey id) { return id == 0 ? 0 : packId(counterOf(id), actorOfDoc[actorOf(id)]); };
    std::vector<std::uint32_t> keyOfDoc;
    keyOfDoc.reserve(document.keys.size());
    for (auto key : document.keys) keyOfDoc.push_back(internKey(std::string(key)));
    if (document.changeOps.size() != document.ops.size()) throw CrdtError("document has ops outside every change");
    reserve(0, document.changes.size());

    // The decoded ops become ours where they stand, in document order: ids and keys renumbered
    // in one pass. Changes find their ops through the change order the decoding worked out,
    // so no op record is moved again.
    OpIdIndex::Layout opIds(actors_.size());
    for (const auto& actor : actorOfDoc) noteOpAuthor(actor);  // every op's, and a few more
    for (Op& op : document.ops) {
        op.id = mapId(op.id);
        opIds.add(op.id);
        op.obj = mapId(op.obj);
        op.elem = mapId(op.elem);
        if (op.key != noKey) op.key = keyOfDoc[op.key];
        auto pred = op.links.pred();
        auto succ = op.links.succ();
        for (OpKey& id : pred) id = mapId(id);
        for (OpKey& id : succ) id = mapId(id);
        std::sort(succ.begin(), succ.end(), [&](OpKey a, OpKey b) { return less(a, b); });
        std::sort(pred.begin(), pred.end(), [&](OpKey a, OpKey b) { return less(a, b); });
    }
    ops_ = std::move(document.ops);
    for (auto [row, key] : document.markNames) markNames_.emplace(row, keyOfDoc[key]);
    loadedOrder_ = std::move(document.changeOps);

    // Hashing the changes reads only the ops as decoded, and indexing and building the
    // structures write only what the hashing does not read (the op index, objects, slots,
    // sequences and each op's visibility), so for a large document the two go side by side.
    auto recordChanges = [this, &document, &actorOfDoc] { recordLoadedChanges(document, actorOfDoc); };
    std::future<void> changesRecorded;
    if (ops_.size() >= kLoadHashesOnAThread || document.changes.size() >= kLoadHashesOnAThread) {
        try {
            changesRecorded = std::async(std::launch::async, recordChanges);
        } catch (const std::system_error&) {
            // no thread to be had: recorded below
        }
    }
    opIndex_.reserve(opIds);
    for (std::uint32_t index = 0; index < ops_.size(); ++index) opIndex_.emplace(ops_[index].id, index);
    std::uint64_t largestCounter = buildStructures();
    if (changesRecorded.valid()) {
        changesRecorded.get();
    } else {
        recordChanges();
    }
    maxOp_ = std::max(maxOp_, largestCounter);
}

// Each change recorded under the hash of its encoding; changeOps listed the changes' ops in
// change order, so a change's place there is its change-order position.
void OpSet::recordLoadedChanges(const DecodedDocument& document, const std::vector<std::uint32_t>& actorOfDoc) {
    for (const auto& row : document.changes) {
        ChangeRecord record;
        record.actor = actorOfDoc[row.actor];
        record.seq = row.seq;
        record.startOp = row.startOp;
        record.time = row.time;
        ChangeDetails details;
        if (row.message) details.message = std::string(*row.message);
        details.extra.assign(row.extra.begin(), row.extra.end());
        for (std::uint32_t i = 0; i < row.depCount; ++i) record.deps.push_back(document.deps[row.firstDep + i]);
        std::sort(record.deps.begin(), record.deps.end(),
                  [&](auto a, auto b) { return changes_[a].hash < changes_[b].hash; });
        record.firstOp = static_cast<std::uint32_t>(row.firstOp);
        record.opCount = row.opCount;
        record.hash = changeHash(record, details);
        recordChange(std::move(record), std::move(details));
    }
}

std::uint64_t OpSet::buildStructures() {
    // One pass over the table: objects made, what each op's successors leave of it (hidden, or
    // a counter with its increments), how many elements there are, the largest counter.
    std::size_t inserts = 0;
    std::unordered_map<OpKey, std::uint32_t> insertsOf;  // per list or text, to size its sequence once
    std::uint32_t* insertsOfLast = nullptr;
    OpKey lastInsertObject = 0;
    std::uint64_t largestCounter = 0;
    OpIdIndex::Layout elementIds(actors_.size());
    for (std::uint32_t index = 0; index < ops_.size(); ++index) {
        Op& op = ops_[index];
        largestCounter = std::max(largestCounter, counterOf(op.id));
        if (op.insert) {
            ++inserts;
            elementIds.add(op.id);
            if (!insertsOfLast || op.obj != lastInsertObject) {
                insertsOfLast = &insertsOf[op.obj];
                lastInsertObject = op.obj;
            }
            ++*insertsOfLast;
        }
        if (isMake(op.action)) {
            auto [it, made] = objects_.try_emplace(op.id, &arena_);
            if (!made) throw CrdtError("duplicate object");
            it->second.type = typeMade(op.action);
        }
        if (neverVisible(op.action)) op.hidden = true;
        bool counter = op.action == Action::Set && op.value.type == OpValue::Counter;
        for (OpKey succ : op.succ()) {
            const std::uint32_t* found = opIndex_.find(succ);
            if (!found) throw CrdtError("op refers to an unknown successor");
            const Op& successor = ops_[*found];
            if (counter && successor.action == Action::Increment) {
                increments_[index] += static_cast<std::int64_t>(successor.value.bits);
            } else {
                op.hidden = true;
            }
        }
    }
    // Slots in document order: keys and elements come as they stand. The rows of one object,
    // and of one element, follow each other, so the last ones looked up are kept at hand.
    elements_.reserve(inserts);
    Prefault slots(elements_.data(), inserts * sizeof(Slot));
    elementIndex_.reserve(elementIds);
    std::unordered_map<Object*, std::vector<std::uint32_t>> sequences;  // elements in row order
    auto elementOf = [&](OpKey id, OpKey objectOfOp) {
        auto found = findElement(id);
        if (!found || ops_[elements_[*found].ops.front()].obj != objectOfOp) {
            throw CrdtError("op refers to an unknown list element");
        }
        return *found;
    };
    OpKey objectId = 0;
    Object* obj = nullptr;
    std::vector<std::uint32_t>* sequence = nullptr;
    OpKey elementId = 0;
    std::uint32_t element = noKey;
    for (std::uint32_t index = 0; index < ops_.size(); ++index) {
        const Op& op = ops_[index];
        if (op.action == Action::Delete) continue;  // in no slot: it only hides its predecessors
        if (!obj || op.obj != objectId) {
            obj = object(op.obj);
            if (!obj) throw CrdtError("op refers to an unknown object");
            objectId = op.obj;
            sequence = nullptr;
            if (!isMapType(obj->type)) {
                auto [entry, made] = sequences.try_emplace(obj);
                if (made) entry->second.reserve(insertsOf[objectId]);
                sequence = &entry->second;
            }
            elementId = 0;
        }
        Slot* slot;
        if (!sequence) {
            if (op.key == noKey) throw CrdtError("list op on a map object");
            if (op.insert) throw CrdtError("insert into a map object");
            slot = &obj->map[keys_[op.key]];
        } else {
            if (op.key != noKey) throw CrdtError("map op on a list object");
            if (op.insert) {
                if (op.elem != 0 && op.elem != elementId) elementOf(op.elem, op.obj);
                element = static_cast<std::uint32_t>(elements_.size());
                elements_.emplace_back();
                elementIndex_.emplace(op.id, element);
                sequence->push_back(element);
                elementId = op.id;
            } else if (op.elem != elementId || elementId == 0) {
                if (op.elem == 0) throw CrdtError("op targets the head of a list");
                element = elementOf(op.elem, op.obj);
                elementId = op.elem;
            }
            slot = &elements_[element];
        }
        insertSorted(slot->ops, index);
        if (!op.hidden) insertSorted(slot->visible, index);
    }
    std::vector<std::uint8_t> shown;
    for (auto& [target, elements] : sequences) {
        shown.resize(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) shown[i] = !elements_[elements[i]].visible.empty();
        target->sequence.build(elements, shown, elementLeaf_);
    }
    return largestCounter;
}

}  // namespace crdt
