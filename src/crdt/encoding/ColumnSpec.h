#pragma once

#include <compare>
#include <cstdint>

namespace crdt {

// How a column's bytes are encoded (low three bits of its specification).
enum class ColumnType : std::uint8_t {
    Group = 0,          // integer RLE: per row, how many entries the following grouped columns hold
    Actor = 1,          // integer RLE of actor indices
    Integer = 2,        // integer RLE
    Delta = 3,          // delta column
    Boolean = 4,        // boolean column
    String = 5,         // string RLE
    ValueMetadata = 6,  // integer RLE of length << 4 | type code
    Value = 7,          // raw value bytes
};

// A column specification: id << 4 | deflate << 3 | type, written as a uLEB u32. Columns are
// ordered and compared with the deflate bit cleared (normalized()).
class ColumnSpec {
public:
    constexpr ColumnSpec() = default;
    constexpr ColumnSpec(std::uint32_t id, ColumnType type, bool deflated = false)
        : value_((id << 4) | (deflated ? kDeflateBit : 0u) | static_cast<std::uint32_t>(type)) {}
    static constexpr ColumnSpec fromRaw(std::uint32_t value) {
        ColumnSpec spec;
        spec.value_ = value;
        return spec;
    }

    constexpr std::uint32_t raw() const { return value_; }
    constexpr std::uint32_t id() const { return value_ >> 4; }
    constexpr ColumnType type() const { return static_cast<ColumnType>(value_ & 0x07); }
    constexpr bool deflated() const { return (value_ & kDeflateBit) != 0; }
    constexpr ColumnSpec normalized() const { return fromRaw(value_ & ~kDeflateBit); }
    constexpr ColumnSpec withDeflate(bool deflated) const {
        return fromRaw(deflated ? (value_ | kDeflateBit) : (value_ & ~kDeflateBit));
    }

    constexpr auto operator<=>(const ColumnSpec&) const = default;

private:
    static constexpr std::uint32_t kDeflateBit = 0x08;
    std::uint32_t value_ = 0;
};

}  // namespace crdt
