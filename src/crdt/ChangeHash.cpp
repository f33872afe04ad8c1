/*
 * Converts change hashes to and from hexadecimal text and supplies the hasher that unordered
 * containers need.
 */
#include "crdt/ChangeHash.h"

#include <cstring>

namespace crdt {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ChangeHash::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first: 0xa7 becomes "a7".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::optional<ChangeHash> ChangeHash::fromHex(std::string_view text) {
    // Fixing the length first keeps every index below in range.
    if (text.size() != 64) return std::nullopt;
    ChangeHash hash;
    for (std::size_t i = 0; i < hash.bytes.size(); ++i) {
        int high = hexDigit(text[2 * i]);
        int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "a7" gives 10 * 16 + 7 = 167.
        hash.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return hash;
}

std::size_t ChangeHashHasher::operator()(const ChangeHash& hash) const noexcept {
    // The bytes are already uniformly distributed; any eight of them make a good hash.
    std::size_t value;
    // Copying avoids reading the byte array through a size_t pointer, for which it need not be
    // aligned.
    std::memcpy(&value, hash.bytes.data(), sizeof value);
    return value;
}

}  // namespace crdt
