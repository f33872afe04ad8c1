#include "support/SmallBlockFileSystem.h"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace folivar::test {
namespace {

const char* kBlockFiller = ".filler";

bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

SmallBlockFileSystem::SmallBlockFileSystem(std::uint64_t bytes) {
    if (::geteuid() != 0) {
        why_ = "mounting a file system needs root";
        return;
    }
    const auto image = folder_ / "image";
    std::filesystem::create_directory(path());
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0) ::close(fd);
    if (!made) {
        why_ = "cannot make the image file";
        return;
    }
    // No blocks reserved for root, so that the test, run as root, sees the disk full too.
    if (!runQuietly("mkfs.ext4 -q -F -b 1024 -m 0 " + image.string())) {
        why_ = "mkfs.ext4 is missing or failed";
        return;
    }
    if (!runQuietly("mount -o loop " + image.string() + " " + path().string())) {
        why_ = "no loop device can be mounted here";
        return;
    }
    mounted_ = true;
}

SmallBlockFileSystem::~SmallBlockFileSystem() {
    // Detached, so that files still open do not keep it busy; the loop device goes with it.
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void SmallBlockFileSystem::fill(std::uint64_t leaving) {
    const std::string filler = (path() / kBlockFiller).string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the filler file");
    static const char block[1 << 16] = {};
    for (std::size_t size = sizeof block; size >= 1024; size /= 2) {
        while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
        }
    }
    ::fsync(fd);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const bool cut = leaving == 0 || ::ftruncate(fd, size - static_cast<off_t>(leaving)) == 0;
    // Blocks freed by the cut count as free only once the file system has written them out.
    ::syncfs(fd);
    ::close(fd);
    if (!cut) throw std::runtime_error("cannot free the room asked for");
}

void SmallBlockFileSystem::release() {
    ::unlink((path() / kBlockFiller).c_str());
    const int fd = ::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

std::uint64_t SmallBlockFileSystem::freeBytes() const {
    struct statvfs state {};
    ::statvfs(path().c_str(), &state);
    return state.f_bavail * state.f_frsize;
}

}  // namespace folivar::test
