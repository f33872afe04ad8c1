#include "crdt/Change.h"

#include "crdt/CrdtError.h"
#include "crdt/ValueCoding.h"
#include "crdt/encoding/BooleanDecoder.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/Chunk.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/RleEncoder.h"

#include <array>

namespace crdt {
namespace {


// Column specifications of the op columns of a change.
enum ChangeColumn : std::uint32_t {
    ObjActor = 0x01,
    ObjCounter = 0x02,
    KeyActor = 0x11,
    KeyCounter = 0x13,
    KeyString = 0x15,
    Insert = 0x34,
    ActionColumn = 0x42,
    ValueMeta = 0x56,
    ValueRaw = 0x57,
    PredGroup = 0x70,
    PredActor = 0x71,
    PredCounter = 0x73,
    Expand = 0x94,
    MarkName = 0xa5,
};

// A change may describe many ops in few bytes (runs of identical rows). Real changes stay far
// below this many ops per byte; the bound keeps a tiny input from making us build millions.
constexpr std::uint64_t kOpsPerByte = 256;
constexpr std::uint64_t kMaxChangeOps = std::uint64_t{1} << 21;
constexpr std::uint64_t kMaxCounter = 0xffffffffu;

}  // namespace

namespace {

// Column encoders and buffers reused from one change to the next: encoding is on the path of
// every commit, load and apply, and fresh buffers for each of its columns dominated its cost.
struct ChangeEncoders {
    UintRleEncoder objActor, objCounter, keyActor, action, valueMeta, predGroup, predActor;
    DeltaEncoder keyCounter, predCounter;
    StringRleEncoder keyString, markName;
    BooleanEncoder insert, expand;
    Writer valueRaw;
    std::array<Bytes, 14> columns;
};

}  // namespace

Bytes encodeChangeData(const Change& change) {
    thread_local ChangeEncoders e;
    bool anyObj = false, anyKeyActor = false, anyKeyCounter = false, anyKeyString = false, anyExpand = false,
         anyMark = false;
    e.valueRaw.clear();
    for (const auto& op : change.ops) {
        if (op.obj.counter == 0) {
            e.objActor.appendNull();
            e.objCounter.appendNull();
        } else {
            anyObj = true;
            e.objActor.append(std::uint64_t{op.obj.actor});
            e.objCounter.append(op.obj.counter);
        }
        if (op.key) {
            anyKeyString = true;
            e.keyActor.appendNull();
            e.keyCounter.appendNull();
            e.keyString.append(std::string_view(*op.key));
        } else {
            anyKeyCounter = true;
            if (op.elem.counter == 0) {
                e.keyActor.appendNull();
                e.keyCounter.append(std::int64_t{0});
            } else {
                anyKeyActor = true;
                e.keyActor.append(std::uint64_t{op.elem.actor});
                e.keyCounter.append(static_cast<std::int64_t>(op.elem.counter));
            }
            e.keyString.appendNull();
        }
        e.insert.append(op.insert);
        e.action.append(std::uint64_t{static_cast<std::uint8_t>(op.action)});
        e.valueMeta.append(writeValue(e.valueRaw, op.value));
        e.predGroup.append(std::uint64_t{op.pred.size()});
        for (const auto& pred : op.pred) {
            e.predActor.append(std::uint64_t{pred.actor});
            e.predCounter.append(static_cast<std::int64_t>(pred.counter));
        }
        e.expand.append(op.expand);
        anyExpand = anyExpand || op.expand;
        if (op.markName) {
            anyMark = true;
            e.markName.append(std::string_view(*op.markName));
        } else {
            e.markName.appendNull();
        }
    }

    // Every encoder is finished (which also resets it); absent columns are left empty.
    auto& c = e.columns;
    e.objActor.finishInto(c[0]);
    e.objCounter.finishInto(c[1]);
    e.keyActor.finishInto(c[2]);
    e.keyCounter.finishInto(c[3]);
    e.keyString.finishInto(c[4]);
    e.insert.finishInto(c[5]);
    e.action.finishInto(c[6]);
    e.valueMeta.finishInto(c[7]);
    c[8].assign(e.valueRaw.bytes().begin(), e.valueRaw.bytes().end());
    e.predGroup.finishInto(c[9]);
    e.predActor.finishInto(c[10]);
    e.predCounter.finishInto(c[11]);
    e.expand.finishInto(c[12]);
    e.markName.finishInto(c[13]);
    const std::array<std::pair<std::uint32_t, bool>, 14> specs{{
        {ObjActor, anyObj}, {ObjCounter, anyObj}, {KeyActor, anyKeyActor}, {KeyCounter, anyKeyCounter},
        {KeyString, anyKeyString}, {Insert, true}, {ActionColumn, true}, {ValueMeta, true}, {ValueRaw, true},
        {PredGroup, true}, {PredActor, true}, {PredCounter, true}, {Expand, anyExpand}, {MarkName, anyMark},
    }};

    std::size_t columnCount = 0, columnBytes = 0;
    if (!change.ops.empty()) {
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (specs[i].second && !c[i].empty()) {
                ++columnCount;
                columnBytes += c[i].size();
            }
        }
    }
    Writer out(64 + change.deps.size() * 32 + change.actor.size() + change.message.size() + columnBytes +
               change.extra.size() + columnCount * 4);
    out.writeUleb(change.deps.size());
    for (const auto& dep : change.deps) out.writeHash(dep);
    out.writePrefixedBytes(change.actor);
    out.writeUleb(change.seq);
    out.writeUleb(change.startOp);
    out.writeSleb(change.time);
    out.writePrefixedString(change.message);
    out.writeUleb(change.otherActors.size());
    for (const auto& actor : change.otherActors) out.writePrefixedBytes(actor);
    out.writeUleb(columnCount);
    if (columnCount > 0) {
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (!specs[i].second || c[i].empty()) continue;
            out.writeUleb(specs[i].first);
            out.writeUleb(c[i].size());
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (specs[i].second && !c[i].empty()) out.writeBytes(c[i]);
        }
    }
    out.writeBytes(change.extra);
    return out.take();
}

