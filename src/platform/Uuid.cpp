/*
 * Draws 16 random bytes, stamps the version and variant bits, and prints them as hexadecimal text.
 */
#include "platform/Uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace folivar {

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("No random bytes available for a UUID");
    }
    // The other bits stay random: 0xA7 becomes 0x47 here, and 0xFF becomes 0xBF below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::string Uuid::string() const { return text("0123456789ABCDEF"); }

std::string Uuid::lowercaseString() const { return text("0123456789abcdef"); }

std::string Uuid::text(const char* digits) const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // With two digits a byte these positions give 8-4-4-4-12: 32 digits and 4 hyphens, the 36
        // reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0x0F];
    }
    return out;
}

}  // namespace folivar
