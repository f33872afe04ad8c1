#include "platform/AtomicFile.h"

#include "platform/FileGroupWrite.h"
#include "platform/Uuid.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

namespace folivar {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(std::string("Atomic write: ") + what, path,
                                            std::error_code(error, std::generic_category()));
}

// A random name for a temporary file in the folder. It is short and does not repeat the
// target's, so every target name the file system accepts can be written (a longer temporary
// name would be refused first).
std::filesystem::path temporaryName(const std::filesystem::path& folder, const std::string& prefix = ".tmp-") {
    return folder / (prefix + Uuid::random().lowercaseString());
}

// The beginning of the names of writeOwned()'s temporary files for the target.
std::string ownedTemporaryPrefix(const std::filesystem::path& target) {
    return ".tmp-" + target.filename().string() + "-";
}

constexpr int kNameAttempts = 8;

// The temporary file: removed again unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target, const std::string& prefix = ".tmp-") {
        // O_EXCL with a random name: we never write through a file someone else put there.
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            path_ = temporaryName(target.parent_path(), prefix);
            // Owner only: these files hold the user's data and settings.
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) fail("cannot create temporary file", path_, errno);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void writeAll(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            ssize_t count = ::write(fd_, data, size);
            if (count < 0) {
                if (errno == EINTR) continue;
                fail("cannot write temporary file", path_, errno);
            }
            data += count;
            size -= static_cast<std::size_t>(count);
        }
    }
    // False when the file system refused it.
    bool setAttribute(const ExtendedAttribute& attribute) { return attribute.name.empty() || attribute.setOn(fd_); }
    void copyAttributesFrom(int fd) { ExtendedAttribute::copyAll(fd, fd_); }
    void syncAndClose() {
        if (::fsync(fd_) != 0) fail("cannot flush temporary file", path_, errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot close temporary file", path_, errno);
    }
    // Keeps the file under its temporary name; returns that name.
    std::filesystem::path keep() {
        committed_ = true;
        return path_;
    }
    void renameOver(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
        committed_ = true;
    }
    // Places the file where no file is; false when one is there, or when the file system
    // cannot tell (then renameOver() after keeping the one there).
    bool renameIfAbsent(const std::filesystem::path& target) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            committed_ = true;
            return true;
        }
        if (errno == EEXIST || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
        fail("cannot place file", target, errno);
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Runs step(i) for every i below `count` on up to `threads` threads, the caller's among them;
// with `alongside`, the caller runs that first, while the others begin the steps.
// Each flush waits on the disk, so several in flight let it serve them together.
template <class Step>
void runSideBySide(std::size_t count, std::size_t threads, Step step, const std::function<void()>& alongside = {}) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) step(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t firstHelper = alongside ? 0 : 1;
    for (std::size_t t = firstHelper; t < std::min(threads, count); ++t) helpers.emplace_back(work);
    // Its failure waits for the helpers, which use this frame.
    std::exception_ptr failure;
    try {
        if (alongside) alongside();
    } catch (...) {
        failure = std::current_exception();
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

constexpr std::size_t kFlushesInFlight = 16;

// A descriptor, closed at the end of its scope.
struct OpenedFile {
    int fd;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

// How a file system that has no hard links, or none for this file, refuses one.
bool linksRefused(int error) { return error == EPERM || error == ENOTSUP || error == EXDEV || error == EMLINK; }

// A flushed copy of the target's current file under a temporary name; empty when there is no
// such file.
std::filesystem::path copyPrevious(const std::filesystem::path& target) {
    const OpenedFile source{::open(target.c_str(), O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) {
        if (errno == ENOENT) return {};
        fail("cannot keep the previous file", target, errno);
    }
    TemporaryFile copy(target);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t count = ::read(source.fd, buffer.data(), buffer.size());
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("cannot keep the previous file", target, errno);
        }
        copy.writeAll(buffer.data(), static_cast<std::size_t>(count));
    }
    // What the file carries beside its bytes (a store's key record) goes back with it too.
    copy.copyAttributesFrom(source.fd);
    copy.syncAndClose();
    return copy.keep();
}

// A second name for the target's current file, so that it can be put back after the target
// was replaced; empty when there is no such file. Where links are refused, a copy flushed
// before the target is replaced does the same.
std::filesystem::path keepPrevious(const std::filesystem::path& target) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::filesystem::path previous = temporaryName(target.parent_path());
        if (::link(target.c_str(), previous.c_str()) == 0) return previous;
        if (errno == ENOENT) return {};
        if (linksRefused(errno)) return copyPrevious(target);
        if (errno != EEXIST) fail("cannot keep the previous file", target, errno);
    }
    fail("cannot keep the previous file", target, EEXIST);
}

}  // namespace

