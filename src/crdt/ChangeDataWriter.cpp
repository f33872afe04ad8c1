#include "crdt/ChangeDataWriter.h"

#include "crdt/ChangeColumn.h"
#include "crdt/ValueCoding.h"

#include <utility>

namespace crdt {

ChangeDataWriter& ChangeDataWriter::reused() {
    thread_local ChangeDataWriter writer;
    return writer;
}

void ChangeDataWriter::addOp(ChangeOpId obj, const std::string* key, ChangeOpId elem, bool insert, Action action,
                             const OpValue& value, std::size_t predCount, bool expand, const std::string* markName) {
    ++opCount_;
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
    predCounter_.append(static_cast<std::int64_t>(pred.counter));
}

Bytes ChangeDataWriter::finish(const Change& header) {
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
    c[8].assign(valueRaw_.bytes().begin(), valueRaw_.bytes().end());
    valueRaw_.clear();
    predGroup_.finishInto(c[9]);
    predActor_.finishInto(c[10]);
    predCounter_.finishInto(c[11]);
    expand_.finishInto(c[12]);
    markName_.finishInto(c[13]);
    const std::array<std::pair<std::uint32_t, bool>, 14> specs{{
        {ObjActor, anyObj_}, {ObjCounter, anyObj_}, {KeyActor, anyKeyActor_}, {KeyCounter, anyKeyCounter_},
        {KeyString, anyKeyString_}, {Insert, true}, {ActionColumn, true}, {ValueMeta, true}, {ValueRaw, true},
        {PredGroup, true}, {PredActor, true}, {PredCounter, true}, {Expand, anyExpand_}, {MarkName, anyMark_},
    }};
    bool anyOps = opCount_ > 0;
    opCount_ = 0;
    anyObj_ = anyKeyActor_ = anyKeyCounter_ = anyKeyString_ = anyExpand_ = anyMark_ = false;

    std::size_t columnCount = 0, columnBytes = 0;
    if (anyOps) {
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (specs[i].second && !c[i].empty()) {
                ++columnCount;
                columnBytes += c[i].size();
            }
        }
    }
    Writer out(64 + header.deps.size() * 32 + header.actor.size() + header.message.size() + columnBytes +
               header.extra.size() + columnCount * 4);
    out.writeUleb(header.deps.size());
    for (const auto& dep : header.deps) out.writeHash(dep);
    out.writePrefixedBytes(header.actor);
    out.writeUleb(header.seq);
    out.writeUleb(header.startOp);
    out.writeSleb(header.time);
    out.writePrefixedString(header.message);
    out.writeUleb(header.otherActors.size());
    for (const auto& actor : header.otherActors) out.writePrefixedBytes(actor);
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
    out.writeBytes(header.extra);
    return out.take();
}

}  // namespace crdt
