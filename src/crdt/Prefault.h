#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace crdt {

// Faults in the pages of a large block on a few threads while the caller fills the block from
// its start, and waits for them when it goes. On the virtual machines people run this on, the
// first write to fresh memory costs more than what a load writes there (up to ~1.6 ms a MiB),
// and the kernel clears pages for several threads at once. Faulting a page in does not change
// what it holds, so the caller's writes need no coordination with the threads. Small blocks,
// or a kernel without the request, are left to fault as they are written.
class Prefault {
public:
    Prefault(void* start, std::size_t bytes);
    ~Prefault();
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;

private:
    void faultChunks();

    std::uintptr_t first_ = 0;  // whole pages only: the partial ones at either end may be shared
    std::size_t length_ = 0;
    std::size_t chunks_ = 0;
    std::atomic<std::size_t> nextChunk_{0};
    std::vector<std::thread> threads_;
};

}  // namespace crdt
