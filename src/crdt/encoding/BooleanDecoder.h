#pragma once

#include "crdt/Bytes.h"
#include "crdt/CrdtError.h"
#include "crdt/encoding/Limits.h"
#include "crdt/encoding/Reader.h"

#include <cstdint>
#include <vector>

namespace crdt {

// Reads a boolean column (see BooleanEncoder). Past the end it yields false, so an omitted
// column reads as all false; callers needing an exact row count check done(). In canonical
// mode only the first count may be 0 and the column may not end with a 0 count.
class BooleanDecoder {
public:
    explicit BooleanDecoder(ByteView data, bool canonical = false) : reader_(data), canonical_(canonical) {}

    // True when no value is left (zero counts at the end are skipped over).
    bool done() {
        while (left_ == 0) {
            if (reader_.atEnd()) return true;
            readCount();
        }
        return false;
    }

    bool next() {
        if (done()) return false;
        --left_;
        return value_;
    }

    static std::vector<bool> decodeAll(ByteView data, bool canonical = false,
                                       std::uint64_t maxRows = kMaxColumnRows) {
        BooleanDecoder decoder(data, canonical);
        std::vector<bool> values;
        while (!decoder.done()) {
            if (values.size() >= maxRows) throw CrdtError("column has too many rows");
            values.push_back(decoder.next());
        }
        return values;
    }

private:
    void readCount() {
        std::uint64_t count = reader_.readUlebLenient();
        value_ = first_ ? false : !value_;
        if (canonical_ && count == 0 && (!first_ || reader_.atEnd())) {
            throw CrdtError("boolean column has a run of length 0");
        }
        first_ = false;
        left_ = count;
    }

    Reader reader_;
    bool canonical_;
    bool first_ = true;
    bool value_ = false;
    std::uint64_t left_ = 0;
};

}  // namespace crdt
