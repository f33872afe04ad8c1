#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/RleEncoder.h"

#include <cstdint>
#include <optional>

namespace crdt {

// Writes a nullable integer column as the run-length encoding of each value's difference
// from the previous non-null value (starting from 0). Sequences such as op counters become
// a single run. Arithmetic wraps, so any i64 sequence round-trips.
class DeltaEncoder {
public:
    void append(std::int64_t value) {
        auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) -
                                                     static_cast<std::uint64_t>(base_));
        base_ = value;
        rle_.append(difference);
    }
    void appendNull() { rle_.appendNull(); }
    void append(const std::optional<std::int64_t>& value) {
        if (value) {
            append(*value);
        } else {
            appendNull();
        }
    }

    std::uint64_t rows() const { return rle_.rows(); }

    // Hands over the column; the encoder starts again empty with base 0.
    Bytes finish() {
        base_ = 0;
        return rle_.finish();
    }

    // Like finish(), into `column`, keeping buffer capacity.
    void finishInto(Bytes& column) {
        base_ = 0;
        rle_.finishInto(column);
    }

private:
    std::int64_t base_ = 0;
    IntRleEncoder rle_;
};

}  // namespace crdt
