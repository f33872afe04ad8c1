#pragma once

#include "crdt/CrdtError.h"
#include "crdt/encoding/Reader.h"
#include "crdt/encoding/Utf8.h"
#include "crdt/encoding/Writer.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace crdt {

// How one value is written inside an RLE column. Column data is read with lenient LEB128
// (overlong forms are accepted there, as other implementations do).
// `Value` is what callers pass and receive; `Stored` is what an encoder keeps pending.

struct UintRleCodec {
    using Value = std::uint64_t;
    using Stored = std::uint64_t;
    static void write(Writer& writer, Value value) { writer.writeUleb(value); }
    static Value read(Reader& reader) { return reader.readUlebLenient(); }
};

struct IntRleCodec {
    using Value = std::int64_t;
    using Stored = std::int64_t;
    static void write(Writer& writer, Value value) { writer.writeSleb(value); }
    static Value read(Reader& reader) { return reader.readSlebLenient(); }
};

// Length-prefixed UTF-8. Decoded strings are views into the column data.
struct StringRleCodec {
    using Value = std::string_view;
    using Stored = std::string;
    static void write(Writer& writer, Value value) { writer.writePrefixedString(value); }
    static Value read(Reader& reader) {
        ByteView bytes = reader.readBytes(reader.readUlebLenient());
        if (!isValidUtf8(bytes)) throw CrdtError("invalid UTF-8 string in column");
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

}  // namespace crdt
