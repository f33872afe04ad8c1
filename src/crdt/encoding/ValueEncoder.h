#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/RleEncoder.h"
#include "crdt/encoding/ScalarValue.h"
#include "crdt/encoding/Writer.h"

#include <cstdint>

namespace crdt {

// Writes a value column pair: the metadata column (uLEB RLE of length << 4 | type code, one
// entry per row) and the raw column (each row's bytes, concatenated). Integers are written
// in their shortest LEB128 form and floats as 8 little-endian bytes, as other
// implementations expect.
class ValueEncoder {
public:
    struct Columns {
        Bytes metadata;
        Bytes raw;  // empty when no row carries bytes; such a column is omitted
    };

    void append(const ScalarValue& value);
    // A row given as type code (0 to 15) and its raw bytes, written without interpretation.
    void appendRaw(std::uint8_t typeCode, ByteView bytes);

    std::uint64_t rows() const { return metadata_.rows(); }

    // Hands over both columns; the encoder starts again empty.
    Columns finish();

private:
    void appendMetadata(std::uint64_t length, std::uint8_t typeCode) {
        metadata_.append((length << 4) | typeCode);
    }

    UintRleEncoder metadata_;
    Writer raw_;
    Writer scratch_;
};

}  // namespace crdt
