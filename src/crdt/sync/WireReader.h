#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crdt {

// Reads the framing of sync messages from untrusted bytes. Every read checks the remaining input
// first and throws CrdtError (prefixed with the context given at construction) instead of reading
// past the end; LEB128 numbers are decoded strictly (shortest form only), as the reference does
// for message framing.
class WireReader {
public:
    WireReader(ByteView input, std::string_view context) : input_(input), context_(context) {}

    std::size_t remaining() const { return input_.size() - offset_; }
    bool atEnd() const { return remaining() == 0; }

    std::uint8_t readByte();
    std::uint64_t readULeb();
    std::uint32_t readULeb32();
    ByteView readBytes(std::size_t count);
    // A uLEB length followed by that many bytes.
    ByteView readLengthPrefixed();
    ChangeHash readHash();
    // A uLEB count of items, each at least `minItemSize` bytes long; the count is checked against
    // the remaining input so that no caller reserves memory for items that cannot be there.
    std::size_t readCount(std::size_t minItemSize);

    [[noreturn]] void fail(std::string_view what) const;

private:
    ByteView input_;
    std::size_t offset_ = 0;
    std::string_view context_;
};

void appendULeb(Bytes& out, std::uint64_t value);
void appendLengthPrefixed(Bytes& out, ByteView bytes);

}  // namespace crdt
