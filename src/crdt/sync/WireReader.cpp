/*
 * Walks a byte view with one offset that advances only after a bounds check, so it never passes
 * the end and remaining() cannot wrap. A throw does not rewind: a length already read stays
 * consumed. The append functions write the same shortest-form numbers that readULeb() accepts.
 */
#include "crdt/sync/WireReader.h"

#include "crdt/CrdtError.h"

#include <string>

namespace crdt {

std::uint8_t WireReader::readByte() {
    if (atEnd()) fail("unexpected end of input");
    return input_[offset_++];
}

// The lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
std::uint64_t WireReader::readULeb() {
    std::uint64_t value = 0;
    for (unsigned index = 0;; ++index) {
        std::uint8_t byte = readByte();
        std::uint64_t group = byte & 0x7f;
        // The tenth group is shifted by 63, which leaves room for one bit; a larger group would
        // silently lose the rest.
        if (index == 9 && group > 1) fail("LEB128 number too large");
        value |= group << (7 * index);
        if ((byte & 0x80) == 0) {
            // A trailing zero group means the same number had a shorter encoding.
            if (index > 0 && byte == 0) fail("LEB128 number not in shortest form");
            return value;
        }
        if (index == 9) fail("LEB128 number too large");
    }
}

std::uint32_t WireReader::readULeb32() {
    std::uint64_t value = readULeb();
    if (value > UINT32_MAX) fail("LEB128 number too large");
    return static_cast<std::uint32_t>(value);
}

ByteView WireReader::readBytes(std::size_t count) {
    if (count > remaining()) fail("length past the end of input");
    ByteView bytes = input_.subspan(offset_, count);
    offset_ += count;
    return bytes;
}

ByteView WireReader::readLengthPrefixed() {
    std::uint64_t length = readULeb();
    // Compared in 64 bits, before the cast below could shorten the length where size_t is
    // narrower.
    if (length > remaining()) fail("length past the end of input");
    return readBytes(static_cast<std::size_t>(length));
}

ChangeHash WireReader::readHash() {
    ByteView bytes = readBytes(32);
    ChangeHash hash;
    std::copy(bytes.begin(), bytes.end(), hash.bytes.begin());
    return hash;
}

std::size_t WireReader::readCount(std::size_t minItemSize) {
    std::uint64_t count = readULeb();
    // Dividing avoids the overflow that count * minItemSize could have; a zero minItemSize skips
    // the bound.
    if (minItemSize > 0 && count > remaining() / minItemSize) fail("count past the end of input");
    return static_cast<std::size_t>(count);
}

void WireReader::fail(std::string_view what) const {
    throw CrdtError(std::string(context_) + ": " + std::string(what));
}

// The test comes after the body so that zero still writes one byte, 0x00.
void appendULeb(Bytes& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
}

void appendLengthPrefixed(Bytes& out, ByteView bytes) {
    appendULeb(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace crdt
