#pragma once

#include <cstddef>
#include <cstdint>

namespace crdt {

// Ceilings on what untrusted input may make us allocate. Run-length columns and DEFLATE can
// describe far more data than they occupy, so sizes are checked against these before memory
// is committed. They sit well above anything a real document reaches.
inline constexpr std::uint64_t kMaxColumnRows = std::uint64_t{1} << 26;
inline constexpr std::size_t kMaxInflatedSize = std::size_t{1} << 30;

// Columns whose data reaches this size are DEFLATE-compressed in document chunks.
inline constexpr std::size_t kDeflateThreshold = 256;

}  // namespace crdt
