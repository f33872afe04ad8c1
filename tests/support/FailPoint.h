#pragma once

#include <cerrno>
#include <string>

namespace folivar::test {

// A call made to fail by the suite's fail-point library (support/preload/FailPoints.cpp), which
// the program must have been started with in LD_PRELOAD (the fault tests' CTest entry does so);
// without it construction throws, so a test fails instead of passing untried.
//
// The `nth` call of its kind on a path ending in `pathSuffix`, and the `times` - 1 calls of that
// kind and path after it, fail with `error` without doing anything. Calls on a descriptor (read,
// write, flush) match by the path the descriptor names, calls on memory by the path of the file
// mapped there. Disarmed when it goes.
class FailPoint {
public:
    enum class Call {
        read,    // read, pread, pread64
        write,   // write, pwrite, pwrite64
        flush,   // fsync, fdatasync
        unlink,  // unlink, unlinkat
        rename,  // rename, renameat, renameat2: either path matches
        link,    // link, linkat: either path matches
        attribute,  // setxattr, lsetxattr, fsetxattr (setting an extended attribute)
        populate,   // madvise(MADV_POPULATE_WRITE): matches by the path of the file mapped there
    };

    FailPoint(Call call, std::string pathSuffix, int nth = 1, int error = EIO, int times = 1);
    ~FailPoint();
    FailPoint(const FailPoint&) = delete;
    FailPoint& operator=(const FailPoint&) = delete;

    // How many calls the armed fail points have failed so far (this one and any armed beside it).
    static int failedCalls();

private:
    int slot_ = -1;
};

}  // namespace folivar::test
