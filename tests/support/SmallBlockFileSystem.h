#pragma once

#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace folivar::test {

// A small ext4 made with 1 KiB blocks, smaller than a memory page, mounted on a loop device:
// there a file written through a memory mapping can have holes that the mapping's first store
// must fill, which a full disk refuses. Mounting needs root and a loop device; where either is
// missing, usable() is false and why() says so (the test skips). Unmounted when it goes.
class SmallBlockFileSystem {
public:
    explicit SmallBlockFileSystem(std::uint64_t bytes = 2 << 20);
    ~SmallBlockFileSystem();
    SmallBlockFileSystem(const SmallBlockFileSystem&) = delete;
    SmallBlockFileSystem& operator=(const SmallBlockFileSystem&) = delete;

    bool usable() const { return mounted_; }
    const std::string& why() const { return why_; }
    // The mounted file system's root.
    std::filesystem::path path() const { return folder_ / "mount"; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path() / child; }

    // Takes every free block but `leaving` bytes (a multiple of 1 KiB) with a filler file.
    void fill(std::uint64_t leaving = 0);
    // Frees the filler's blocks.
    void release();
    // The bytes free for a new file now.
    std::uint64_t freeBytes() const;

private:
    TempDir folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace folivar::test
