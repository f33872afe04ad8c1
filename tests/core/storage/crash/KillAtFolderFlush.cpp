// A fail-point for the crash tests, loaded into a writer with LD_PRELOAD: once the environment
// holds FOLIVAR_KILL_AT_FOLDER_FLUSH, the first fsync() of a folder named "objects" (a store's
// document folder) kills the process with SIGKILL before the flush, as a power cut or a kill
// would land after a group's renames and before its index transaction.

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool isObjectsFolder(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).ends_with("/objects");
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    if (std::getenv("FOLIVAR_KILL_AT_FOLDER_FLUSH") && isObjectsFolder(fd)) ::kill(::getpid(), SIGKILL);
    return next(fd);
}
