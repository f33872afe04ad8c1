#pragma once

#include "crdt/Bytes.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/RleDecoder.h"
#include "crdt/encoding/ScalarValue.h"

#include <cstdint>

namespace crdt {

// Reads a value column pair (see ValueEncoder) row by row. Every row must have metadata: a
// null or missing entry throws CrdtError, as does a length running past the raw column.
// Integers inside values must be in shortest form; floats must be 8 bytes; strings valid
// UTF-8. Bytes declared for null/false/true are skipped; bytes left in the raw column after
// the last row are ignored (other implementations accept both).
class ValueDecoder {
public:
    // Change chunks require an integer value to fill exactly the bytes its metadata declares;
    // document chunks ignore surplus bytes after it.
    enum class IntegerLength { Exact, AllowSurplus };

    struct RawValue {
        std::uint8_t typeCode;
        ByteView bytes;
    };

    ValueDecoder(ByteView metadata, ByteView raw, bool canonical = false,
                 IntegerLength integerLength = IntegerLength::Exact)
        : metadata_(metadata, canonical), raw_(raw), integerLength_(integerLength) {}

    bool done() { return metadata_.done(); }

    // The next row's type code and bytes, uninterpreted.
    RawValue nextRaw();
    ScalarValue next() {
        RawValue raw = nextRaw();
        return interpret(raw.typeCode, raw.bytes, integerLength_);
    }

    // Bytes of the raw column not claimed by any row read so far.
    std::size_t rawRemaining() const { return raw_.remaining(); }

    static ScalarValue interpret(std::uint8_t typeCode, ByteView bytes,
                                 IntegerLength integerLength = IntegerLength::Exact);

private:
    UintRleDecoder metadata_;
    Reader raw_;
    IntegerLength integerLength_;
};

}  // namespace crdt
