#pragma once

#include "crdt/Bytes.h"
#include "crdt/ChangeHash.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace crdt {

// Appends encoded fields to a growing byte buffer. LEB128 is always written in its shortest
// form, which is what makes encoded changes hash the same as other implementations'.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { bytes_.reserve(reserve); }

    void writeByte(std::uint8_t byte) { bytes_.push_back(byte); }
    void writeBytes(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    void writeUleb(std::uint64_t value) {
        while (value >= 0x80) {
            bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        bytes_.push_back(static_cast<std::uint8_t>(value));
    }

    void writeSleb(std::int64_t value) {
        for (;;) {
            auto byte = static_cast<std::uint8_t>(value & 0x7f);
            value >>= 7;  // arithmetic shift: keeps the sign
            bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
            if (done) {
                bytes_.push_back(byte);
                return;
            }
            bytes_.push_back(byte | 0x80);
        }
    }

    // uLEB length, then the bytes.
    void writePrefixedBytes(ByteView bytes) {
        writeUleb(bytes.size());
        writeBytes(bytes);
    }
    void writePrefixedString(std::string_view text) {
        writePrefixedBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // Exactly 32 raw bytes.
    void writeHash(const ChangeHash& hash) { writeBytes(hash.bytes); }
    // uLEB count, then each hash.
    void writeHashes(std::span<const ChangeHash> hashes) {
        writeUleb(hashes.size());
        for (const ChangeHash& hash : hashes) writeHash(hash);
    }

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void clear() { bytes_.clear(); }
    const Bytes& bytes() const { return bytes_; }
    ByteView view() const { return bytes_; }
    // Gives the bytes to `into` and keeps the buffer `into` had, emptied, for the next ones.
    void handOver(Bytes& into) {
        bytes_.swap(into);
        bytes_.clear();
    }
    std::size_t capacity() const { return bytes_.capacity(); }
    // Hands over the buffer and leaves the writer empty.
    Bytes take() {
        Bytes out;
        out.swap(bytes_);
        return out;
    }

    static std::size_t ulebSize(std::uint64_t value) {
        std::size_t size = 1;
        while (value >= 0x80) {
            value >>= 7;
            ++size;
        }
        return size;
    }

private:
    Bytes bytes_;
};

}  // namespace crdt