EncodedChange encodeChange(const Change& change) {
    Bytes data = encodeChangeData(change);
    EncodedChange encoded;
    encoded.chunk = encodeChunk(ChunkType::Change, data, &encoded.hash);
    return encoded;
}

namespace {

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
    if (otherCount > reader.remaining()) throw CrdtError("actor count past the end");
    for (std::uint64_t i = 0; i < otherCount; ++i) {
        ByteView other = reader.readPrefixedBytes();
        change.otherActors.emplace_back(other.begin(), other.end());
    }
    ColumnSet columns = ColumnSet::read(reader, ColumnSet::Deflate::Reject);
    ByteView extra = reader.rest();
    change.extra.assign(extra.begin(), extra.end());

    auto column = [&](std::uint32_t spec) { return columns.get(ColumnSpec::fromRaw(spec)); };
    RleDecoder<UintRleCodec> objActor(column(ObjActor)), keyActor(column(KeyActor)), action(column(ActionColumn)),
        valueMeta(column(ValueMeta)), predGroup(column(PredGroup)), predActor(column(PredActor));
    RleDecoder<UintRleCodec> objCounter(column(ObjCounter));
    DeltaDecoder keyCounter(column(KeyCounter)), predCounter(column(PredCounter));
    RleDecoder<StringRleCodec> keyString(column(KeyString)), markName(column(MarkName));
    BooleanDecoder insert(column(Insert)), expand(column(Expand));
    Reader valueRaw(column(ValueRaw));
    std::size_t actorCount = change.otherActors.size() + 1;

    std::uint64_t maxOps = std::min<std::uint64_t>(kMaxChangeOps, 4096 + kOpsPerByte * data.size());
    std::uint64_t totalPreds = 0;
    while (!action.done()) {
        if (change.ops.size() >= maxOps) throw CrdtError("change has too many ops");
        if (change.startOp + change.ops.size() > kMaxCounter) throw CrdtError("op counter out of range");
        ChangeOp op;
        auto oActor = objActor.next();
        auto oCounter = objCounter.next();
        if (!oCounter || *oCounter == 0) {
            if (oActor && !oCounter) throw CrdtError("object id with a missing counter");
        } else {
            if (!oActor) throw CrdtError("object id with a missing actor");
            op.obj = readActorCounter(oActor, static_cast<std::int64_t>(std::min<std::uint64_t>(*oCounter, kMaxCounter + 1)),
                                      actorCount);
        }
        auto kActor = keyActor.next();
        auto kCounter = keyCounter.next();
        auto kString = keyString.next();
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
        if (!actionCode || *actionCode > 7) throw CrdtError("unknown op action");
        op.action = static_cast<Action>(*actionCode);
        auto metaValue = valueMeta.next();
        op.value = readValue(valueRaw, metaValue.value_or(0));
        if (op.action == Action::Increment && op.value.type != OpValue::Int && op.value.type != OpValue::Uint) {
            throw CrdtError("increment op without an integer value");
        }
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
