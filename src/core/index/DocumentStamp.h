#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folivar {

// What a store's index keeps of a key's document file, so the store can open without reading
// the files: the document's heads, and the file's inode number when it was written. Saves
// replace the file by a rename, so every save gives the file a new inode while the old one is
// still taken: an inode that differs from the recorded one means the file was written after
// its row (a crash between the two) or replaced from outside.
struct DocumentStamp {
    // The head hashes as lowercase hexadecimal in the document's order (sorted), joined by ",".
    std::string heads;
    std::uint64_t fileId = 0;

    static std::string joinHeads(const std::vector<std::string>& heads);
    std::vector<std::string> headList() const;

    friend bool operator==(const DocumentStamp&, const DocumentStamp&) = default;
};

}  // namespace folivar
