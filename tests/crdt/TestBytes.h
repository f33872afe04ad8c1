/*
 * Turns test byte strings into readable hex and back, so expected encodings can be written and
 * compared as text. Both directions use lowercase digits only, and parsing throws on anything
 * malformed.
 */
#pragma once

#include "crdt/Bytes.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace crdt::test {

// "7f 01 78" -> {0x7f, 0x01, 0x78}; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0) throw std::invalid_argument("bad hex digit");
        // A negative high means that no digit is pending. For "7f", 7 is parked here, then f
        // completes the byte as 7 * 16 + 15 = 127. Spaces may even split a pair.
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

// {0x7f, 0x01, 0x78} -> "7f 01 78"
inline std::string toSpacedHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// An actor id of `length` bytes, each `byte`.
inline Bytes actor(std::uint8_t byte, std::size_t length = 4) { return Bytes(length, byte); }

}  // namespace crdt::test
