#pragma once

#include "crdt/Bytes.h"
#include "crdt/Change.h"
#include "crdt/ChangeHash.h"
#include "crdt/OpValue.h"
#include "crdt/encoding/BooleanEncoder.h"
#include "crdt/encoding/DeltaEncoder.h"
#include "crdt/encoding/RleEncoder.h"
#include "crdt/encoding/Writer.h"

#include <array>
#include <cstddef>
#include <string>

namespace crdt {

// Encodes the data of a change chunk from ops handed over one at a time, so a caller holding
// its ops in another form (the op set, when it hashes changes loaded from a document) need not
// build a ChangeOp for each. Each op is `addOp` followed by its `addPred` calls, in op order;
// `finish` writes the header of the change given and makes the writer ready for the next one.
// Its column buffers are kept from one change to the next: encoding is on the path of every
// commit, load and apply, and fresh buffers for each column dominated its cost. One per thread,
// through `reused()`.
class ChangeDataWriter {
public:
    static ChangeDataWriter& reused();

    // `key` is the map key (nullptr for list and text ops, which name `elem`); `markName` is
    // nullptr for ops without one.
    void addOp(ChangeOpId obj, const std::string* key, ChangeOpId elem, bool insert, Action action,
               const OpValue& value, std::size_t predCount, bool expand, const std::string* markName);
    void addPred(ChangeOpId pred);
    // The change's deps, actor, seq, startOp, time, message, other actors and extra bytes come
    // from `header`; its ops are the ones added.
    Bytes finish(const Change& header);
    // The hash of the change chunk `finish` would make the data of, without putting the data
    // together: where only the hash is wanted (a commit, a load) that copy was a large part of
    // the cost for long changes.
    ChangeHash finishHash(const Change& header);

private:
    // Finishes every column and writes what comes before the columns into head_; the parts of
    // the data are then head_, the present columns in order, and the extra bytes.
    void finishColumns(const Change& header);
    // The buffers stay for the thread's life, so those of an exceptionally large change (a
    // long text, a list of millions) are let go once it is finished rather than kept.
    void forgetLargeBuffers();

    static constexpr std::size_t kLargestKept = std::size_t{4} << 20;

    UintRleEncoder objActor_, objCounter_, keyActor_, action_, valueMeta_, predGroup_, predActor_;
    DeltaEncoder keyCounter_, predCounter_;
    StringRleEncoder keyString_, markName_;
    BooleanEncoder insert_, expand_;
    Writer valueRaw_;
    std::array<Bytes, 14> columns_;
    std::array<bool, 14> present_{};
    Writer head_;
    std::size_t opCount_ = 0;
    bool anyObj_ = false, anyKeyActor_ = false, anyKeyCounter_ = false, anyKeyString_ = false, anyExpand_ = false,
         anyMark_ = false;
};

}  // namespace crdt
