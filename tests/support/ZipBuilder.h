#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace folivar::test {

// Builds ZIP archives in memory with libarchive's writer, entry names exactly as given (so
// tests can make hostile archives with "../" names, absolute paths or links pointing out).
class ZipBuilder {
public:
    ZipBuilder& file(std::string name, std::string content);
    ZipBuilder& folder(std::string name);
    ZipBuilder& symlink(std::string name, std::string target);
    // A file of `size` zero bytes, compressed as it is written (never held in memory), so a
    // small archive can expand to gigabytes.
    ZipBuilder& zeros(std::string name, std::uint64_t size);
    // Stores entries uncompressed, so a test can find and damage a file's bytes.
    ZipBuilder& stored();

    std::string bytes() const;
    void writeTo(const std::filesystem::path& path) const;

private:
    enum class Kind { file, folder, symlink, zeros };
    struct Entry {
        Kind kind;
        std::string name;
        std::string data;  // content, or link target
        std::uint64_t zeroCount = 0;
    };
    std::vector<Entry> entries_;
    bool stored_ = false;
};

}  // namespace folivar::test
