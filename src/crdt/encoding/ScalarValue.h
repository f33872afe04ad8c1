#pragma once

#include "crdt/Bytes.h"

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace crdt {

// A counter's value as stored in an op: its initial value, or an increment's amount.
struct CounterValue {
    std::int64_t value = 0;
    bool operator==(const CounterValue&) const = default;
};

// Milliseconds since the Unix epoch.
struct TimestampValue {
    std::int64_t millis = 0;
    bool operator==(const TimestampValue&) const = default;
};

// A value of a type this implementation does not know (type codes 10 to 15), kept exactly as
// read so it is written back unchanged.
struct UnknownValue {
    std::uint8_t typeCode = 10;
    Bytes bytes;
    bool operator==(const UnknownValue&) const = default;
};

// One primitive value as the value columns store it. std::monostate is null; uint64_t and
// int64_t are the distinct "uint" and "int" types; std::string is UTF-8 text, Bytes raw bytes.
using ScalarValue = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                                 Bytes, CounterValue, TimestampValue, UnknownValue>;

// Type codes in the low four bits of value metadata.
enum class ValueTypeCode : std::uint8_t {
    Null = 0,
    False = 1,
    True = 2,
    Uint = 3,
    Int = 4,
    Float = 5,
    String = 6,
    Bytes = 7,
    Counter = 8,
    Timestamp = 9,
};

}  // namespace crdt
