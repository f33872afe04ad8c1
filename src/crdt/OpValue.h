#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace crdt {

// A scalar as it is stored in an op: the value-metadata type code and its payload. Kept to 16
// bytes, since a document holds one per op: strings, bytes and unknown kinds keep up to 8
// bytes in place of the number (a typed character always fits) and longer ones on the heap.
struct OpValue {
    enum Type : std::uint8_t {
        Null = 0, False = 1, True = 2, Uint = 3, Int = 4, F64 = 5, String = 6, BytesType = 7,
        Counter = 8, Timestamp = 9,  // 10..15: unknown kinds, kept as raw bytes
    };
    std::uint8_t type = Null;

private:
    static constexpr std::uint32_t kInlineBytes = 8;
    std::uint32_t length_ = 0;  // of the data kinds' bytes

public:
    union {
        std::uint64_t bits = 0;  // uint; int/counter/timestamp as two's complement; f64 bit pattern
        char inline_[kInlineBytes];
        char* heap_;
    };

    OpValue() = default;
    OpValue(const OpValue& other) : type(other.type) {
        if (other.onHeap()) {
            setData(other.data());
        } else {
            length_ = other.length_;
            bits = other.bits;
        }
    }
    OpValue(OpValue&& other) noexcept : type(other.type), length_(other.length_), bits(other.bits) {
        other.type = Null;
        other.length_ = 0;
        other.bits = 0;
    }
    OpValue& operator=(const OpValue& other) {
        if (this != &other) *this = OpValue(other);
        return *this;
    }
    OpValue& operator=(OpValue&& other) noexcept {
        if (this != &other) {
            freeHeap();
            type = other.type;
            length_ = other.length_;
            bits = other.bits;
            other.type = Null;
            other.length_ = 0;
            other.bits = 0;
        }
        return *this;
    }
    ~OpValue() { freeHeap(); }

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
    // A string, bytes or unknown kind `t` holding `d`.
    static OpValue ofData(std::uint8_t t, std::string_view d) {
        OpValue s;
        s.type = t;
        s.setData(d);
        return s;
    }
    std::int64_t asInt() const { return static_cast<std::int64_t>(bits); }
    double asF64() const {
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    bool hasData() const { return type == String || type == BytesType || type >= 10; }
    // The bytes of a string, bytes or unknown kind (empty for the others).
    std::string_view data() const { return {onHeap() ? heap_ : inline_, length_}; }

    bool operator==(const OpValue& other) const {
        if (type != other.type) return false;
        if (type == F64) return asF64() == other.asF64();
        if (hasData()) return data() == other.data();
        return bits == other.bits;
    }

private:
    bool onHeap() const { return length_ > kInlineBytes; }
    void setData(std::string_view d) {
        length_ = static_cast<std::uint32_t>(d.size());
        if (onHeap()) {
            heap_ = new char[d.size()];
            std::memcpy(heap_, d.data(), d.size());
        } else {
            bits = 0;
            if (!d.empty()) std::memcpy(inline_, d.data(), d.size());
        }
    }
    void freeHeap() {
        if (onHeap()) delete[] heap_;
        length_ = 0;
        bits = 0;
    }
};

}  // namespace crdt
