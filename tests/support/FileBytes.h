#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace folivar::test {

// The whole content of a file as bytes; empty when it cannot be read.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);
// The whole content of a file as text; empty when it cannot be read.
std::string readFileText(const std::filesystem::path& path);

// Replaces the file's content in place (no temporary file and rename), as a damaged or foreign
// writer would.
void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace folivar::test
