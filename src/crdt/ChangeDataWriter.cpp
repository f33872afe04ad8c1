/*
 * Ops arrive one at a time and each field is appended to its own column encoder, with nulls
 * holding the place of values an op lacks. Flags raised along the way record which optional
 * columns got anything real. finishColumns then drains the encoders into columns_, settles which
 * columns are present and builds head_ from the header fields and column metadata. finish joins
 * head_, the present columns and the extra bytes into one buffer, while finishHash hashes the same
 * pieces in place. The thread's single writer carries state between calls, so one change must be
 * finished before the next is begun.
 */
#include "crdt/ChangeDataWriter.h"

#include "crdt/ChangeColumn.h"
#include "crdt/ValueCoding.h"
#include "crdt/encoding/Chunk.h"

#include <array>
#include <span>
#include <utility>

namespace crdt {
namespace {

// The columns in the order they are kept in columns_ and written.
constexpr std::array<std::uint32_t, 14> kColumnSpecs{ObjActor,  ObjCounter, KeyActor,  KeyCounter, KeyString,
                                                     Insert,    ActionColumn, ValueMeta, ValueRaw,  PredGroup,
                                                     PredActor, PredCounter,  Expand,    MarkName};

}  // namespace

ChangeDataWriter& ChangeDataWriter::reused() {
    thread_local ChangeDataWriter writer;
    return writer;
}

// Exactly `predCount` addPred calls must follow before the next addOp: the pred columns carry no
// op boundaries, only the count in predGroup_ tells which preds belong to which op.
void ChangeDataWriter::addOp(ChangeOpId obj, const std::string* key, ChangeOpId elem, bool insert, Action action,
                             const OpValue& value, std::size_t predCount, bool expand, const std::string* markName) {
    ++opCount_;
    // The root object is null in both columns. When every op is on the root, anyObj_ stays false
    // and finishColumns drops the pair.
    if (obj.counter == 0) {
        objActor_.appendNull();
        objCounter_.appendNull();
    } else {
        anyObj_ = true;
        objActor_.append(std::uint64_t{obj.actor});
        objCounter_.append(obj.counter);
    }
    if (key) {
        anyKeyString_ = true;
        keyActor_.appendNull();
        keyCounter_.appendNull();
        keyString_.append(std::string_view(*key));
    } else {
        anyKeyCounter_ = true;
        // HEAD is a null actor with counter 0, which keeps it apart from a map key, where the
        // counter is null too. A change that only inserts at HEAD thus has a key counter column
        // but no key actor column.
        if (elem.counter == 0) {
            keyActor_.appendNull();
            keyCounter_.append(std::int64_t{0});
        } else {
            anyKeyActor_ = true;
            keyActor_.append(std::uint64_t{elem.actor});
            keyCounter_.append(static_cast<std::int64_t>(elem.counter));
        }
        keyString_.appendNull();
    }
    insert_.append(insert);
    action_.append(std::uint64_t{static_cast<std::uint8_t>(action)});
    // writeValue appends the value's bytes to valueRaw_ and returns the entry for the meta column,
    // so both columns advance in step.
    valueMeta_.append(writeValue(valueRaw_, value));
    predGroup_.append(std::uint64_t{predCount});
    expand_.append(expand);
    anyExpand_ = anyExpand_ || expand;
    if (markName) {
        anyMark_ = true;
        markName_.append(std::string_view(*markName));
    } else {
        markName_.appendNull();
    }
}

void ChangeDataWriter::addPred(ChangeOpId pred) {
    predActor_.append(std::uint64_t{pred.actor});
    // The delta column takes signed numbers; counters up to kMaxCounter fit without loss.
    predCounter_.append(static_cast<std::int64_t>(pred.counter));
}

void ChangeDataWriter::finishColumns(const Change& header) {
    // Every encoder is finished (which also resets it); absent columns are left empty.
    auto& c = columns_;
    objActor_.finishInto(c[0]);
    objCounter_.finishInto(c[1]);
    keyActor_.finishInto(c[2]);
    keyCounter_.finishInto(c[3]);
    keyString_.finishInto(c[4]);
    insert_.finishInto(c[5]);
    action_.finishInto(c[6]);
    valueMeta_.finishInto(c[7]);
    valueRaw_.handOver(c[8]);
    predGroup_.finishInto(c[9]);
    predActor_.finishInto(c[10]);
    predCounter_.finishInto(c[11]);
    expand_.finishInto(c[12]);
    markName_.finishInto(c[13]);
    // In the order of kColumnSpecs. A column of nothing but nulls or false may still encode to
    // some bytes, so the flags decide for the optional columns; the ones marked true are dropped
    // only when empty.
    const std::array<bool, 14> written{anyObj_, anyObj_, anyKeyActor_, anyKeyCounter_, anyKeyString_, true, true,
                                       true, true, true, true, true, anyExpand_, anyMark_};
    bool anyOps = opCount_ > 0;
    std::size_t columnCount = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        present_[i] = anyOps && written[i] && !c[i].empty();
        columnCount += present_[i];
    }
    // The encoders were reset by finishing them, so the counters and flags must be reset with
    // them. present_ stays, as the callers still read it.
    opCount_ = 0;
    anyObj_ = anyKeyActor_ = anyKeyCounter_ = anyKeyString_ = anyExpand_ = anyMark_ = false;

    head_.clear();
    head_.writeUleb(header.deps.size());
    for (const auto& dep : header.deps) head_.writeHash(dep);
    head_.writePrefixedBytes(header.actor);
    head_.writeUleb(header.seq);
    head_.writeUleb(header.startOp);
    head_.writeSleb(header.time);
    head_.writePrefixedString(header.message);
    head_.writeUleb(header.otherActors.size());
    for (const auto& actor : header.otherActors) head_.writePrefixedBytes(actor);
    head_.writeUleb(columnCount);
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (!present_[i]) continue;
        head_.writeUleb(kColumnSpecs[i]);
        head_.writeUleb(c[i].size());
    }
}

Bytes ChangeDataWriter::finish(const Change& header) {
    finishColumns(header);
    std::size_t size = head_.bytes().size() + header.extra.size();
    for (std::size_t i = 0; i < columns_.size(); ++i) size += present_[i] ? columns_[i].size() : 0;
    Writer out(size);
    out.writeBytes(head_.bytes());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (present_[i]) out.writeBytes(columns_[i]);
    }
    out.writeBytes(header.extra);
    forgetLargeBuffers();
    return out.take();
}

ChangeHash ChangeDataWriter::finishHash(const Change& header) {
    finishColumns(header);
    // Head, 14 columns and extra bytes fill the 16 places exactly; a new column needs a larger
    // array.
    std::array<ByteView, 16> parts;
    std::size_t count = 0;
    parts[count++] = head_.bytes();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (present_[i]) parts[count++] = columns_[i];
    }
    parts[count++] = header.extra;
    // The parts are views into head_ and columns_, so the hash has to be taken before
    // forgetLargeBuffers may free them.
    const ChangeHash hash = chunkHash(ChunkType::Change, std::span(parts.data(), count));
    forgetLargeBuffers();
    return hash;
}

void ChangeDataWriter::forgetLargeBuffers() {
    // Capacity is counted rather than size, since cleared buffers still hold their memory. Above 4
    // MiB the whole writer is replaced by a fresh one.
    std::size_t held = valueRaw_.capacity() + head_.capacity();
    for (const auto& column : columns_) held += column.capacity();
    if (held > kLargestKept) *this = ChangeDataWriter();
}

}  // namespace crdt
