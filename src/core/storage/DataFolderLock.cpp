/*
 * Ties an exclusive flock to an open descriptor: the constructor opens and locks, the destructor
 * closes and so releases.
 */
#include "core/storage/DataFolderLock.h"

#include "core/storage/DataDirectoryError.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace folivar {
namespace {

std::string describe(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

DataFolderLock::DataFolderLock(const std::filesystem::path& root) {
    // Made by the first holder and then only opened: a refused process writes nothing.
    fd_ = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw DataDirectoryError::cannotLock(root.string(), ".lock cannot be opened (" + describe(errno) + ")");
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the holder.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may overwrite it. The close is needed here, as a
        // constructor that throws never runs its destructor.
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK) throw DataDirectoryError::inUse(root.string());
        throw DataDirectoryError::cannotLock(root.string(), ".lock cannot be locked (" + describe(error) + ")");
    }
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

}  // namespace folivar
