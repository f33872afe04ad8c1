#include "core/storage/DataFolderLock.h"

#include "core/storage/DataDirectoryError.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace folivar {

DataFolderLock::DataFolderLock(const std::filesystem::path& root) {
    const auto file = root / ".lock";
    // Made by the first holder and then only opened: a refused process writes nothing.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::filesystem::filesystem_error("cannot open the lock file", file, std::error_code(errno, std::generic_category()));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK) throw DataDirectoryError::inUse(root.string());
        throw std::filesystem::filesystem_error("cannot lock the data folder", root, std::error_code(error, std::generic_category()));
    }
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

}  // namespace folivar
