#pragma once

#include <exception>
#include <filesystem>
#include <vector>

namespace folivar {

// The outcome of AtomicFile::writeGroup(): the new files are in place and flushed, and every
// file they replaced is still kept, as a second link under a ".tmp-<random>" name in its
// folder (a flushed copy where the file system refuses hard links), until the caller knows
// whether the group stands (its index transaction). keep() lets the previous files go;
// takeBack() puts an entry's previous file back in its place, or removes its new file when
// there was none before. Neither needs free space (renames and removals only), so a group can
// be taken back on a full disk.
//
// A crash before the decision, or a put-back that fails, leaves the new files in place and the
// kept ones under names like those of unfinished temporary files, for the caller's next opening
// to settle. Entries not yet kept or taken back when the object goes away are taken back. Not
// thread-safe; blocks on the disk.
class FileGroupWrite {
public:
    struct Entry {
        std::filesystem::path target;
        std::filesystem::path previous;  // empty when the target did not exist
        bool placed = false;             // the new file is in place, undecided
        bool attributeRefused = false;   // the file system refused the new file's attribute
    };

    FileGroupWrite() = default;
    FileGroupWrite(std::vector<Entry> entries, std::vector<std::exception_ptr> failures);
    FileGroupWrite(FileGroupWrite&& other) noexcept;
    FileGroupWrite& operator=(FileGroupWrite&& other) noexcept;
    FileGroupWrite(const FileGroupWrite&) = delete;
    FileGroupWrite& operator=(const FileGroupWrite&) = delete;
    ~FileGroupWrite();

    // One slot per entry: empty when its new file is in place and flushed, else its error (the
    // previous file is then in place, as it was).
    const std::vector<std::exception_ptr>& failures() const { return failures_; }
    // Whether the file system refused any new file's attribute (AtomicFile::GroupEntry).
    bool attributeRefused() const;

    // Puts back what these entries replaced and flushes their folders, so a crash afterwards
    // finds the previous files too. Entries that failed or were decided already are skipped.
    // Returns the entries whose previous file could not be put back or whose folder could not
    // be flushed; a previous file not put back stays under its temporary name.
    std::vector<std::size_t> takeBack(const std::vector<std::size_t>& entries);
    // Takes back every undecided entry.
    bool takeBackAll();
    // takeBack() of these entries, which then fail with `error`.
    void fail(const std::vector<std::size_t>& entries, std::exception_ptr error);
    // Lets the previous files of every undecided entry go; the new files stay. A kept file
    // that cannot be removed stays behind under its temporary name.
    void keep();

private:
    std::vector<Entry> entries_;
    std::vector<std::exception_ptr> failures_;
};

}  // namespace folivar
