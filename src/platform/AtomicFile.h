#pragma once

#include "platform/ExtendedAttribute.h"
#include "platform/FileGroupWrite.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace folivar {

// Replaces a file's content in one step. The bytes go to a fresh temporary file in the
// target's folder, which is flushed to disk and then renamed over the target; the folder
// is flushed too, so after a crash or power loss a reader finds either the old or the new
// file, never a mix. A failure throws std::filesystem::filesystem_error: before the rename
// the old file is left as it was and the temporary file is removed; when only the flush of
// the folder fails, after the rename, the new content is already in place and the old file
// is gone. The folder must exist.
// The file is readable and writable by its owner only (0600). A file may be given an extended
// attribute: it is set on the temporary file, so the new file carries it from the moment it
// takes the target's place (where the file system keeps none, the file is written without it).
// Safe from any thread.
class AtomicFile {
public:
    static void write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                      const ExtendedAttribute& attribute = {});
    static void write(const std::filesystem::path& target, std::string_view bytes);
    // write() for a file kept among others in a folder: its temporary file is named after it,
    // so that its owner can remove what a kill left (removeLeftTemporaries). The target's name
    // must leave room for the temporary's (about 45 bytes more).
    static void writeOwned(const std::filesystem::path& target, std::string_view bytes);
    // Removes the temporary files of writeOwned() for this target that a killed write left
    // beside it, and no other file's. Call it where no write of the target can be under way.
    // Returns how many were removed.
    static std::size_t removeLeftTemporaries(const std::filesystem::path& target);

    struct GroupEntry {
        std::filesystem::path target;
        std::span<const std::uint8_t> bytes;
        ExtendedAttribute attribute{};  // none when its name is empty
    };
    // Replaces several files, each as write() does, but flushes the temporary files side by
    // side and each folder once, after all renames, and keeps each replaced file until the
    // caller keeps or takes back the group (FileGroupWrite). An entry that fails leaves its old
    // file in place. The targets must be distinct. Blocks until done.
    // `alongsideFlushes`, when given, runs on the calling thread while the temporary files are
    // flushed and ends before any file is placed: work that must be on the disk first and
    // need not wait for the files. What it throws is thrown once the flushes end, and nothing
    // is placed.
    static FileGroupWrite writeGroup(const std::vector<GroupEntry>& entries,
                                     const std::function<void()>& alongsideFlushes = {});

    // Flushes a folder's entries (files and folders created, renamed or removed in it) to
    // disk. Throws std::filesystem::filesystem_error.
    static void syncFolder(const std::filesystem::path& folder);
};

}  // namespace folivar
