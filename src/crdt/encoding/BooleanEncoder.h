#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/Writer.h"

#include <cstdint>

namespace crdt {

// Writes a boolean column as uLEB counts of alternating runs, the first run being false
// (so a column starting with true begins with a 0 count). An empty column has no bytes.
class BooleanEncoder {
public:
    void append(bool value) {
        ++rows_;
        if (value != current_) {
            out_.writeUleb(count_);
            current_ = value;
            count_ = 0;
        }
        ++count_;
    }

    void appendRepeated(bool value, std::uint64_t count) {
        if (count == 0) return;
        append(value);
        count_ += count - 1;
        rows_ += count - 1;
    }

    std::uint64_t rows() const { return rows_; }

    // Hands over the column; the encoder starts again empty.
    Bytes finish() {
        if (rows_ > 0) out_.writeUleb(count_);
        current_ = false;
        count_ = 0;
        rows_ = 0;
        return out_.take();
    }

    // Like finish(), into `column`, keeping buffer capacity.
    void finishInto(Bytes& column) {
        if (rows_ > 0) out_.writeUleb(count_);
        column.assign(out_.bytes().begin(), out_.bytes().end());
        out_.clear();
        current_ = false;
        count_ = 0;
        rows_ = 0;
    }

private:
    Writer out_;
    bool current_ = false;
    std::uint64_t count_ = 0;
    std::uint64_t rows_ = 0;
};

}  // namespace crdt
