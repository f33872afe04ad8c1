#include "support/SmallFileSystem.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace folivar::test {
namespace {

const char* kFiller = ".filler";

}  // namespace

SmallFileSystem::SmallFileSystem(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    // Past the limit a write fails with EFBIG; without this the signal would end the test.
    if (!mounted_) std::signal(SIGXFSZ, SIG_IGN);
}

SmallFileSystem::~SmallFileSystem() {
    release();
    // Detached, so that files still open (a database) do not keep the mount busy.
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void SmallFileSystem::fill(std::uint64_t leaving) {
    if (!mounted_) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        if (!limited_) previousLimit_ = limit.rlim_cur;
        limit.rlim_cur = leaving;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot lower the file size limit");
        limited_ = true;
        return;
    }
    const std::string filler = (path() / kFiller).string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the filler file");
    // Big blocks first, then ever smaller ones, until not one more byte fits.
    static const char block[1 << 16] = {};
    for (std::size_t size = sizeof block; size > 0; size /= 2) {
        while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
        }
    }
    // The filler ends on a page boundary (the free room was whole pages), so cutting it frees
    // exactly the pages asked for.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const bool cut = leaving == 0 || ::ftruncate(fd, size - static_cast<off_t>(leaving)) == 0;
    ::close(fd);
    struct statvfs state {};
    ::statvfs(path().c_str(), &state);
    if (!cut || state.f_bavail * state.f_frsize != leaving) {
        throw std::runtime_error("the small file system does not have the room asked for");
    }
}

void SmallFileSystem::release() {
    if (limited_) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = previousLimit_;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        limited_ = false;
    }
    if (mounted_) ::unlink((path() / kFiller).c_str());
}

}  // namespace folivar::test
