#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace folivar {

// A random (version 4, RFC 4122 variant) UUID. The bytes come from OpenSSL's
// cryptographically secure generator, so ids are unpredictable and collisions need not be
// handled. string() is the standard upper-case text "8-4-4-4-12"; lowercaseString() is
// the same text in lower case.
class Uuid {
public:
    // A fresh random UUID. Throws std::runtime_error when the system has no randomness.
    static Uuid random();

    std::string string() const;
    std::string lowercaseString() const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    std::string text(const char* digits) const;

    std::array<std::uint8_t, 16> bytes_;
};

}  // namespace folivar
