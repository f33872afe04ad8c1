#include "platform/Zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

namespace folivar {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

[[noreturn]] void fail(archive* handle, const std::string& context) {
    const char* detail = archive_error_string(handle);
    throw ZipError(context + (detail ? std::string(": ") + detail : std::string()));
}

// True when `relative` (an entry name, or a path built from one) stays inside the folder it
// is taken from: not absolute, and no ".." that climbs above the start.
bool staysInside(const fs::path& relative) {
    if (relative.empty() || relative.has_root_path()) return false;
    int depth = 0;
    for (const auto& part : relative) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

bool hasDotDot(const fs::path& relative) {
    for (const auto& part : relative) {
        if (part == "..") return true;
    }
    return false;
}

// Checks one entry before anything is written for it; throws ZipError to refuse it.
void checkEntry(archive_entry* entry, const fs::path& name) {
    if (name.empty() || name.has_root_path() || hasDotDot(name)) {
        throw ZipError("Refused archive entry outside the destination: " + name.string());
    }
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        throw ZipError("Refused archive entry that is not a file, folder or link: " + name.string());
    }
    if (const char* target = archive_entry_hardlink(entry)) {
        fs::path linkTarget(target);
        if (linkTarget.has_root_path() || hasDotDot(linkTarget)) {
            throw ZipError("Refused hard link outside the destination: " + name.string());
        }
    }
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !staysInside(name.parent_path() / target)) {
            throw ZipError("Refused symbolic link outside the destination: " + name.string());
        }
    }
}

// What an extraction has written so far, against the caps of Zip::Limits.
class ExtractionBudget {
public:
    explicit ExtractionBudget(const Zip::Limits& limits) : limits_(limits) {}

    void countEntry() {
        if (++entries_ > limits_.maxEntries) {
            throw ZipError("Refused archive with more than " + std::to_string(limits_.maxEntries) + " entries");
        }
    }
    // A size the header declares, refused before anything of it is written. Only a hint: the
    // bytes actually written are what spend() counts.
    void checkDeclared(std::int64_t size) const {
        if (size > 0 && static_cast<std::uint64_t>(size) > room()) refuseSize();
    }
    // Called before `size` more bytes are written, so nothing beyond the cap reaches the disk.
    void spend(std::uint64_t size) {
        if (size > room()) refuseSize();
        bytes_ += size;
    }

private:
    std::uint64_t room() const { return limits_.maxTotalBytes - bytes_; }
    [[noreturn]] void refuseSize() const {
        throw ZipError("Refused archive whose files add up to more than " + std::to_string(limits_.maxTotalBytes) +
                       " bytes");
    }

    Zip::Limits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
};

void copyData(archive* reader, archive* writer, const fs::path& name, ExtractionBudget& budget) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        // A CRC mismatch comes back as a warning; any complaint fails the entry.
        if (status != ARCHIVE_OK) fail(reader, "Cannot read " + name.string());
        budget.spend(size);
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            fail(writer, "Cannot write " + name.string());
        }
    }
}

bool isInside(const fs::path& path, const fs::path& root) {
    auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

// Links are checked one by one as they arrive, but a chain of links that each look fine
// can still end up outside ("a" -> ".", "b/c" -> "../a/.."); resolving every link once
// the archive is out catches those.
void checkLinksResolveInside(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        std::error_code error;
        fs::path resolved = fs::weakly_canonical(it->path(), error);
        if (error || !isInside(resolved, root)) {
            throw ZipError("Refused symbolic link outside the destination: " +
                           it->path().lexically_relative(root).string());
        }
    }
}

}  // namespace

void Zip::extractAll(const fs::path& archivePath, const fs::path& destination) {
    extractAll(archivePath, destination, Limits{});
}

void Zip::extractAll(const fs::path& archivePath, const fs::path& destination, const Limits& limits) {
    fs::create_directories(destination);
    // Resolved once so the prefix given to libarchive holds no symbolic link of its own.
    const fs::path root = fs::canonical(destination);

    ReadArchive reader(archive_read_new(), archive_read_free);
    WriteArchive writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) throw ZipError("Cannot start ZIP extraction");
    archive_read_support_format_zip(reader.get());
    // Entry names are checked above for absolute paths and "..", so the absolute names
    // handed to the writer (destination prefix plus entry name) are ours; libarchive
    // still refuses ".." and any path that would pass through a symbolic link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        fail(reader.get(), "Cannot open " + archivePath.string());
    }
    ExtractionBudget budget(limits);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) fail(reader.get(), "Cannot read archive");

        budget.countEntry();
        fs::path name(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
        checkEntry(entry, name);
        if (archive_entry_size_is_set(entry)) budget.checkDeclared(archive_entry_size(entry));
        const std::string target = (root / name).string();
        archive_entry_set_pathname(entry, target.c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            archive_entry_set_hardlink(entry, (root / link).c_str());
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) fail(writer.get(), "Cannot write " + name.string());
        if (archive_entry_filetype(entry) == AE_IFREG) copyData(reader.get(), writer.get(), name, budget);
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) fail(writer.get(), "Cannot write " + name.string());
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) fail(writer.get(), "Cannot finish extraction");
    checkLinksResolveInside(root);
}

}  // namespace folivar
