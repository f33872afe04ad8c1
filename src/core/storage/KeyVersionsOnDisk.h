#pragma once

#include "core/index/DocumentStamp.h"
#include "core/storage/KeyRecovery.h"
#include "crdt/Bytes.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace folivar {

// The versions of the document files an opening finds in objects/: each file in place with the
// files beside it that belong to it (a write's kept ".tmp-" link or copy, a deletion's
// ".deleted-" file, told by the key the file records, else by the row whose heads it holds,
// else by being the same inode) and what the index and the writes markers say of it. Each
// file's versions are read and handed to KeyRecovery, whose actions are carried out here:
// renames and removals in the open objects/ folder, flushed once. Not thread-safe.
class KeyVersionsOnDisk {
public:
    // An index row as read at opening: its key and its stamp, if it has one.
    using Row = std::pair<std::string, std::optional<DocumentStamp>>;

    static constexpr std::string_view temporaryPrefix = ".tmp-";
    static constexpr std::string_view setAsidePrefix = ".deleted-";
    static constexpr std::string_view damagedPrefix = ".damaged-";
    // A version an opening cannot order against the one in place: kept, never read or replaced.
    static constexpr std::string_view keptPrefix = ".kept-";

    // `folder` is objects/ open; it must outlive this object.
    KeyVersionsOnDisk(std::filesystem::path objects, int folder) : objects_(std::move(objects)), folder_(folder) {}

    // Settles every file that has `leftovers` beside it or whose write `refused` notes (file
    // name, heads), and notes in `documents` (file name -> claimed by a row) the files now in
    // place; a refused file that cannot be removed is marked claimed, so it stays unindexed.
    // False when something is left for the next opening (a read or a rename that failed).
    bool settle(std::unordered_map<std::string, bool>& documents, const std::vector<std::string>& leftovers,
                const std::vector<Row>& rows, const std::vector<std::pair<std::string, std::string>>& refused,
                bool rowsTrusted);
    // The refused files settle() could not remove: file name -> the heads noted.
    const std::map<std::string, std::string>& refusedLeft() const { return refusedLeft_; }

    // Moves the entry of the open folder to "<prefix><digest of fileName>-<n>", never over
    // another kept file; the new name, or nothing (errno set) when it cannot be moved.
    static std::optional<std::string> moveAside(int folder, const std::string& entry, std::string_view prefix,
                                                const std::string& fileName);
    // The whole file; throws std::filesystem::filesystem_error when it cannot be read or is not
    // a regular file.
    static crdt::Bytes readFile(const std::filesystem::path& path);

private:
    struct Found;
    // The file name a leftover is a version of, or nothing.
    std::optional<std::string> ownerOf(const Found& leftover, const std::unordered_map<std::string, bool>& documents);
    // Carries out the actions for the versions of the file `name`; false when something failed.
    bool carryOut(const std::string& name, const std::vector<Found>& versions,
                  const std::vector<KeyRecovery::Action>& actions, std::unordered_map<std::string, bool>& documents);
    bool removeEntry(const std::string& entry);

    std::filesystem::path objects_;
    int folder_;
    std::unordered_map<std::string, const Row*> rowOf_;           // by file name
    std::unordered_map<std::string, std::string> fileOfSetAside_;  // set-aside name -> file name
    std::unordered_map<std::uint64_t, std::string> documentOfInode_;
    std::map<std::string, std::string> refusedLeft_;
    std::size_t removedTemporaries_ = 0;
};

}  // namespace folivar
