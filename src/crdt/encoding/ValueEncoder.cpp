/*
 * Splits each ScalarValue into one metadata entry and the bytes it adds to the raw column. The
 * variant alternative selects the type code and the byte form, and finish() hands over both
 * columns together. The declared length must equal the bytes added to raw_, because a reader has
 * no other way to find where a row ends.
 */
#include "crdt/encoding/ValueEncoder.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

namespace crdt {
namespace {

constexpr std::uint8_t code(ValueTypeCode type) { return static_cast<std::uint8_t>(type); }

}  // namespace

void ValueEncoder::append(const ScalarValue& value) {
    // Integers go through a scratch writer first: their length is needed for the metadata.
    auto appendLeb = [this](ValueTypeCode type, auto write) {
        // scratch_ is shared by all integer rows, so leftovers would be counted in this row's
        // length. Uint 300 becomes AC 02, two bytes, giving metadata (2 << 4) | 3 = 35.
        scratch_.clear();
        write(scratch_);
        appendMetadata(scratch_.size(), code(type));
        raw_.writeBytes(scratch_.view());
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                appendMetadata(0, code(ValueTypeCode::Null));
            } else if constexpr (std::is_same_v<T, bool>) {
                // The type code alone carries the boolean, so the row adds nothing to the raw
                // column.
                appendMetadata(0, code(v ? ValueTypeCode::True : ValueTypeCode::False));
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                appendLeb(ValueTypeCode::Uint, [&](Writer& w) { w.writeUleb(v); });
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                appendLeb(ValueTypeCode::Int, [&](Writer& w) { w.writeSleb(v); });
            } else if constexpr (std::is_same_v<T, double>) {
                auto bits = std::bit_cast<std::uint64_t>(v);
                appendMetadata(8, code(ValueTypeCode::Float));
                // Shifting puts the low byte first on any host: 1.0 is written as six zero bytes,
                // then F0 3F.
                for (int i = 0; i < 8; ++i) raw_.writeByte(static_cast<std::uint8_t>(bits >> (8 * i)));
            } else if constexpr (std::is_same_v<T, std::string>) {
                appendMetadata(v.size(), code(ValueTypeCode::String));
                raw_.writeBytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
            } else if constexpr (std::is_same_v<T, Bytes>) {
                appendMetadata(v.size(), code(ValueTypeCode::Bytes));
                raw_.writeBytes(v);
            } else if constexpr (std::is_same_v<T, CounterValue>) {
                appendLeb(ValueTypeCode::Counter, [&](Writer& w) { w.writeSleb(v.value); });
            } else if constexpr (std::is_same_v<T, TimestampValue>) {
                appendLeb(ValueTypeCode::Timestamp, [&](Writer& w) { w.writeSleb(v.millis); });
            } else {
                // A new ScalarValue alternative without its own branch fails to compile here
                // instead of being treated as an unknown value.
                static_assert(std::is_same_v<T, UnknownValue>);
                appendRaw(v.typeCode, v.bytes);
            }
        },
        value);
}

void ValueEncoder::appendRaw(std::uint8_t typeCode, ByteView bytes) {
    // The mask keeps high bits of the code out of the length: code 0x1A with two bytes gives 0x2A,
    // where the unmasked code would give 0x3A, a length of three.
    appendMetadata(bytes.size(), typeCode & 0x0f);
    raw_.writeBytes(bytes);
}

ValueEncoder::Columns ValueEncoder::finish() {
    return {metadata_.finish(), raw_.take()};
}

}  // namespace crdt
