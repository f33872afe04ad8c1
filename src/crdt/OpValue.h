#pragma once

#include "crdt/Bytes.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace crdt {

// A scalar as it is stored in an op: the value-metadata type code and its payload.
struct OpValue {
    enum Type : std::uint8_t {
        Null = 0, False = 1, True = 2, Uint = 3, Int = 4, F64 = 5, String = 6, BytesType = 7,
        Counter = 8, Timestamp = 9,  // 10..15: unknown kinds, kept as raw bytes
    };
    std::uint8_t type = Null;
    std::uint64_t bits = 0;  // uint; int/counter/timestamp as two's complement; f64 bit pattern
    std::string data;        // string, bytes, unknown

    static OpValue ofInt(std::int64_t v, std::uint8_t t = Int) {
        OpValue s;
        s.type = t;
        s.bits = static_cast<std::uint64_t>(v);
        return s;
    }
    static OpValue ofUint(std::uint64_t v) {
        OpValue s;
        s.type = Uint;
        s.bits = v;
        return s;
    }
    static OpValue ofF64(double v) {
        OpValue s;
        s.type = F64;
        std::memcpy(&s.bits, &v, sizeof v);
        return s;
    }
    static OpValue ofBool(bool v) {
        OpValue s;
        s.type = v ? True : False;
        return s;
    }
    static OpValue ofData(std::uint8_t t, std::string d) {
        OpValue s;
        s.type = t;
        s.data = std::move(d);
        return s;
    }
    std::int64_t asInt() const { return static_cast<std::int64_t>(bits); }
    double asF64() const {
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    bool hasData() const { return type == String || type == BytesType || type >= 10; }

    bool operator==(const OpValue& other) const {
        if (type != other.type) return false;
        if (type == F64) return asF64() == other.asF64();
        return bits == other.bits && data == other.data;
    }
};

}  // namespace crdt
