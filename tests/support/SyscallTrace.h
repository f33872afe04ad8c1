#pragma once

#include "support/TempDir.h"

#include <filesystem>
#include <vector>

#include <sys/types.h>

namespace folivar::test {

// Watches this process (every thread) with strace for the calls that flush files and folders
// to disk (fsync, fdatasync), so a test can check what a step makes durable. strace must be
// installed and allowed to attach: when it is not, construction throws, so the test fails
// instead of passing unchecked.
class SyscallTrace {
public:
    // Returns once strace is attached to the calling thread.
    SyscallTrace();
    ~SyscallTrace();
    SyscallTrace(const SyscallTrace&) = delete;
    SyscallTrace& operator=(const SyscallTrace&) = delete;

    // Stops watching; the paths flushed meanwhile, in call order, as the kernel names them
    // (links resolved).
    std::vector<std::filesystem::path> stopAndListFlushed();

private:
    void stop();

    TempDir folder_;
    pid_t strace_ = -1;
};

}  // namespace folivar::test
