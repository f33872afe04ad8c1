#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"
#include "crdt/CrdtError.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace crdt {

// A cursor over untrusted bytes. Every read checks the remaining input first and throws
// CrdtError instead of reading past the end, and lengths taken from the input are checked
// against what is left before anything is sliced. Views returned point into the original
// buffer, which must outlive them; nothing is allocated.
//
// LEB128 comes in two strengths, matching what other implementations accept:
//  - strict (readUleb, readSleb): shortest form only, must fit in 64 bits. Used for every
//    field outside column data and for the contents of values.
//  - lenient (readUlebLenient, readSlebLenient): overlong forms allowed, still at most ten
//    bytes and no overflow. Used for RLE, delta and boolean column data.
class Reader {
public:
    Reader() = default;
    explicit Reader(ByteView input) : data_(input.data()), size_(input.size()) {}

    bool atEnd() const { return position_ == size_; }
    std::size_t remaining() const { return size_ - position_; }
    std::size_t offset() const { return position_; }
    // The unread part of the input.
    ByteView rest() const { return {data_ + position_, size_ - position_}; }

    std::uint8_t readByte() {
        if (position_ == size_) throwTruncated();
        return data_[position_++];
    }

    // The next `count` bytes, checked against the remaining input before anything else.
    ByteView readBytes(std::uint64_t count) {
        if (count > remaining()) throwTruncated();
        ByteView view{data_ + position_, static_cast<std::size_t>(count)};
        position_ += static_cast<std::size_t>(count);
        return view;
    }

    std::uint64_t readUleb() { return readUlebInline(true); }
    std::uint64_t readUlebLenient() { return readUlebInline(false); }
    std::int64_t readSleb() {
        if (position_ < size_ && data_[position_] < 0x80) return signExtendByte(data_[position_++]);
        return readSlebSlow(true);
    }
    std::int64_t readSlebLenient() {
        if (position_ < size_ && data_[position_] < 0x80) return signExtendByte(data_[position_++]);
        return readSlebSlow(false);
    }

    // A strict uLEB that must also fit in 32 bits (column specifications, counters).
    std::uint32_t readUleb32();

    // uLEB length (strict) followed by that many bytes.
    ByteView readPrefixedBytes() { return readBytes(readUleb()); }
    // uLEB length (strict) followed by that many bytes of valid UTF-8.
    std::string_view readPrefixedString();
    // Exactly 32 raw bytes.
    ChangeHash readHash();

    // A strict uLEB item count, refused when `minItemSize`-byte items could not all fit in
    // the remaining input: check this before reserving space for the items.
    std::uint64_t readCount(std::size_t minItemSize);
    // uLEB count, then that many 32-byte hashes.
    std::vector<ChangeHash> readHashes();
    // uLEB count, then that many length-prefixed byte strings (actor ids).
    std::vector<ByteView> readPrefixedBytesArray();

private:
    // One- and two-byte values (almost every value in practice) without a loop.
    std::uint64_t readUlebInline(bool strict) {
        if (size_ - position_ >= 2) {
            std::uint8_t first = data_[position_];
            if (first < 0x80) {
                ++position_;
                return first;
            }
            std::uint8_t second = data_[position_ + 1];
            if (second < 0x80 && (second != 0 || !strict)) {
                position_ += 2;
                return (first & 0x7fu) | (std::uint64_t{second} << 7);
            }
        } else if (position_ < size_ && data_[position_] < 0x80) {
            return data_[position_++];
        }
        return readUlebSlow(strict);
    }
    static std::int64_t signExtendByte(std::uint8_t byte) {
        return (byte & 0x40) ? static_cast<std::int64_t>(byte) - 0x80 : byte;
    }
    std::uint64_t readUlebSlow(bool strict);
    std::int64_t readSlebSlow(bool strict);
    [[noreturn]] static void throwTruncated();

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
};

}  // namespace crdt
