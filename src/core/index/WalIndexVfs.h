#pragma once

#include <string>

namespace folivar {

// SQLite's file layer for our databases: SQLite's own "unix" layer, except that each region of
// a database's wal-index (the "-shm" file beside it, which every connection maps into memory)
// gets its file system blocks before SQLite is given the mapping.
//
// SQLite extends that file by writing one byte at the end of each 4 KiB memory page. On a file
// system with smaller blocks (ext4 made with 1 KiB blocks) the rest of each page stays a hole,
// and the first store into a hole needs a block: on a full disk the kernel has none to give and
// raises SIGBUS, which ends the process. Here the pages are faulted in writable ahead of SQLite
// (madvise MADV_POPULATE_WRITE), which takes the blocks or reports that it cannot; the map then
// fails with SQLITE_FULL ("database or disk is full") and the next use tries again. A kernel
// older than 5.14 cannot do this, and keeps SQLite's behaviour.
//
// Safe from any thread; registered with SQLite once, at the first call, not as its default.
class WalIndexVfs {
public:
    // The name to open a database with (SQLite's default, "", where registering failed).
    static const std::string& name();
};

}  // namespace folivar
