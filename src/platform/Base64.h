#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folivar {

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
// Decoding is strict: the length must be a multiple of four, "=" may only end the text
// (at most two), and any other character outside the alphabet, blanks and line breaks
// included, makes the text invalid.
class Base64 {
public:
    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::string encode(std::string_view bytes);

    // The decoded bytes, or nothing when `text` is not valid base64.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
};

}  // namespace folivar
