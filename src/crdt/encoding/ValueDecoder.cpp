/*
 * Turns rows of a value column pair back into ScalarValues in two stages. nextRaw() takes one
 * metadata entry and cuts the bytes it declares off the raw column; interpret() then builds the
 * value from the type code and those bytes. The columns advance together, so rows can only be read
 * in order. interpret() is static and uses no column state, so it works on a slice from elsewhere
 * too.
 */
#include "crdt/encoding/ValueDecoder.h"

#include "crdt/CrdtError.h"
#include "crdt/encoding/Utf8.h"

#include <bit>
#include <string>

namespace crdt {
namespace {

template <typename Read>
auto readInteger(ByteView bytes, ValueDecoder::IntegerLength integerLength, Read read) {
    Reader reader(bytes);
    auto value = read(reader);
    // For bytes 05 00 the uLEB read stops after 05: Exact throws because 00 is left, AllowSurplus
    // returns 5.
    if (integerLength == ValueDecoder::IntegerLength::Exact && !reader.atEnd()) {
        throw CrdtError("value has extra bytes after its integer");
    }
    return value;
}

std::uint64_t readUint(ByteView bytes, ValueDecoder::IntegerLength length) {
    return readInteger(bytes, length, [](Reader& r) { return r.readUleb(); });
}

std::int64_t readInt(ByteView bytes, ValueDecoder::IntegerLength length) {
    return readInteger(bytes, length, [](Reader& r) { return r.readSleb(); });
}

double readFloat(ByteView bytes) {
    if (bytes.size() != 8) throw CrdtError("float value must have 8 bytes");
    std::uint64_t bits = 0;
    // Starts at byte 7, the most significant, so the result does not depend on the host's byte
    // order.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[static_cast<std::size_t>(i)];
    return std::bit_cast<double>(bits);
}

std::string readString(ByteView bytes) {
    if (!isValidUtf8(bytes)) throw CrdtError("invalid UTF-8 string value");
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ValueDecoder::RawValue ValueDecoder::nextRaw() {
    // The RLE decoder's next() returns nullopt both for a null and past the end, so the end is
    // tested first to tell the two errors apart.
    if (metadata_.done()) throw CrdtError("value metadata column is too short");
    std::optional<std::uint64_t> metadata = metadata_.next();
    if (!metadata) throw CrdtError("null in value metadata column");
    auto typeCode = static_cast<std::uint8_t>(*metadata & 0x0f);
    // Metadata 0x13 means one byte of type 3, Uint. The bytes are consumed here even when
    // interpret() ignores them, which keeps later rows aligned.
    ByteView bytes = raw_.readBytes(*metadata >> 4);
    return {typeCode, bytes};
}

ScalarValue ValueDecoder::interpret(std::uint8_t typeCode, ByteView bytes, IntegerLength integerLength) {
    switch (static_cast<ValueTypeCode>(typeCode)) {
    case ValueTypeCode::Null:
        return std::monostate{};
    case ValueTypeCode::False:
        return false;
    case ValueTypeCode::True:
        return true;
    case ValueTypeCode::Uint:
        return readUint(bytes, integerLength);
    case ValueTypeCode::Int:
        return readInt(bytes, integerLength);
    case ValueTypeCode::Float:
        return readFloat(bytes);
    case ValueTypeCode::String:
        return readString(bytes);
    case ValueTypeCode::Bytes:
        return Bytes(bytes.begin(), bytes.end());
    case ValueTypeCode::Counter:
        return CounterValue{readInt(bytes, integerLength)};
    case ValueTypeCode::Timestamp:
        return TimestampValue{readInt(bytes, integerLength)};
    }
    // Codes without a case above end up here with their code and bytes intact, so ValueEncoder can
    // write them back through appendRaw().
    return UnknownValue{typeCode, Bytes(bytes.begin(), bytes.end())};
}

}  // namespace crdt
