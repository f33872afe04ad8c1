#include "crdt/DocumentChunk.h"

#include "crdt/Change.h"
#include "crdt/CrdtError.h"
#include "crdt/Prefault.h"
#include "crdt/ValueCoding.h"
#include "crdt/encoding/BooleanDecoder.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/ColumnSet.h"
#include "crdt/encoding/ColumnSetEncoder.h"
#include "crdt/encoding/DeltaDecoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/Limits.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/RleEncoder.h"

#include <algorithm>
#include <functional>
#include <future>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace crdt {
namespace {

using OpKey = OpSet::OpKey;

enum ChangeColumn : std::uint32_t {
    ChangeActor = 0x01,
    ChangeSeq = 0x03,
    ChangeMaxOp = 0x13,
    ChangeTime = 0x23,
    ChangeMessage = 0x35,
    DepsGroup = 0x40,
    DepsIndex = 0x43,
    ExtraMeta = 0x56,
    ExtraRaw = 0x57,
};

enum OpColumn : std::uint32_t {
    ObjActor = 0x01,
    ObjCounter = 0x02,
    KeyActor = 0x11,
    KeyCounter = 0x13,
    KeyString = 0x15,
    IdActor = 0x21,
    IdCounter = 0x23,
    Insert = 0x34,
    ActionColumn = 0x42,
    ValueMeta = 0x56,
    ValueRaw = 0x57,
    SuccGroup = 0x80,
    SuccActor = 0x81,
    SuccCounter = 0x83,
    Expand = 0x94,
    MarkName = 0xa5,
};

// A document may describe many ops in few bytes (runs); this bounds what one can make us build.
constexpr std::uint64_t kMaxDocumentOps = std::uint64_t{1} << 22;

void addColumn(ColumnSetEncoder& columns, std::uint32_t spec, Bytes data) {
    columns.add(ColumnSpec::fromRaw(spec), std::move(data));
}

// Below this many changes their columns take less time than a thread takes to start.
constexpr std::size_t kChangeColumnsOnAThread = 4096;
// Below this many ops the four groups of op columns are encoded one after another.
constexpr std::size_t kOpGroupsOnThreads = 16384;

// A group of columns: encodes itself into the encoder given.
using ColumnGroup = std::function<void(ColumnSetEncoder&)>;

// The groups' columns gathered into one encoder. With `sideBySide`, every group but the first
// is encoded on a thread of its own, into an encoder of its own, while the first is encoded
// here: each reads only the op set, and their columns are gathered when all are done.
ColumnSetEncoder encodeGroups(bool sideBySide, const std::vector<ColumnGroup>& groups) {
    ColumnSetEncoder all(ColumnSetEncoder::Deflate::LargeColumns);
    std::vector<std::future<ColumnSetEncoder>> later(groups.size());
    for (std::size_t i = 1; sideBySide && i < groups.size(); ++i) {
        try {
            later[i] = std::async(std::launch::async, [&group = groups[i]] {
                ColumnSetEncoder columns(ColumnSetEncoder::Deflate::LargeColumns);
                group(columns);
                return columns;
            });
        } catch (const std::system_error&) {
            // no thread to be had: encoded below
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (later[i].valid()) {
            all.takeColumns(later[i].get());
        } else {
            groups[i](all);
        }
    }
    return all;
}

// The change metadata columns in two groups (each change's author, seq, largest op and time;
// its message, dependencies and extra bytes); docActor numbers actors as the document's actor
// table does.
void encodeChangeHeaderColumns(const OpSet& ops, const std::vector<std::uint64_t>& docActor, ColumnSetEncoder& columns) {
    UintRleEncoder actor;
    DeltaEncoder seq, maxOp, time;
    for (const auto& change : ops.changes()) {
        actor.append(docActor[change.actor]);
        seq.append(static_cast<std::int64_t>(change.seq));
        maxOp.append(static_cast<std::int64_t>(change.maxOp()));
        time.append(change.time);
    }
    addColumn(columns, ChangeActor, actor.finish());
    addColumn(columns, ChangeSeq, seq.finish());
    addColumn(columns, ChangeMaxOp, maxOp.finish());
    addColumn(columns, ChangeTime, time.finish());
}

void encodeChangeLinkColumns(const OpSet& ops, ColumnSetEncoder& columns) {
    UintRleEncoder depsGroup, extraMeta;
    DeltaEncoder depsIndex;
    StringRleEncoder message;
    Writer extraRaw;
    bool anyMessage = false;
    for (const auto& change : ops.changes()) {
        if (const std::string& text = ops.message(change); text.empty()) {
            message.appendNull();
        } else {
            anyMessage = true;
            message.append(std::string_view(text));
        }
        depsGroup.append(std::uint64_t{change.deps.size()});
        for (auto dep : change.deps) depsIndex.append(static_cast<std::int64_t>(dep));
        const Bytes& extra = ops.extraBytes(change);
        extraMeta.append((std::uint64_t{extra.size()} << 4) | OpValue::BytesType);
        extraRaw.writeBytes(extra);
    }
    if (anyMessage) addColumn(columns, ChangeMessage, message.finish());
    addColumn(columns, DepsGroup, depsGroup.finish());
    addColumn(columns, DepsIndex, depsIndex.finish());
    addColumn(columns, ExtraMeta, extraMeta.finish());
    addColumn(columns, ExtraRaw, extraRaw.take());
}

ColumnSetEncoder encodeChangeColumns(const OpSet& ops, const std::vector<std::uint64_t>& docActor) {
    if (ops.changes().empty()) return ColumnSetEncoder(ColumnSetEncoder::Deflate::LargeColumns);
    return encodeGroups(ops.changes().size() >= kChangeColumnsOnAThread,
                        {[&](ColumnSetEncoder& columns) { encodeChangeHeaderColumns(ops, docActor, columns); },
                         [&](ColumnSetEncoder& columns) { encodeChangeLinkColumns(ops, columns); }});
}

// The op columns of objects and keys, for the ops at `order`.
void encodeKeyColumns(const OpSet& ops, std::span<const std::uint32_t> order, const std::vector<std::uint64_t>& docActor,
                      ColumnSetEncoder& columns) {
    UintRleEncoder objActor, objCounter, keyActor;
    DeltaEncoder keyCounter;
    StringRleEncoder keyString;
    bool anyObj = false, anyKeyActor = false, anyKeyCounter = false, anyKeyString = false;
    auto actorNumber = [&](OpKey id) { return docActor[OpSet::actorOf(id)]; };
    for (auto index : order) {
        const OpSet::Op& op = ops.op(index);
        if (op.obj == 0) {
            objActor.appendNull();
            objCounter.appendNull();
        } else {
            anyObj = true;
            objActor.append(actorNumber(op.obj));
            objCounter.append(OpSet::counterOf(op.obj));
        }
        if (op.key != OpSet::noKey) {
            anyKeyString = true;
            keyActor.appendNull();
            keyCounter.appendNull();
            keyString.append(std::string_view(ops.keyString(op.key)));
        } else {
            anyKeyCounter = true;
            if (op.elem == 0) {
                keyActor.appendNull();
                keyCounter.append(std::int64_t{0});
            } else {
                anyKeyActor = true;
                keyActor.append(actorNumber(op.elem));
                keyCounter.append(static_cast<std::int64_t>(OpSet::counterOf(op.elem)));
            }
            keyString.appendNull();
        }
    }
    if (anyObj) {
        addColumn(columns, ObjActor, objActor.finish());
        addColumn(columns, ObjCounter, objCounter.finish());
    }
    if (anyKeyActor) addColumn(columns, KeyActor, keyActor.finish());
    if (anyKeyCounter) addColumn(columns, KeyCounter, keyCounter.finish());
    if (anyKeyString) addColumn(columns, KeyString, keyString.finish());
}

// The op columns of ids.
void encodeIdColumns(const OpSet& ops, std::span<const std::uint32_t> order, const std::vector<std::uint64_t>& docActor,
                     ColumnSetEncoder& columns) {
    UintRleEncoder idActor;
    DeltaEncoder idCounter;
    for (auto index : order) {
        OpKey id = ops.op(index).id;
        idActor.append(docActor[OpSet::actorOf(id)]);
        idCounter.append(static_cast<std::int64_t>(OpSet::counterOf(id)));
    }
    addColumn(columns, IdActor, idActor.finish());
    addColumn(columns, IdCounter, idCounter.finish());
}

// The op columns of actions and values.
void encodeValueColumns(const OpSet& ops, std::span<const std::uint32_t> order, ColumnSetEncoder& columns) {
    UintRleEncoder action, valueMeta;
    BooleanEncoder insert;
    Writer valueRaw;
    for (auto index : order) {
        const OpSet::Op& op = ops.op(index);
        insert.append(op.insert);
        action.append(std::uint64_t{static_cast<std::uint8_t>(op.action)});
        valueMeta.append(writeValue(valueRaw, op.value));
    }
    addColumn(columns, Insert, insert.finish());
    addColumn(columns, ActionColumn, action.finish());
    addColumn(columns, ValueMeta, valueMeta.finish());
    addColumn(columns, ValueRaw, valueRaw.take());
}

// The op columns of successors, expand flags and mark names.
void encodeSuccessorColumns(const OpSet& ops, std::span<const std::uint32_t> order,
                            const std::vector<std::uint64_t>& docActor, ColumnSetEncoder& columns) {
    UintRleEncoder succGroup, succActor;
    DeltaEncoder succCounter;
    StringRleEncoder markName;
    BooleanEncoder expand;
    bool anyExpand = false, anyMark = false;
    for (auto index : order) {
        const OpSet::Op& op = ops.op(index);
        succGroup.append(std::uint64_t{op.succ().size()});
        for (OpKey succ : op.succ()) {
            succActor.append(docActor[OpSet::actorOf(succ)]);
            succCounter.append(static_cast<std::int64_t>(OpSet::counterOf(succ)));
        }
        expand.append(op.expand);
        anyExpand = anyExpand || op.expand;
        if (std::uint32_t name = ops.markName(index); name != OpSet::noKey) {
            anyMark = true;
            markName.append(std::string_view(ops.keyString(name)));
        } else {
            markName.appendNull();
        }
    }
    addColumn(columns, SuccGroup, succGroup.finish());
    addColumn(columns, SuccActor, succActor.finish());
    addColumn(columns, SuccCounter, succCounter.finish());
    if (anyExpand) addColumn(columns, Expand, expand.finish());
    if (anyMark) addColumn(columns, MarkName, markName.finish());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

Bytes encodeDocumentData(const OpSet& ops) {
    const auto& changes = ops.changes();
    // Actor table: the authors of applied changes, in byte order.
    std::vector<std::uint32_t> authors;
    {
        std::vector<bool> seen(ops.actorCount(), false);
        for (const auto& change : changes) {
            if (!seen[change.actor]) {
                seen[change.actor] = true;
                authors.push_back(change.actor);
            }
        }
        std::sort(authors.begin(), authors.end(), [&](auto a, auto b) { return ops.actor(a) < ops.actor(b); });
    }
    std::vector<std::uint64_t> docActor(ops.actorCount(), 0);
    for (std::size_t i = 0; i < authors.size(); ++i) docActor[authors[i]] = i;

    Writer out(256);
    out.writeUleb(authors.size());
    for (auto actor : authors) out.writePrefixedBytes(ops.actor(actor));
    out.writeUleb(ops.heads().size());
    for (const auto& head : ops.heads()) out.writeHash(head);

    // The change columns are encoded beside the op columns (neither reads what the other
    // writes): for a long history they take as long as the ops.
    std::future<ColumnSetEncoder> changeColumnsLater;
    if (changes.size() >= kChangeColumnsOnAThread) {
        try {
            changeColumnsLater = std::async(std::launch::async, [&] { return encodeChangeColumns(ops, docActor); });
        } catch (const std::system_error&) {
            // no thread to be had: encoded below
        }
    }

    // Op columns: objects in id order (root first), then map keys in byte order or list
    // elements in sequence order, each slot's ops in id order.
    std::vector<OpKey> objectIds;
    objectIds.reserve(ops.objects().size());
    for (const auto& [id, object] : ops.objects()) objectIds.push_back(id);
    std::sort(objectIds.begin(), objectIds.end(), [&](OpKey a, OpKey b) {
        if (a == 0 || b == 0) return a == 0 && b != 0;
        return ops.less(a, b);
    });

    // Op indices in document order. Most slots hold one op, so they are appended one by one
    // rather than as ranges; and the table comes from the huge-page allocator, since fresh small
    // pages cost more than filling them.
    std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> order;
    order.reserve(ops.opCount());
    auto append = [&order](const OpSet::OpList& slotOps) {
        for (std::uint32_t index : slotOps) order.push_back(index);
    };
    for (OpKey id : objectIds) {
        const OpSet::Object& object = *ops.object(id);
        for (const auto& [key, slot] : object.map) append(slot.ops);
        ops.forEachElement(object, [&](std::uint32_t element) { append(ops.element(element).ops); });
    }
    // The columns in four groups, one pass each, the largest first: for many ops the groups
    // are encoded side by side, and each group's large columns compress on threads of their own
    // while the rest is encoded.
    ColumnSetEncoder opColumns(ColumnSetEncoder::Deflate::LargeColumns);
    if (!order.empty()) {
        opColumns = encodeGroups(
            order.size() >= kOpGroupsOnThreads,
            {[&](ColumnSetEncoder& columns) { encodeKeyColumns(ops, order, docActor, columns); },
             [&](ColumnSetEncoder& columns) { encodeIdColumns(ops, order, docActor, columns); },
             [&](ColumnSetEncoder& columns) { encodeValueColumns(ops, order, columns); },
             [&](ColumnSetEncoder& columns) { encodeSuccessorColumns(ops, order, docActor, columns); }});
    }

    ColumnSetEncoder changeColumns =
        changeColumnsLater.valid() ? changeColumnsLater.get() : encodeChangeColumns(ops, docActor);
    changeColumns.writeMetadata(out);
    opColumns.writeMetadata(out);
    changeColumns.writeData(out);
    opColumns.writeData(out);
    for (const auto& head : ops.heads()) out.writeUleb(*ops.findChange(head));
    return out.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The columns of one metadata block, DEFLATE undone, looked up by their raw specification.
class Columns {
public:
    explicit Columns(const ColumnSet& set) : set_(set) {}
    ByteView get(std::uint32_t spec) const { return set_.get(ColumnSpec::fromRaw(spec)); }

private:
    const ColumnSet& set_;
};

// One column of a document read row by row beside the others, so no column is expanded into
// a table of its own (for a long text those tables outweighed the ops). An absent column reads
// as all null (or false); a present one must hold exactly as many rows as its block.
template <typename Decoder>
class RowColumn {
public:
    RowColumn(ByteView data, const char* name) : decoder_(data, true), present_(!data.empty()), name_(name) {}
    // Inlined, so the optional each column gives stays in registers: returned through the
    // stack, every value cost a stalled load, and these calls were half of reading the rows.
    [[gnu::always_inline]] auto next() {
        if (present_ && decoder_.done()) throw wrongRows();
        return decoder_.next();
    }
    // After the last row: nothing may be left.
    void finish() {
        if (present_ && !decoder_.done()) throw wrongRows();
    }

private:
    CrdtError wrongRows() const { return CrdtError(std::string("column ") + name_ + " has the wrong number of rows"); }

    Decoder decoder_;
    bool present_;
    const char* name_;
};

// The number of values in a column, bounded so a few bytes cannot describe billions.
template <typename Decoder>
std::uint64_t countRows(ByteView data) {
    Decoder decoder(data, true);
    std::uint64_t rows = 0;
    while (!decoder.done()) {
        if (++rows > kMaxDocumentOps) throw CrdtError("column has too many rows");
        decoder.next();
    }
    return rows;
}

OpKey readId(const std::optional<std::uint64_t>& actor, const std::optional<std::int64_t>& counter,
             std::size_t actorCount) {
    if (!actor || !counter) throw CrdtError("op id with a missing actor or counter");
    if (*actor >= actorCount) throw CrdtError("actor index out of range");
    if (*counter <= 0 || static_cast<std::uint64_t>(*counter) > kMaxCounter) throw CrdtError("op counter out of range");
    return OpSet::packId(static_cast<std::uint64_t>(*counter), static_cast<std::uint32_t>(*actor));
}

}  // namespace

namespace {

using DocOp = OpSet::Op;

// Numbers the map keys and mark names of a document in the order they first appear. Runs of
// one key (every op of a text) are looked up once.
class KeyNumbers {
public:
    explicit KeyNumbers(std::vector<std::string_view>& keys) : keys_(keys) {}
    std::uint32_t of(std::string_view key) {
        if (last_ != OpSet::noKey && keys_[last_] == key) return last_;
        auto [it, added] = numbers_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
        if (added) keys_.push_back(key);
        last_ = it->second;
        return last_;
    }

private:
    std::vector<std::string_view>& keys_;
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
    std::uint32_t last_ = OpSet::noKey;
};

// The ops of a document grouped by actor, each actor's in counter order: ordered[start[a],
// start[a + 1]) are actor a's.
struct ActorOps {
    DecodedDocument::Table<std::uint32_t> ordered;
    std::vector<std::size_t> start;
};

// Each actor's number of ops and lowest and highest counter, noted as the ops are read, so
// grouping them by actor need not read the op table an extra time.
class ActorCounters {
public:
    explicit ActorCounters(std::size_t actorCount)
        : lowest_(actorCount, ~std::uint64_t{0}), highest_(actorCount, 0), count_(actorCount, 0) {}
    void note(OpKey id) {
        auto actor = OpSet::actorOf(id);
        auto counter = OpSet::counterOf(id);
        lowest_[actor] = std::min(lowest_[actor], counter);
        highest_[actor] = std::max(highest_[actor], counter);
        ++count_[actor];
    }
    std::size_t actorCount() const { return count_.size(); }
    std::uint64_t lowest(std::size_t actor) const { return lowest_[actor]; }
    // How many counters the actor's ops span, from its lowest to its highest.
    std::uint64_t span(std::size_t actor) const { return count_[actor] ? highest_[actor] - lowest_[actor] + 1 : 0; }
    std::size_t count(std::size_t actor) const { return count_[actor]; }

private:
    std::vector<std::uint64_t> lowest_, highest_;
    std::vector<std::size_t> count_;
};

// Where each actor's counters are dense (as when one actor wrote most of a document), ops are
// placed by counter into a table at most twice their number, which is then closed up; a
// sparse document is sorted instead. Either way a counter given twice is refused.
ActorOps opsByActor(const OpSet::OpTable& ops, const ActorCounters& counters) {
    std::size_t actorCount = counters.actorCount();
    ActorOps out;
    out.start.assign(actorCount + 1, 0);
    std::vector<std::uint64_t> bucketStart(actorCount + 1, 0);
    for (std::size_t actor = 0; actor < actorCount; ++actor) {
        out.start[actor + 1] = out.start[actor] + counters.count(actor);
        bucketStart[actor + 1] = bucketStart[actor] + counters.span(actor);
    }
    auto duplicate = [] { return CrdtError("duplicate op id in document"); };
    if (bucketStart[actorCount] <= 2 * std::uint64_t{ops.size()} + 64) {
        auto& buckets = out.ordered;
        buckets.assign(bucketStart[actorCount], OpSet::noKey);
        for (std::uint32_t i = 0; i < ops.size(); ++i) {
            auto actor = OpSet::actorOf(ops[i].id);
            auto& bucket = buckets[bucketStart[actor] + OpSet::counterOf(ops[i].id) - counters.lowest(actor)];
            if (bucket != OpSet::noKey) throw duplicate();
            bucket = i;
        }
        std::size_t kept = 0;
        for (auto index : buckets) {
            if (index != OpSet::noKey) buckets[kept++] = index;
        }
        buckets.resize(kept);
        return out;
    }
    // Sorted by (actor, counter) through one compact key per op.
    DecodedDocument::Table<std::pair<OpSet::OpKey, std::uint32_t>> keys;
    keys.reserve(ops.size());
    for (std::uint32_t i = 0; i < ops.size(); ++i) {
        OpSet::OpKey id = ops[i].id;
        keys.emplace_back(static_cast<OpSet::OpKey>(OpSet::actorOf(id)) << 32 | OpSet::counterOf(id), i);
    }
    std::sort(keys.begin(), keys.end());
    out.ordered.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && keys[i].first == keys[i - 1].first) throw duplicate();
        out.ordered.push_back(keys[i].second);
    }
    return out;
}

// Reads every row of a document chunk into `doc` (whose string views point into `data` or
// into `columns`, which must outlive it), with the structural checks a change replay would
// otherwise make.
void decodeDocument(ByteView data, DecodedDocument& doc, std::vector<ColumnSet>& columns) {
    Reader reader(data);
    std::vector<Bytes>& actors = doc.actors;
    std::vector<ChangeHash>& storedHeads = doc.heads;
    std::uint64_t actorCount = reader.readUleb();
    if (actorCount > reader.remaining()) throw CrdtError("actor count past the end");
    for (std::uint64_t i = 0; i < actorCount; ++i) {
        ByteView actor = reader.readPrefixedBytes();
        actors.emplace_back(actor.begin(), actor.end());
    }
    std::uint64_t headCount = reader.readUleb();
    if (headCount > reader.remaining() / 32) throw CrdtError("head count past the end");
    storedHeads.clear();
    for (std::uint64_t i = 0; i < headCount; ++i) storedHeads.push_back(reader.readHash());
    auto changeMeta = ColumnSet::readMetadata(reader);
    auto opMeta = ColumnSet::readMetadata(reader);
    columns.push_back(ColumnSet::readData(reader, changeMeta, ColumnSet::Deflate::Allow));
    columns.push_back(ColumnSet::readData(reader, opMeta, ColumnSet::Deflate::Allow));
    Columns changeColumns(columns[0]);
    Columns opColumns(columns[1]);
    // What follows are the head indexes; they are a hint only and not needed here.

    // Change rows.
    ByteView actorColumn = changeColumns.get(ChangeActor);
    std::uint64_t changeRows = countRows<UintRleDecoder>(actorColumn);
    RowColumn<UintRleDecoder> changeActor(actorColumn, "change actor");
    RowColumn<DeltaDecoder> seq(changeColumns.get(ChangeSeq), "seq");
    RowColumn<DeltaDecoder> maxOp(changeColumns.get(ChangeMaxOp), "maxOp");
    RowColumn<DeltaDecoder> time(changeColumns.get(ChangeTime), "time");
    RowColumn<StringRleDecoder> message(changeColumns.get(ChangeMessage), "message");
    RowColumn<UintRleDecoder> depsGroup(changeColumns.get(DepsGroup), "deps");
    DeltaDecoder depsIndex(changeColumns.get(DepsIndex), true);
    RowColumn<UintRleDecoder> extraMeta(changeColumns.get(ExtraMeta), "extra bytes");
    Reader extraRaw(changeColumns.get(ExtraRaw));

    // Op rows. Runs let few bytes describe many rows; real documents stay far below this many
    // ops per byte, and the bound keeps a tiny input from making us build millions.
    ByteView idActorColumn = opColumns.get(IdActor);
    std::uint64_t opRows = countRows<UintRleDecoder>(idActorColumn);
    if (opRows > 4096 + 256 * data.size()) throw CrdtError("document has too many ops for its size");
    RowColumn<UintRleDecoder> objActor(opColumns.get(ObjActor), "object actor");
    RowColumn<UintRleDecoder> objCounter(opColumns.get(ObjCounter), "object counter");
    RowColumn<UintRleDecoder> keyActor(opColumns.get(KeyActor), "key actor");
    RowColumn<DeltaDecoder> keyCounter(opColumns.get(KeyCounter), "key counter");
    RowColumn<StringRleDecoder> keyString(opColumns.get(KeyString), "key string");
    RowColumn<UintRleDecoder> idActor(idActorColumn, "id actor");
    RowColumn<DeltaDecoder> idCounter(opColumns.get(IdCounter), "id counter");
    RowColumn<BooleanDecoder> insert(opColumns.get(Insert), "insert");
    RowColumn<UintRleDecoder> action(opColumns.get(ActionColumn), "action");
    RowColumn<UintRleDecoder> valueMeta(opColumns.get(ValueMeta), "value metadata");
    Reader valueRaw(opColumns.get(ValueRaw));
    RowColumn<UintRleDecoder> succGroup(opColumns.get(SuccGroup), "successors");
    ByteView succActorColumn = opColumns.get(SuccActor);
    std::uint64_t succRows = countRows<UintRleDecoder>(succActorColumn);
    UintRleDecoder succActor(succActorColumn, true);
    DeltaDecoder succCounter(opColumns.get(SuccCounter), true);
    RowColumn<BooleanDecoder> expand(opColumns.get(Expand), "expand");
    RowColumn<StringRleDecoder> markName(opColumns.get(MarkName), "mark name");

    // Ops in document order, with predecessors rebuilt from successors and the deletes that
    // exist only as successors synthesized (each after the slot whose ops it deletes).
    // Every synthesized delete is some op's successor, so this is room for all of them too.
    OpSet::OpTable& docOps = doc.ops;
    docOps.reserve(opRows + succRows);
    Prefault opTable(docOps.data(), opRows * sizeof(DocOp));
    std::size_t succPosition = 0;
    std::unordered_map<OpKey, OpSet::OpIds> waiting;  // successor id -> its predecessors
    KeyNumbers keyNumbers(doc.keys);
    ActorCounters counters(actors.size());
    struct Group {
        OpKey obj = 0;
        std::uint32_t key = OpSet::noKey;
        OpKey elem = 0;
        bool operator==(const Group&) const = default;
    } group;
    bool haveGroup = false;
    auto closeGroup = [&]() {
        for (auto& [id, preds] : waiting) {
            DocOp del;
            del.id = id;
            del.obj = group.obj;
            del.key = group.key;
            del.elem = group.elem;
            del.action = Action::Delete;
            del.links.setPred(preds);
            counters.note(id);
            docOps.push_back(std::move(del));
        }
        waiting.clear();
    };
    for (std::uint64_t row = 0; row < opRows; ++row) {
        DocOp op;
        auto oActor = objActor.next();
        auto oCounter = objCounter.next();
        auto kActor = keyActor.next();
        auto kCounter = keyCounter.next();
        auto kString = keyString.next();
        auto idA = idActor.next();
        op.id = readId(idA, idCounter.next(), actors.size());
        if (oCounter && *oCounter != 0) {
            op.obj = readId(oActor, static_cast<std::int64_t>(std::min<std::uint64_t>(*oCounter, kMaxCounter + 1)),
                            actors.size());
        } else if (oActor && !oCounter) {
            throw CrdtError("object id with a missing counter");
        }
        if (kString) {
            if (kActor || kCounter) throw CrdtError("op key is both a map key and an element");
            op.key = keyNumbers.of(*kString);
        } else if (!kActor && kCounter && *kCounter == 0) {
            op.elem = 0;
        } else {
            op.elem = readId(kActor, kCounter, actors.size());
        }
        op.insert = insert.next();
        auto actionCode = action.next();
        if (!actionCode || *actionCode > 7) throw CrdtError("unknown op action");
        op.action = static_cast<Action>(*actionCode);
        if (op.action == Action::Delete) throw CrdtError("delete op stored in a document");
        auto meta = valueMeta.next();
        if (!meta) throw CrdtError("missing value metadata");
        op.value = readValue(valueRaw, *meta);
        auto succCount = succGroup.next();
        if (!succCount) throw CrdtError("missing successor count");
        if (*succCount > succRows - succPosition) throw CrdtError("successor columns too short");
        for (std::uint64_t i = 0; i < *succCount; ++i, ++succPosition) {
            if (succCounter.done()) throw CrdtError("successor columns too short");
            auto succA = succActor.next();
            op.links.addSucc(readId(succA, succCounter.next(), actors.size()));
        }
        op.expand = expand.next();
        std::optional<std::uint32_t> mark;
        if (auto name = markName.next()) mark = keyNumbers.of(*name);

        bool mapOp = op.key != OpSet::noKey;
        Group current{op.obj, op.key, mapOp ? 0 : (op.insert ? op.id : op.elem)};
        if (!haveGroup || !(current == group)) {
            if (haveGroup) closeGroup();
            group = current;
            haveGroup = true;
        }
        if (auto it = waiting.find(op.id); it != waiting.end()) {
            op.links.setPred(it->second);
            waiting.erase(it);
        }
        for (OpKey succ : op.succ()) waiting[succ].push_back(op.id);
        counters.note(op.id);
        docOps.push_back(std::move(op));
        if (mark) doc.markNames.emplace_back(static_cast<std::uint32_t>(docOps.size() - 1), *mark);
    }
    if (haveGroup) closeGroup();
    for (auto* column : {&objActor, &objCounter, &keyActor, &idActor, &action, &valueMeta, &succGroup}) column->finish();
    keyCounter.finish();
    keyString.finish();
    idCounter.finish();
    insert.finish();
    expand.finish();
    markName.finish();

    // Ops of each actor in counter order, to be cut into that actor's changes.
    ActorOps byActor = opsByActor(docOps, counters);
    std::vector<std::size_t> actorPosition(byActor.start.begin(), byActor.start.end() - 1);
    std::vector<std::uint64_t> actorMaxOp(actors.size(), 0);
    std::vector<std::uint64_t> actorSeq(actors.size(), 0);

    doc.changes.reserve(changeRows);
    // Each change's ops are a range of byActor.ordered; while the changes take the ranges one
    // after another (as when one actor wrote the document) the list is already in change order.
    bool inOrder = true;
    std::size_t orderedEnd = 0;
    for (std::uint64_t row = 0; row < changeRows; ++row) {
        auto actorValue = changeActor.next();
        auto seqValue = seq.next();
        auto maxOpValue = maxOp.next();
        auto timeValue = time.next();
        auto messageValue = message.next();
        auto depCountValue = depsGroup.next();
        auto extraValue = extraMeta.next();
        if (!actorValue || *actorValue >= actors.size()) throw CrdtError("change actor out of range");
        auto author = static_cast<std::uint32_t>(*actorValue);
        if (!seqValue || *seqValue <= 0) throw CrdtError("invalid change seq");
        if (!maxOpValue || *maxOpValue < 0 || static_cast<std::uint64_t>(*maxOpValue) > kMaxCounter) {
            throw CrdtError("invalid change maxOp");
        }
        auto rowMaxOp = static_cast<std::uint64_t>(*maxOpValue);
        if (rowMaxOp < actorMaxOp[author]) throw CrdtError("change maxOp decreases");

        DecodedDocument::ChangeRow change;
        change.actor = author;
        change.seq = static_cast<std::uint64_t>(*seqValue);
        if (change.seq <= actorSeq[author]) {
            throw CrdtError("duplicate seq " + std::to_string(change.seq) + " found for actor " + hexOf(actors[author]));
        }
        if (change.seq != actorSeq[author] + 1) throw CrdtError("change skips a seq number for actor " + hexOf(actors[author]));
        actorSeq[author] = change.seq;
        change.maxOp = rowMaxOp;
        change.time = timeValue.value_or(0);
        if (messageValue) change.message = *messageValue;
        std::uint64_t depCount = depCountValue.value_or(0);
        change.firstDep = doc.deps.size();
        for (std::uint64_t i = 0; i < depCount; ++i) {
            if (depsIndex.done()) throw CrdtError("dependency column too short");
            if (doc.deps.size() >= kMaxDocumentOps) throw CrdtError("column has too many rows");
            auto dep = depsIndex.next();
            if (!dep || *dep < 0 || static_cast<std::uint64_t>(*dep) >= row) throw CrdtError("invalid dependency index");
            doc.deps.push_back(static_cast<std::uint32_t>(*dep));
        }
        change.depCount = static_cast<std::uint32_t>(depCount);
        std::uint64_t meta = extraValue.value_or(OpValue::BytesType);
        if ((meta & 0x0f) != OpValue::BytesType) throw CrdtError("extra bytes of the wrong type");
        change.extra = extraRaw.readBytes(meta >> 4);

        // This change's ops: the author's next ops up to maxOp, found by galloping so a change
        // of many ops reads few of them.
        const auto& list = byActor.ordered;
        auto counterAt = [&](std::size_t i) { return OpSet::counterOf(docOps[list[i]].id); };
        std::size_t begin = actorPosition[author];
        std::size_t limit = byActor.start[author + 1];
        std::size_t end = begin, high = begin;  // [begin, end) are in; the end is at most high
        for (std::size_t step = 1; high < limit && counterAt(high) <= rowMaxOp; step *= 2) {
            end = high + 1;
            high = end + step;
        }
        high = std::min(high, limit);
        while (end < high) {
            std::size_t middle = end + (high - end) / 2;
            if (counterAt(middle) <= rowMaxOp) {
                end = middle + 1;
            } else {
                high = middle;
            }
        }
        actorPosition[author] = end;
        actorMaxOp[author] = rowMaxOp;
        if (begin == end) {
            change.startOp = rowMaxOp + 1;
        } else {
            change.startOp = OpSet::counterOf(docOps[list[begin]].id);
            if (rowMaxOp - change.startOp + 1 != end - begin) throw CrdtError("missing ops");
        }
        if (change.startOp > kMaxCounter) throw CrdtError("invalid change maxOp");
        change.firstOp = begin;  // in byActor.ordered, for now
        change.opCount = static_cast<std::uint32_t>(end - begin);
        if (begin != end) {
            inOrder = inOrder && begin == orderedEnd;
            orderedEnd = end;
        }
        doc.changes.push_back(change);
    }
    for (auto* column : {&changeActor, &depsGroup, &extraMeta}) column->finish();
    seq.finish();
    maxOp.finish();
    time.finish();
    message.finish();
    for (std::size_t actor = 0; actor < actors.size(); ++actor) {
        if (actorPosition[actor] != byActor.start[actor + 1]) throw CrdtError("document has ops outside every change");
    }
    // Kept as it is, unless closing up sparse counters left it much room it will never use.
    const auto& ordered = byActor.ordered;
    if (inOrder && ordered.capacity() - ordered.size() <= ordered.size() / 4) {
        doc.changeOps = std::move(byActor.ordered);
        return;
    }
    doc.changeOps.reserve(docOps.size());
    for (auto& change : doc.changes) {
        auto begin = byActor.ordered.begin() + static_cast<std::ptrdiff_t>(change.firstOp);
        change.firstOp = doc.changeOps.size();
        doc.changeOps.insert(doc.changeOps.end(), begin, begin + change.opCount);
    }
}

}  // namespace

std::vector<OpSet::Pending> decodeDocumentData(ByteView data, std::vector<ChangeHash>& storedHeads) {
    DecodedDocument doc;
    std::vector<ColumnSet> columns;
    columns.reserve(2);
    decodeDocument(data, doc, columns);
    storedHeads = doc.heads;
    const auto& actors = doc.actors;
    const auto& docOps = doc.ops;
    auto markNameOf = [&](std::uint32_t index) -> std::optional<std::uint32_t> {
        auto it = std::lower_bound(doc.markNames.begin(), doc.markNames.end(), std::pair{index, std::uint32_t{0}});
        if (it == doc.markNames.end() || it->first != index) return std::nullopt;
        return it->second;
    };
    std::vector<OpSet::Pending> out;
    out.reserve(doc.changes.size());
    for (const auto& row : doc.changes) {
        OpSet::Pending pending;
        Change& change = pending.change;
        auto author = row.actor;
        change.actor = actors[author];
        change.seq = row.seq;
        change.time = row.time;
        if (row.message) change.message = std::string(*row.message);
        for (std::uint32_t i = 0; i < row.depCount; ++i) change.deps.push_back(out[doc.deps[row.firstDep + i]].hash);
        std::sort(change.deps.begin(), change.deps.end());
        change.extra.assign(row.extra.begin(), row.extra.end());
        change.startOp = row.startOp;
        const std::uint32_t* list = doc.changeOps.data() + row.firstOp;
        std::size_t begin = 0, end = row.opCount;

        // Actor table of the change: the author, then every other actor its ops mention.
        std::vector<std::uint32_t> others;
        auto note = [&](OpKey id) {
            if (id == 0) return;
            auto actor = OpSet::actorOf(id);
            if (actor != author) others.push_back(actor);
        };
        for (std::size_t i = begin; i < end; ++i) {
            const DocOp& op = docOps[list[i]];
            note(op.obj);
            if (op.key == OpSet::noKey) note(op.elem);
            for (OpKey pred : op.pred()) note(pred);
        }
        std::sort(others.begin(), others.end());
        others.erase(std::unique(others.begin(), others.end()), others.end());
        for (auto actor : others) change.otherActors.push_back(actors[actor]);
        auto localActor = [&](std::uint32_t actor) -> std::uint32_t {
            if (actor == author) return 0;
            return static_cast<std::uint32_t>(std::lower_bound(others.begin(), others.end(), actor) - others.begin()) + 1;
        };
        auto toChange = [&](OpKey id) {
            return id == 0 ? ChangeOpId{} : ChangeOpId{OpSet::counterOf(id), localActor(OpSet::actorOf(id))};
        };
        change.ops.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const DocOp& op = docOps[list[i]];
            ChangeOp out;
            out.obj = toChange(op.obj);
            if (op.key != OpSet::noKey) {
                out.key = std::string(doc.keys[op.key]);
            } else {
                out.elem = toChange(op.elem);
            }
            out.insert = op.insert;
            out.action = op.action;
            out.value = op.value;
            for (OpKey pred : op.pred()) out.pred.push_back(toChange(pred));
            out.expand = op.expand;
            if (auto name = markNameOf(list[i])) out.markName = std::string(doc.keys[*name]);
            change.ops.push_back(std::move(out));
        }
        EncodedChange encoded = encodeChange(change);
        pending.hash = encoded.hash;
        pending.chunk = std::move(encoded.chunk);
        out.push_back(std::move(pending));
    }
    return out;
}

void loadDocumentData(ByteView data, OpSet& ops, std::vector<ChangeHash>& storedHeads) {
    DecodedDocument doc;
    std::vector<ColumnSet> columns;
    columns.reserve(2);
    decodeDocument(data, doc, columns);
    storedHeads = doc.heads;
    ops.loadDocument(doc);
}

}  // namespace crdt
