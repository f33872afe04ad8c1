/*
 * Decodes the longer LEB128 forms and builds strings, hashes and counted lists from the cursor's
 * basic reads. The two slow decoders work on a local cursor and move position_ only on success, so
 * a failed number leaves the reader at its start. List readers pass their count through readCount
 * before reserving memory.
 */
#include "crdt/encoding/Reader.h"

#include "crdt/encoding/Utf8.h"

#include <cstring>

namespace crdt {

void Reader::throwTruncated() {
    throw CrdtError("unexpected end of input");
}

std::uint64_t Reader::readUlebSlow(bool strict) {
    const std::uint8_t* cursor = data_ + position_;
    const std::uint8_t* end = data_ + size_;
    std::uint64_t value = 0;
    for (unsigned index = 0;; ++index) {
        if (cursor == end) throwTruncated();
        std::uint8_t byte = *cursor++;
        // The tenth byte lands at shift 63, where only one bit is left. A set continuation bit
        // also exceeds 0x01, so this check ends the loop after ten bytes.
        if (index == 9 && byte > 0x01) throw CrdtError("LEB128 value too large");
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
        if ((byte & 0x80) == 0) {
            // A final zero byte adds nothing: 0x85 0x00 is 5, which strict mode accepts only as
            // 0x05.
            if (strict && index > 0 && byte == 0) throw CrdtError("overlong LEB128 encoding");
            position_ = static_cast<std::size_t>(cursor - data_);
            return value;
        }
    }
}

std::int64_t Reader::readSlebSlow(bool strict) {
    const std::uint8_t* cursor = data_ + position_;
    const std::uint8_t* end = data_ + size_;
    std::uint64_t value = 0;
    std::uint8_t previous = 0;
    for (unsigned index = 0;; ++index) {
        if (cursor == end) throwTruncated();
        std::uint8_t byte = *cursor++;
        // Only bit 63 remains here, so the byte must be pure sign: all zeros or all ones, with no
        // continuation bit.
        if (index == 9 && byte != 0x00 && byte != 0x7f) throw CrdtError("LEB128 value too large");
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
        if ((byte & 0x80) == 0) {
            if (strict && index > 0) {
                // A last byte that only repeats the sign already carried by the byte before it.
                bool redundantPositive = byte == 0x00 && (previous & 0x40) == 0;
                bool redundantNegative = byte == 0x7f && (previous & 0x40) != 0;
                if (redundantPositive || redundantNegative) throw CrdtError("overlong LEB128 encoding");
            }
            unsigned shift = 7 * (index + 1);
            // Fills the bits above the last group when its sign bit is set: 0x80 0x7f gives 16256,
            // and ones from bit 14 up make it -128. After ten bytes shift is 70, and shifting a
            // 64-bit value that far is undefined.
            if (shift < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << shift;
            position_ = static_cast<std::size_t>(cursor - data_);
            return static_cast<std::int64_t>(value);
        }
        previous = byte;
    }
}

std::uint32_t Reader::readUleb32() {
    std::uint64_t value = readUleb();
    if (value > 0xffffffffu) throw CrdtError("LEB128 value too large");
    return static_cast<std::uint32_t>(value);
}

std::string_view Reader::readPrefixedString() {
    ByteView bytes = readPrefixedBytes();
    if (!isValidUtf8(bytes)) throw CrdtError("invalid UTF-8 string");
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

ChangeHash Reader::readHash() {
    ByteView bytes = readBytes(32);
    ChangeHash hash;
    std::memcpy(hash.bytes.data(), bytes.data(), 32);
    return hash;
}

std::uint64_t Reader::readCount(std::size_t minItemSize) {
    std::uint64_t count = readUleb();
    // Dividing avoids the overflow that count * minItemSize could hit: with 100 bytes left and
    // 32-byte items, 3 passes and 4 throws.
    if (minItemSize > 0 && count > remaining() / minItemSize) throw CrdtError("item count exceeds the data");
    return count;
}

std::vector<ChangeHash> Reader::readHashes() {
    std::uint64_t count = readCount(32);
    std::vector<ChangeHash> hashes;
    hashes.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) hashes.push_back(readHash());
    return hashes;
}

std::vector<ByteView> Reader::readPrefixedBytesArray() {
    // Even an empty item takes one byte for its length, hence the minimum of 1.
    std::uint64_t count = readCount(1);
    std::vector<ByteView> items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) items.push_back(readPrefixedBytes());
    return items;
}

}  // namespace crdt
