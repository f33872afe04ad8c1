#include "crdt/encoding/Utf8.h"

#include <cstring>

namespace crdt {
namespace {

bool isContinuation(std::uint8_t byte) { return (byte & 0xc0) == 0x80; }

// Checks the multi-byte sequence starting at data[i]; returns its length, or 0 if invalid.
std::size_t sequenceLength(const std::uint8_t* data, std::size_t size, std::size_t i) {
    std::uint8_t lead = data[i];
    std::size_t left = size - i;
    if (lead >= 0xc2 && lead <= 0xdf) {
        return left >= 2 && isContinuation(data[i + 1]) ? 2 : 0;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        if (left < 3 || !isContinuation(data[i + 1]) || !isContinuation(data[i + 2])) return 0;
        if (lead == 0xe0 && data[i + 1] < 0xa0) return 0;  // overlong
        if (lead == 0xed && data[i + 1] > 0x9f) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (left < 4 || !isContinuation(data[i + 1]) || !isContinuation(data[i + 2]) ||
            !isContinuation(data[i + 3]))
            return 0;
        if (lead == 0xf0 && data[i + 1] < 0x90) return 0;  // overlong
        if (lead == 0xf4 && data[i + 1] > 0x8f) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool isValidUtf8(ByteView bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Eight ASCII bytes at a time: the common case for keys and text.
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = sequenceLength(data, size, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace crdt
