#include "platform/AtomicFile.h"

#include "platform/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace folivar {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(std::string("Atomic write: ") + what, path,
                                            std::error_code(error, std::generic_category()));
}

// The temporary file: removed again unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::filesystem::path folder = target.parent_path();
        // O_EXCL with a random name: we never write through a file someone else put there.
        // The name is short and does not repeat the target's, so every target name the file
        // system accepts can be written (a longer temporary name would be refused first).
        for (int attempt = 0; attempt < 8; ++attempt) {
            path_ = folder / (".tmp-" + Uuid::random().lowercaseString());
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
    void syncAndClose() {
        if (::fsync(fd_) != 0) fail("cannot flush temporary file", path_, errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("cannot close temporary file", path_, errno);
    }
    void renameOver(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
        committed_ = true;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

void AtomicFile::syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, errno);
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (result != 0) fail("cannot flush folder", folder, error);
}

void AtomicFile::write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    std::filesystem::path absolute = std::filesystem::absolute(target);
    TemporaryFile temporary(absolute);
    temporary.writeAll(bytes.data(), bytes.size());
    temporary.syncAndClose();
    temporary.renameOver(absolute);
    syncFolder(absolute.parent_path());
}

void AtomicFile::write(const std::filesystem::path& target, std::string_view bytes) {
    write(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace folivar
