#include "core/index/WalIndexVfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace folivar {
namespace {

// The methods of a file the unix layer opened, with xShmMap ours; `original` has the rest.
// `methods` comes first, so a file's pMethods leads back to the whole record.
struct WalIndexFileMethods {
    sqlite3_io_methods methods;
    const sqlite3_io_methods* original;
};

sqlite3_vfs* unixLayer = nullptr;
sqlite3_vfs walIndexLayer{};
std::mutex walIndexMethodsMutex;
// One record per table of methods the unix layer hands out; they live as long as the process.
std::map<const sqlite3_io_methods*, std::unique_ptr<WalIndexFileMethods>> walIndexMethods;

// Faults each memory page of the region in writable, which gives its file pages their blocks
// without touching their bytes. False when the file system has no room for them: a store into
// the region would have raised SIGBUS.
bool takeBlocksOf(void volatile* region, int size) {
    const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(region);
    // Where memory pages are larger than a region, the region shares its page with the next.
    const auto start = at & ~(pageSize - 1);
    const auto end = (at + static_cast<std::uintptr_t>(size) + pageSize - 1) & ~(pageSize - 1);
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0) return true;
    // EINVAL: a kernel before 5.14, which cannot fault pages in ahead; SQLite goes on as it would.
    return errno != EFAULT;
}

int mapWalIndexRegion(sqlite3_file* file, int region, int regionSize, int extend, void volatile** memory) {
    const auto* methods = reinterpret_cast<const WalIndexFileMethods*>(file->pMethods);
    const int result = methods->original->xShmMap(file, region, regionSize, extend, memory);
    // The unix layer answers an extension that found no room with an I/O error; errno still
    // tells why, as SQLite itself relies on (its xGetLastError reads it).
    if ((result & 0xff) == SQLITE_IOERR && (errno == ENOSPC || errno == EDQUOT)) return SQLITE_FULL;
    if (result != SQLITE_OK || !*memory) return result;
    if (!takeBlocksOf(*memory, regionSize)) {
        // Not kept by the caller: its next use maps the region again, and tries once more.
        *memory = nullptr;
        return SQLITE_FULL;
    }
    return SQLITE_OK;
}

const sqlite3_io_methods* withWalIndexBlocks(const sqlite3_io_methods* original) {
    if (original->iVersion < 2 || !original->xShmMap) return original;
    const std::lock_guard lock(walIndexMethodsMutex);
    auto& record = walIndexMethods[original];
    if (!record) {
        record = std::make_unique<WalIndexFileMethods>();
        record->methods = *original;
        record->methods.xShmMap = mapWalIndexRegion;
        record->original = original;
    }
    return &record->methods;
}

int openWithWalIndexBlocks(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    const int result = unixLayer->xOpen(unixLayer, name, file, flags, outFlags);
    // Only a main database file maps a wal-index. Its other methods stay the unix layer's,
    // which work on the same file structure.
    if (result == SQLITE_OK && file->pMethods && (flags & SQLITE_OPEN_MAIN_DB)) {
        file->pMethods = withWalIndexBlocks(file->pMethods);
    }
    return result;
}

}  // namespace

const std::string& WalIndexVfs::name() {
    static const std::string registered = [] {
        unixLayer = sqlite3_vfs_find("unix");
        if (!unixLayer) return std::string();
        // The unix layer's other entries use nothing of the layer they are called through.
        walIndexLayer = *unixLayer;
        walIndexLayer.pNext = nullptr;
        walIndexLayer.zName = "folivar-unix";
        walIndexLayer.xOpen = openWithWalIndexBlocks;
        if (sqlite3_vfs_register(&walIndexLayer, 0) != SQLITE_OK) return std::string();
        return std::string(walIndexLayer.zName);
    }();
    return registered;
}

}  // namespace folivar
