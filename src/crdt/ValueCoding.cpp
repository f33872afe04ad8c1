/*
 * Converts op values to and from the bytes of a raw value column. The bytes carry neither type nor
 * length; both sit in the metadata number that writeValue returns and readValue takes, so values
 * must be read back in the order they were written. The two switches mirror each other and must
 * change together.
 */
#include "crdt/ValueCoding.h"

#include "crdt/CrdtError.h"
#include "crdt/encoding/Utf8.h"

namespace crdt {
namespace {

std::string_view asText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

std::uint64_t writeValue(Writer& raw, const OpValue& value) {
    std::size_t before = raw.size();
    switch (value.type) {
    // The type code alone says everything, so no bytes are written and the metadata equals the
    // type.
    case OpValue::Null:
    case OpValue::False:
    case OpValue::True:
        break;
    case OpValue::Uint:
        raw.writeUleb(value.bits);
        break;
    case OpValue::Int:
    case OpValue::Counter:
    case OpValue::Timestamp:
        raw.writeSleb(value.asInt());
        break;
    case OpValue::F64:
        // Lowest byte first, whatever the byte order of the machine.
        for (int i = 0; i < 8; ++i) raw.writeByte(static_cast<std::uint8_t>(value.bits >> (8 * i)));
        break;
    default:
        raw.writeBytes(ByteView(reinterpret_cast<const std::uint8_t*>(value.data().data()), value.data().size()));
        break;
    }
    // A 3-byte string gives 48 plus its type code. The type must fit in four bits or it would
    // spill into the length.
    return (static_cast<std::uint64_t>(raw.size() - before) << 4) | value.type;
}

OpValue readValue(Reader& raw, std::uint64_t meta) {
    std::uint8_t type = meta & 0x0f;
    std::uint64_t length = meta >> 4;
    // Takes the whole declared length at once, so the column reader stands at the next value
    // whatever the type.
    ByteView bytes = raw.readBytes(length);
    OpValue value;
    value.type = type;
    switch (type) {
    case OpValue::Null:
    case OpValue::False:
    case OpValue::True:
        if (length != 0) throw CrdtError("value of a constant type has bytes");
        break;
    case OpValue::Uint: {
        Reader number(bytes);
        value.bits = number.readUleb();
        // A declared length of 2 around a number that ends after one byte is refused here.
        if (!number.atEnd()) throw CrdtError("value longer than its number");
        break;
    }
    case OpValue::Int:
    case OpValue::Counter:
    case OpValue::Timestamp: {
        Reader number(bytes);
        value.bits = static_cast<std::uint64_t>(number.readSleb());
        if (!number.atEnd()) throw CrdtError("value longer than its number");
        break;
    }
    case OpValue::F64:
        // Must come before the loop, which indexes eight bytes.
        if (length != 8) throw CrdtError("float value is not 8 bytes");
        for (int i = 0; i < 8; ++i) value.bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        break;
    case OpValue::String:
        if (!isValidUtf8(bytes)) throw CrdtError("invalid UTF-8 string value");
        return OpValue::ofData(type, asText(bytes));
    // Type codes not listed above are kept as plain data with their code, matching the default
    // case in writeValue.
    default:
        return OpValue::ofData(type, asText(bytes));
    }
    return value;
}

}  // namespace crdt
