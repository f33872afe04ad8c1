/*
 * Holds the undecided outcome of a group of file replacements. An entry's placed flag drives
 * everything: takeBack() and keep() act only on entries that have it set and clear it, so each
 * entry is decided once. Destruction and move assignment take back what is still undecided, so a
 * caller that wants the new files must call keep() first.
 */
#include "platform/FileGroupWrite.h"

#include "platform/AtomicFile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <unistd.h>

namespace folivar {

FileGroupWrite::FileGroupWrite(std::vector<Entry> entries, std::vector<std::exception_ptr> failures)
    : entries_(std::move(entries)), failures_(std::move(failures)) {}

FileGroupWrite::FileGroupWrite(FileGroupWrite&& other) noexcept
    : entries_(std::move(other.entries_)), failures_(std::move(other.failures_)) {
    // The source is left without entries, so its destructor cannot take back files that now belong
    // to this object.
    other.entries_.clear();
}

FileGroupWrite& FileGroupWrite::operator=(FileGroupWrite&& other) noexcept {
    if (this != &other) {
        // The group held so far is about to be overwritten, so its undecided entries are settled
        // first.
        takeBackAll();
        entries_ = std::move(other.entries_);
        failures_ = std::move(other.failures_);
        other.entries_.clear();
    }
    return *this;
}

FileGroupWrite::~FileGroupWrite() { takeBackAll(); }

bool FileGroupWrite::attributeRefused() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.attributeRefused; });
}

std::vector<std::size_t> FileGroupWrite::takeBack(const std::vector<std::size_t>& entries) {
    std::vector<std::size_t> notPutBack;
    std::map<std::filesystem::path, std::vector<std::size_t>> folders;
    for (std::size_t i : entries) {
        Entry& entry = entries_[i];
        if (!entry.placed) continue;
        // Cleared before the rename is tried, so a failed put-back is reported once and not tried
        // again later.
        entry.placed = false;
        // Renaming over the new file frees its name in one step; it needs no room on the disk.
        const int result = entry.previous.empty() ? ::unlink(entry.target.c_str())
                                                  : ::rename(entry.previous.c_str(), entry.target.c_str());
        if (result != 0) {
            notPutBack.push_back(i);
        } else {
            folders[entry.target.parent_path()].push_back(i);
        }
    }
    // Each folder is flushed once, however many of its entries were put back. If that fails, all
    // of them are reported, although their renames went through.
    for (const auto& [folder, members] : folders) {
        try {
            AtomicFile::syncFolder(folder);
        } catch (const std::exception&) {
            notPutBack.insert(notPutBack.end(), members.begin(), members.end());
        }
    }
    // Rename failures come before flush failures here, so the indexes are put in order: 2 then 0
    // becomes 0, 2.
    std::sort(notPutBack.begin(), notPutBack.end());
    return notPutBack;
}

bool FileGroupWrite::takeBackAll() {
    std::vector<std::size_t> all(entries_.size());
    std::iota(all.begin(), all.end(), 0);
    return takeBack(all).empty();
}

void FileGroupWrite::fail(const std::vector<std::size_t>& entries, std::exception_ptr error) {
    takeBack(entries);
    for (std::size_t i : entries) failures_[i] = error;
}

void FileGroupWrite::keep() {
    for (Entry& entry : entries_) {
        if (!entry.placed) continue;
        entry.placed = false;
        // No flush: a kept file left by a crash is only an extra name an opening removes.
        if (!entry.previous.empty()) ::unlink(entry.previous.c_str());
    }
}

}  // namespace folivar
