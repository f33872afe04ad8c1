#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace folivar {

// A ZIP archive that could not be read or extracted, or that holds an entry it refuses.
// what() is a readable English text (libarchive's description, or the refused entry).
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Extraction of whole ZIP archives with libarchive. Every entry's CRC-32 is checked. An
// archive can only create regular files, folders and symbolic links, and only inside the
// destination: entries with absolute paths or ".." components, links whose target lies
// outside the destination, device files, FIFOs and sockets are refused, and nothing is
// ever written through a symbolic link. The number of entries and the total size of the
// extracted files are capped, counting the bytes actually written (a header may lie), so a
// small archive cannot fill the disk. A refused entry, an archive over a cap or a damaged
// archive stops the extraction with ZipError and leaves what was extracted so far inside the
// destination. Blocking; call it from the worker pool. Safe from any thread.
class Zip {
public:
    struct Limits {
        std::uint64_t maxTotalBytes = 1024ull * 1024 * 1024;
        std::uint64_t maxEntries = 20'000;
    };

    // Creates `destination` (with intermediate folders) and extracts the archive into it.
    static void extractAll(const std::filesystem::path& archive, const std::filesystem::path& destination);
    static void extractAll(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           const Limits& limits);
};

}  // namespace folivar
