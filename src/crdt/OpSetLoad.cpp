// OpSet::loadDocument: the op set straight from a document chunk's rows. A document lists
// every object's ops already in their final order (map keys sorted, list elements in sequence
// order, each slot's ops by id), so they are placed where they stand instead of being replayed
// change by change; only the change hashes need each change's ops, which are encoded from the
// op set into one reused Change.
#include "crdt/CrdtError.h"
#include "crdt/DocumentChunk.h"
#include "crdt/OpSet.h"
#include "crdt/OpKinds.h"
#include "crdt/encoding/Chunk.h"

#include <algorithm>

namespace crdt {

void OpSet::loadDocument(DecodedDocument& document) {
    std::vector<std::uint32_t> actorOfDoc;
    actorOfDoc.reserve(document.actors.size());
    for (const auto& actor : document.actors) actorOfDoc.push_back(internActor(actor));
    auto mapId = [&](OpKey id) { return id == 0 ? 0 : packId(counterOf(id), actorOfDoc[actorOf(id)]); };
    reserve(document.ops.size(), document.changes.size());

    // Ops in change order (so each change's ops are contiguous, as for applied changes), and
    // each change recorded under the hash of its encoding.
    std::vector<std::uint32_t> opOf(document.ops.size());
    for (const auto& row : document.changes) {
        ChangeRecord record;
        record.actor = actorOfDoc[row.actor];
        record.seq = row.seq;
        record.startOp = row.startOp;
        record.maxOp = row.maxOp;
        record.time = row.time;
        if (row.message) record.message = std::string(*row.message);
        record.extra.assign(row.extra.begin(), row.extra.end());
        for (std::uint32_t i = 0; i < row.depCount; ++i) record.deps.push_back(document.deps[row.firstDep + i]);
        std::sort(record.deps.begin(), record.deps.end(),
                  [&](auto a, auto b) { return changes_[a].hash < changes_[b].hash; });
        record.firstOp = static_cast<std::uint32_t>(ops_.size());
        record.opCount = row.opCount;
        for (std::size_t i = row.firstOp; i < row.firstOp + row.opCount; ++i) {
            std::uint32_t docIndex = document.changeOps[i];
            DecodedDocument::Op& source = document.ops[docIndex];
            Op op;
            op.id = mapId(source.id);
            op.obj = mapId(source.obj);
            if (source.isMapKey) {
                op.key = internKey(std::string(source.key));
            } else {
                op.elem = mapId(source.elem);
            }
            if (source.markName) op.markName = internKey(std::string(*source.markName));
            op.action = source.action;
            op.insert = source.insert;
            op.expand = source.expand;
            op.value = std::move(source.value);
            for (OpKey& pred : source.pred) pred = mapId(pred);
            for (OpKey& succ : source.succ) succ = mapId(succ);
            op.pred = std::move(source.pred);
            op.succ = std::move(source.succ);
            std::sort(op.succ.begin(), op.succ.end(), [&](OpKey a, OpKey b) { return less(a, b); });
            std::sort(op.pred.begin(), op.pred.end(), [&](OpKey a, OpKey b) { return less(a, b); });
            auto index = static_cast<std::uint32_t>(ops_.size());
            opOf[docIndex] = index;
            opIndex_.emplace(op.id, index);
            ops_.push_back(std::move(op));
        }
        record.hash = chunkHash(ChunkType::Change, changeData(record));
        recordChange(std::move(record));
    }
    buildStructures(document, opOf);
}

void OpSet::buildStructures(const DecodedDocument& document, const std::vector<std::uint32_t>& opOf) {
    for (const Op& op : ops_) {
        if (!isMake(op.action)) continue;
        auto [it, made] = objects_.try_emplace(op.id);
        if (!made) throw CrdtError("duplicate object");
        it->second.type = typeMade(op.action);
    }
    // What each op's successors leave of it: hidden, or a counter with its increments.
    for (Op& op : ops_) {
        if (neverVisible(op.action)) op.hidden = true;
        bool counter = op.action == Action::Set && op.value.type == OpValue::Counter;
        for (OpKey succ : op.succ) {
            auto found = opIndex_.find(succ);
            if (found == opIndex_.end()) throw CrdtError("op refers to an unknown successor");
            const Op& successor = ops_[found->second];
            if (counter && successor.action == Action::Increment) {
                op.increments += static_cast<std::int64_t>(successor.value.bits);
            } else {
                op.hidden = true;
            }
        }
    }
    // Slots in document order: keys and elements come as they stand.
    std::vector<std::uint32_t> shown;  // elements with a visible op, shown once all are placed
    for (std::size_t row = 0; row < document.rows; ++row) {
        std::uint32_t index = opOf[row];
        const Op& op = ops_[index];
        Object* obj = object(op.obj);
        if (!obj) throw CrdtError("op refers to an unknown object");
        Slot* slot;
        std::uint32_t element = noKey;
        if (isMapType(obj->type)) {
            if (op.key == noKey) throw CrdtError("list op on a map object");
            if (op.insert) throw CrdtError("insert into a map object");
            slot = &obj->map[keys_[op.key]];
        } else {
            if (op.key != noKey) throw CrdtError("map op on a list object");
            if (op.insert) {
                if (op.elem != 0) {
                    auto reference = findElement(op.elem);
                    if (!reference || ops_[elements_[*reference].ops.front()].obj != op.obj) {
                        throw CrdtError("op refers to an unknown list element");
                    }
                }
                element = static_cast<std::uint32_t>(elements_.size());
                elements_.emplace_back();
                elementIndex_.emplace(op.id, element);
                obj->sequence.insert(obj->sequence.size(), element, false, elementLeaf_);
            } else {
                if (op.elem == 0) throw CrdtError("op targets the head of a list");
                auto found = findElement(op.elem);
                if (!found || ops_[elements_[*found].ops.front()].obj != op.obj) {
                    throw CrdtError("op refers to an unknown list element");
                }
                element = *found;
            }
            slot = &elements_[element];
        }
        insertSorted(slot->ops, index);
        if (!op.hidden) {
            insertSorted(slot->visible, index);
            if (element != noKey && slot->visible.size() == 1) shown.push_back(element);
        }
    }
    for (auto element : shown) {
        const Op& first = ops_[elements_[element].ops.front()];
        objects_.at(first.obj).sequence.setVisible(element, true, elementLeaf_);
    }
    for (const Op& op : ops_) maxOp_ = std::max(maxOp_, counterOf(op.id));
}

}  // namespace crdt