void AtomicFile::syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, errno);
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (result != 0) fail("cannot flush folder", folder, error);
}

void AtomicFile::write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                       const ExtendedAttribute& attribute) {
    std::filesystem::path absolute = std::filesystem::absolute(target);
    TemporaryFile temporary(absolute);
    temporary.writeAll(bytes.data(), bytes.size());
    temporary.setAttribute(attribute);
    temporary.syncAndClose();
    temporary.renameOver(absolute);
    syncFolder(absolute.parent_path());
}

void AtomicFile::writeOwned(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path absolute = std::filesystem::absolute(target);
    TemporaryFile temporary(absolute, ownedTemporaryPrefix(absolute));
    temporary.writeAll(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    temporary.syncAndClose();
    temporary.renameOver(absolute);
    syncFolder(absolute.parent_path());
}

std::size_t AtomicFile::removeLeftTemporaries(const std::filesystem::path& target) {
    const std::filesystem::path absolute = std::filesystem::absolute(target);
    const std::string prefix = ownedTemporaryPrefix(absolute);
    // The random part of the name is a UUID: a longer or shorter name is another file's.
    constexpr std::size_t uuidLength = 36;
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(absolute.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + uuidLength || !name.starts_with(prefix)) continue;
        removed += ::unlink(it->path().c_str()) == 0;
    }
    return removed;
}

FileGroupWrite AtomicFile::writeGroup(const std::vector<GroupEntry>& entries,
                                      const std::function<void()>& alongsideFlushes) {
    std::vector<std::exception_ptr> failures(entries.size());
    std::vector<FileGroupWrite::Entry> placed(entries.size());
    std::vector<std::unique_ptr<TemporaryFile>> temporaries(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        try {
            placed[i].target = std::filesystem::absolute(entries[i].target);
            temporaries[i] = std::make_unique<TemporaryFile>(placed[i].target);
            temporaries[i]->writeAll(entries[i].bytes.data(), entries[i].bytes.size());
            placed[i].attributeRefused = !temporaries[i]->setAttribute(entries[i].attribute);
        } catch (...) {
            failures[i] = std::current_exception();
            temporaries[i].reset();
        }
    }
    runSideBySide(
        entries.size(), kFlushesInFlight,
        [&](std::size_t i) {
            if (!temporaries[i]) return;
            try {
                temporaries[i]->syncAndClose();
            } catch (...) {
                failures[i] = std::current_exception();
                temporaries[i].reset();
            }
        },
        alongsideFlushes);
    // Folder -> the entries renamed into it, whose flush it completes.
    std::map<std::filesystem::path, std::vector<std::size_t>> renamed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!temporaries[i]) continue;
        try {
            if (!temporaries[i]->renameIfAbsent(placed[i].target)) {
                // Made before anything is replaced: what could need room on the disk comes first.
                placed[i].previous = keepPrevious(placed[i].target);
                try {
                    temporaries[i]->renameOver(placed[i].target);
                } catch (...) {
                    if (!placed[i].previous.empty()) ::unlink(placed[i].previous.c_str());
                    throw;
                }
            }
            placed[i].placed = true;
            renamed[placed[i].target.parent_path()].push_back(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
        temporaries[i].reset();
    }
    FileGroupWrite group(std::move(placed), std::move(failures));
    for (const auto& [folder, members] : renamed) {
        try {
            syncFolder(folder);
        } catch (...) {
            group.fail(members, std::current_exception());
        }
    }
    return group;
}

void AtomicFile::write(const std::filesystem::path& target, std::string_view bytes) {
    write(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace folivar
