/*
 * Encodes a change into bytes and decodes it back. On the way out the ops go row by row to a
 * column writer, and encodeChange wraps the result in a chunk and obtains its hash. On the way in
 * the header fields are read first, then the columns, whose decoders advance together to rebuild
 * the ops. A value that fails a check throws CrdtError, so no partly decoded change is returned.
 */
#include "crdt/Change.h"

#include "crdt/ChangeColumn.h"
#include "crdt/ChangeDataWriter.h"
#include "crdt/CrdtError.h"
#include "crdt/ValueCoding.h"
#include "crdt/encoding/BooleanDecoder.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/RleDecoder.h"

namespace crdt {
namespace {

// A change may describe many ops in few bytes (runs of identical rows). Real changes stay far
// below this many ops per byte; the bound keeps a tiny input from making us build millions.
constexpr std::uint64_t kOpsPerByte = 256;
constexpr std::uint64_t kMaxChangeOps = std::uint64_t{1} << 21;

}  // namespace

// An op's preds must directly follow its addOp call, which is told just their number. finish comes
// last, after all rows.
Bytes encodeChangeData(const Change& change) {
    ChangeDataWriter& writer = ChangeDataWriter::reused();
    for (const auto& op : change.ops) {
        writer.addOp(op.obj, op.key ? &*op.key : nullptr, op.elem, op.insert, op.action, op.value, op.pred.size(),
                     op.expand, op.markName ? &*op.markName : nullptr);
        for (const auto& pred : op.pred) writer.addPred(pred);
    }
    return writer.finish(change);
}

EncodedChange encodeChange(const Change& change) {
    Bytes data = encodeChangeData(change);
    EncodedChange encoded;
    encoded.chunk = encodeChunk(ChunkType::Change, data, &encoded.hash);
    return encoded;
}

namespace {

// actorCount is the change's own actor plus the others, so with two others the indexes 0 to 2 pass
// and 3 throws. The sign is tested before the cast to unsigned.
ChangeOpId readActorCounter(std::optional<std::uint64_t> actor, std::optional<std::int64_t> counter,
                            std::size_t actorCount) {
    if (!actor || !counter) throw CrdtError("op id with a missing actor or counter");
    if (*actor >= actorCount) throw CrdtError("actor index out of range");
    if (*counter <= 0 || static_cast<std::uint64_t>(*counter) > kMaxCounter) throw CrdtError("op counter out of range");
    return {static_cast<std::uint64_t>(*counter), static_cast<std::uint32_t>(*actor)};
}

}  // namespace

Change decodeChangeData(ByteView data) {
    Reader reader(data);
    Change change;
    std::uint64_t depCount = reader.readUleb();
    // A hash takes 32 bytes, so 100 remaining bytes allow at most 3. Dividing the remainder avoids
    // the overflow that multiplying the count could cause, and testing before reserve keeps a
    // false count from allocating.
    if (depCount > reader.remaining() / 32) throw CrdtError("dependency count past the end");
    change.deps.reserve(depCount);
    for (std::uint64_t i = 0; i < depCount; ++i) change.deps.push_back(reader.readHash());
    ByteView actor = reader.readPrefixedBytes();
    change.actor.assign(actor.begin(), actor.end());
    change.seq = reader.readUleb();
    if (change.seq == 0) throw CrdtError("change seq must be at least 1");
    change.startOp = reader.readUleb();
    if (change.startOp == 0 || change.startOp > kMaxCounter) throw CrdtError("change startOp out of range");
    change.time = reader.readSleb();
    change.message = std::string(reader.readPrefixedString());
    std::uint64_t otherCount = reader.readUleb();
    // Each actor needs at least one byte for its length prefix, so a count above the remaining
    // bytes cannot be met.
    if (otherCount > reader.remaining()) throw CrdtError("actor count past the end");
    for (std::uint64_t i = 0; i < otherCount; ++i) {
        ByteView other = reader.readPrefixedBytes();
        change.otherActors.emplace_back(other.begin(), other.end());
    }
    ColumnSet columns = ColumnSet::read(reader, ColumnSet::Deflate::Reject);
    ByteView extra = reader.rest();
    change.extra.assign(extra.begin(), extra.end());

    auto column = [&](std::uint32_t spec) { return columns.get(ColumnSpec::fromRaw(spec)); };
    // A row takes one entry from each of these decoders, except predActor and predCounter, which
    // give one per predecessor. A skipped next would shift that column against the others for the
    // following rows.
    RleDecoder<UintRleCodec> objActor(column(ObjActor)), keyActor(column(KeyActor)), action(column(ActionColumn)),
        valueMeta(column(ValueMeta)), predGroup(column(PredGroup)), predActor(column(PredActor));
    RleDecoder<UintRleCodec> objCounter(column(ObjCounter));
    DeltaDecoder keyCounter(column(KeyCounter)), predCounter(column(PredCounter));
    RleDecoder<StringRleCodec> keyString(column(KeyString)), markName(column(MarkName));
    BooleanDecoder insert(column(Insert)), expand(column(Expand));
    Reader valueRaw(column(ValueRaw));
    std::size_t actorCount = change.otherActors.size() + 1;

    // For 100 bytes of data this gives 4096 + 25600 = 29696 ops; from 8176 bytes on, the fixed
    // limit of 2097152 applies.
    std::uint64_t maxOps = std::min<std::uint64_t>(kMaxChangeOps, 4096 + kOpsPerByte * data.size());
    // Counted first so the ops are allocated once: growing the vector op by op was much of what
    // decoding a block of small changes cost.
    std::uint64_t rows = 0;
    // A separate decoder does the counting, so action still stands at the first row. Stopping at
    // maxOps bounds the reserve; an input with more rows throws in the loop below.
    for (RleDecoder<UintRleCodec> counting(column(ActionColumn)); rows < maxOps && !counting.done(); counting.next()) ++rows;
    change.ops.reserve(rows);
    std::uint64_t totalPreds = 0;
    while (!action.done()) {
        if (change.ops.size() >= maxOps) throw CrdtError("change has too many ops");
        // Ops take consecutive counters from startOp: with startOp 10, the third op has 12.
        if (change.startOp + change.ops.size() > kMaxCounter) throw CrdtError("op counter out of range");
        ChangeOp op;
        auto oActor = objActor.next();
        auto oCounter = objCounter.next();
        // A null or zero counter leaves op.obj as constructed. An actor beside a zero counter is
        // ignored, but beside a null one it is an error.
        if (!oCounter || *oCounter == 0) {
            if (oActor && !oCounter) throw CrdtError("object id with a missing counter");
        } else {
            if (!oActor) throw CrdtError("object id with a missing actor");
            // Clamping to one past the limit keeps the cast to signed positive for huge values,
            // and readActorCounter still refuses the result.
            op.obj = readActorCounter(oActor, static_cast<std::int64_t>(std::min<std::uint64_t>(*oCounter, kMaxCounter + 1)),
                                      actorCount);
        }
        auto kActor = keyActor.next();
        auto kCounter = keyCounter.next();
        auto kString = keyString.next();
        // A string makes a map key and excludes the other two columns. Without one, a null actor
        // with counter 0 means the head, and anything else must be a full element id, so a row
        // with all three null throws.
        if (kString) {
            if (kActor || kCounter) throw CrdtError("op key is both a map key and an element");
            op.key = std::string(*kString);
        } else if (!kActor && kCounter && *kCounter == 0) {
            op.elem = {};  // HEAD
        } else {
            op.elem = readActorCounter(kActor, kCounter, actorCount);
        }
        op.insert = insert.next();
        auto actionCode = action.next();
        // Tested before the cast, so op.action gets only codes 0 to 7.
        if (!actionCode || *actionCode > 7) throw CrdtError("unknown op action");
        op.action = static_cast<Action>(*actionCode);
        auto metaValue = valueMeta.next();
        op.value = readValue(valueRaw, metaValue.value_or(0));
        if (op.action == Action::Increment && op.value.type != OpValue::Int && op.value.type != OpValue::Uint) {
            throw CrdtError("increment op without an integer value");
        }
        // predGroup says how many entries this op takes from the two pred columns: with groups 2,
        // 0 and 1, the third op gets the third entry.
        auto predCount = predGroup.next().value_or(0);
        totalPreds += predCount;
        if (totalPreds > maxOps) throw CrdtError("too many predecessors");
        for (std::uint64_t i = 0; i < predCount; ++i) {
            op.pred.push_back(readActorCounter(predActor.next(), predCounter.next(), actorCount));
        }
        op.expand = expand.next();
        if (auto name = markName.next()) op.markName = std::string(*name);
        change.ops.push_back(std::move(op));
    }
    return change;
}

}  // namespace crdt
