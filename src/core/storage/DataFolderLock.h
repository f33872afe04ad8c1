#pragma once

#include <filesystem>

namespace folivar {

// Holds a root data folder for this process: an exclusive lock (flock) on <root>/.lock, taken
// by the constructor and held for the object's life; the system lets go of it when the process
// ends, however it ends. Two processes on one folder would replace each other's document files
// and index rows, so a second holder, in another process or this one, is refused with
// DataDirectoryError::inUse before anything in the folder changes. A lock that cannot be taken
// at all (a missing folder, a .lock that cannot be opened or locked) is refused with
// DataDirectoryError::cannotLock, naming the folder and the reason: the folder is never used
// unlocked.
class DataFolderLock {
public:
    explicit DataFolderLock(const std::filesystem::path& root);
    ~DataFolderLock();

    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace folivar
