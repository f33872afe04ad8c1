#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folivar {

// What a store's index keeps of a key's document file, so the store can open without reading
// the files: the document's heads, and the identity of the file when it was written (inode,
// change time in nanoseconds, size). Saves replace the file by a rename, so every save gives
// the file a new inode and change time: a file whose identity differs from the recorded one was
// written after its row (a crash between the two) or replaced from outside. The change time
// and size tell a new file from the old one even when the file system hands the old inode
// straight back to it.
struct DocumentStamp {
    // The head hashes as lowercase hexadecimal in the document's order (sorted), joined by ",".
    std::string heads;
    std::uint64_t fileId = 0;
    std::int64_t fileTime = 0;
    std::int64_t fileSize = 0;

    static std::string joinHeads(const std::vector<std::string>& heads);
    std::vector<std::string> headList() const;
    // Whether both were taken of the same file, whatever the heads.
    bool sameFile(const DocumentStamp& other) const {
        return fileId == other.fileId && fileTime == other.fileTime && fileSize == other.fileSize;
    }

    friend bool operator==(const DocumentStamp&, const DocumentStamp&) = default;
};

}  // namespace folivar
