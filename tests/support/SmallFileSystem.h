#pragma once

#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace folivar::test {

// A folder whose writes the test can make fail as on a full disk. Where the test may mount (as
// root), the folder is a small tmpfs of its own, filled up by a filler file; otherwise the
// process's file size limit (RLIMIT_FSIZE) drops to zero, so that growing any file fails with
// EFBIG. Either way the failure comes from the kernel. The mount is detached, or the limit
// restored, when the object goes away.
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::uint64_t bytes = 8 << 20);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path() / child; }
    // "tmpfs" or "file size limit": which of the two makes writes fail.
    std::string kind() const { return mounted_ ? "tmpfs" : "file size limit"; }

    // From now on writes fail: every free byte of the tmpfs is taken, or no file may grow.
    // With `leaving`, that many bytes stay free on the tmpfs (a multiple of its 4 KiB pages),
    // or each file may still grow up to that size: small writes fit, larger ones fail part-way.
    void fill(std::uint64_t leaving = 0);
    // Writes work again.
    void release();

private:
    TempDir folder_;
    bool mounted_ = false;
    bool limited_ = false;
    std::uint64_t previousLimit_ = 0;
};

}  // namespace folivar::test
