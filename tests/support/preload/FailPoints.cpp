// The suite's fail points, loaded into a test program or a writer with LD_PRELOAD. Two kinds:
// - Once the environment holds FOLIVAR_KILL_AT_FOLDER_FLUSH, the first fsync() of a folder
//   named "objects" (a store's document folder) kills the process with SIGKILL before the
//   flush, as a power cut or a kill would land after a group's renames and before its index
//   transaction.
// - Armed through folivar_fail_point_arm() (support/FailPoint.h finds it), the nth call of a
//   kind on a path ending in a given text, and the `times` - 1 after it, fail with a chosen
//   errno and do nothing, as a disk that returns an I/O error would (or, for memory faulted in
//   ahead over a mapped file, as a disk without room for the file's blocks).
// Every other call goes to the C library unchanged.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The kinds of call a fail point can fail; the numbers are those of support/FailPoint.h.
enum Call { kRead = 0, kWrite, kFlush, kUnlink, kRename, kLink, kAttribute, kPopulate, kCallKinds };

struct Point {
    std::atomic<bool> armed{false};
    int call = 0;
    char suffix[256] = {};
    int first = 1;  // the first matching call that fails, counting from 1
    int times = 1;
    int error = EIO;
    std::atomic<int> seen{0};
    std::atomic<int> fired{0};
};

constexpr int kPoints = 4;
Point points[kPoints];
std::atomic<int> armedCount{0};

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool endsWith(const char* path, const char* suffix) {
    return path && std::string_view(path).ends_with(std::string_view(suffix));
}

// Whether the call on `path` (or on `other`, the second path of a rename or link) fails; sets
// errno when it does.
bool failsOn(int call, const char* path, const char* other = nullptr) {
    if (armedCount.load() == 0) return false;
    for (auto& point : points) {
        if (!point.armed.load() || point.call != call) continue;
        if (!endsWith(path, point.suffix) && !endsWith(other, point.suffix)) continue;
        const int number = ++point.seen;
        if (number < point.first || number >= point.first + point.times) continue;
        ++point.fired;
        errno = point.error;
        return true;
    }
    return false;
}

// The path an open descriptor names, or an empty text.
const char* pathOf(int fd, char (&buffer)[PATH_MAX]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, buffer, sizeof buffer - 1);
    buffer[length > 0 ? length : 0] = '\0';
    return buffer;
}

bool failsOnDescriptor(int call, int fd) {
    if (armedCount.load() == 0) return false;
    char path[PATH_MAX];
    return failsOn(call, pathOf(fd, path));
}

// The path of the file mapped at `address`, or an empty text.
const char* mappedPathOf(const void* address, char (&buffer)[PATH_MAX]) {
    buffer[0] = '\0';
    // stdio reads through the C library's own calls, not through the ones above.
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return buffer;
    const auto at = reinterpret_cast<unsigned long>(address);
    char line[PATH_MAX + 128];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 || at < start || at >= end) continue;
        std::snprintf(buffer, sizeof buffer, "%s", line + pathAt);
        buffer[std::strcspn(buffer, "\n")] = '\0';
        break;
    }
    std::fclose(maps);
    return buffer;
}

bool isObjectsFolder(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    char path[PATH_MAX];
    return std::string_view(pathOf(fd, path)).ends_with("/objects");
}

}  // namespace

extern "C" {

// Arms a free fail point and returns its number; -1 when all are armed. `call` is one of the
// kinds above.
int folivar_fail_point_arm(int call, const char* suffix, int first, int times, int error) {
    if (call < 0 || call >= kCallKinds || std::strlen(suffix) >= sizeof points[0].suffix) return -1;
    for (int slot = 0; slot < kPoints; ++slot) {
        Point& point = points[slot];
        if (point.armed.load()) continue;
        point.call = call;
        std::strcpy(point.suffix, suffix);
        point.first = first;
        point.times = times;
        point.error = error;
        point.seen = 0;
        point.fired = 0;
        point.armed = true;
        ++armedCount;
        return slot;
    }
    return -1;
}

void folivar_fail_point_disarm(int slot) {
    if (slot < 0 || slot >= kPoints || !points[slot].armed.exchange(false)) return;
    --armedCount;
}

// How many calls the armed fail points have failed so far.
int folivar_fail_point_fired() {
    int fired = 0;
    for (auto& point : points) {
        if (point.armed.load()) fired += point.fired.load();
    }
    return fired;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return failsOnDescriptor(kRead, fd) ? -1 : real(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return failsOnDescriptor(kRead, fd) ? -1 : real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return failsOnDescriptor(kRead, fd) ? -1 : real(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return failsOnDescriptor(kWrite, fd) ? -1 : real(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return failsOnDescriptor(kWrite, fd) ? -1 : real(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return failsOnDescriptor(kWrite, fd) ? -1 : real(fd, buffer, size, offset);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    if (std::getenv("FOLIVAR_KILL_AT_FOLDER_FLUSH") && isObjectsFolder(fd)) ::kill(::getpid(), SIGKILL);
    return failsOnDescriptor(kFlush, fd) ? -1 : real(fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return failsOnDescriptor(kFlush, fd) ? -1 : real(fd);
}

int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    return failsOn(kUnlink, path) ? -1 : real(path);
}

int unlinkat(int folder, const char* path, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return failsOn(kUnlink, path) ? -1 : real(folder, path, flags);
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return failsOn(kRename, from, to) ? -1 : real(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return failsOn(kRename, from, to) ? -1 : real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return failsOn(kRename, from, to) ? -1 : real(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return failsOn(kLink, from, to) ? -1 : real(from, to);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return failsOn(kLink, from, to) ? -1 : real(fromFolder, from, toFolder, to, flags);
}

int madvise(void* address, size_t size, int advice) {
    static const auto real = next<int (*)(void*, size_t, int)>("madvise");
    if (advice == MADV_POPULATE_WRITE && armedCount.load() > 0) {
        char path[PATH_MAX];
        if (failsOn(kPopulate, mappedPathOf(address, path))) return -1;
    }
    return real(address, size, advice);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    static const auto real = next<int (*)(const char*, const char*, const void*, size_t, int)>("setxattr");
    return failsOn(kAttribute, path) ? -1 : real(path, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    static const auto real = next<int (*)(const char*, const char*, const void*, size_t, int)>("lsetxattr");
    return failsOn(kAttribute, path) ? -1 : real(path, name, value, size, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static const auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    return failsOnDescriptor(kAttribute, fd) ? -1 : real(fd, name, value, size, flags);
}

}  // extern "C"
