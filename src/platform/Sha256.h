#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace folivar {

// SHA-256 digests (OpenSSL) as lower-case hexadecimal text, two digits per byte (64 in all).
class Sha256 {
public:
    static std::string hex(std::span<const std::uint8_t> bytes);
    static std::string hex(std::string_view bytes);

    // The digest of a file's bytes, read in chunks so large files need little memory.
    // Throws std::filesystem::filesystem_error when the file cannot be read.
    static std::string fileHex(const std::filesystem::path& path);
};

}  // namespace folivar
