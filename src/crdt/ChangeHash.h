#pragma once

#include "crdt/Bytes.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crdt {

// The SHA-256 hash that identifies a change; shown as 64 lowercase hexadecimal digits.
struct ChangeHash {
    std::array<std::uint8_t, 32> bytes{};

    std::string hex() const;
    // Accepts exactly 64 hexadecimal digits (either case); anything else gives nothing.
    static std::optional<ChangeHash> fromHex(std::string_view text);

    auto operator<=>(const ChangeHash&) const = default;
};

struct ChangeHashHasher {
    std::size_t operator()(const ChangeHash& hash) const noexcept;
};

}  // namespace crdt
