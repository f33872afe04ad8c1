/*
 * Rounds the block inward to whole pages and cuts it into 2 MiB chunks. One to three threads claim
 * chunks through a shared atomic counter until none is left. The destructor pushes that counter to
 * the end, then joins, so the block must stay mapped until then.
 */
#include "crdt/Prefault.h"

#include <sys/mman.h>

#include <algorithm>
#include <system_error>

namespace crdt {

namespace {

constexpr std::size_t kChunk = std::size_t{2} << 20;  // one huge page
constexpr std::size_t kMinimumBytes = std::size_t{4} << 20;
constexpr std::uintptr_t kPage = 4096;
constexpr unsigned kThreads = 3;

}  // namespace

Prefault::Prefault(void* start, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (bytes < kMinimumBytes) return;
    auto begin = reinterpret_cast<std::uintptr_t>(start);
    first_ = (begin + kPage - 1) & ~(kPage - 1);
    length_ = ((begin + bytes) & ~(kPage - 1)) - first_;
    chunks_ = (length_ + kChunk - 1) / kChunk;
    // hardware_concurrency() may return 0; the floor of 2 still leaves one worker, and 8 cores
    // give min(3, 7) = 3.
    unsigned threads = std::min(kThreads, std::max(2u, std::thread::hardware_concurrency()) - 1);
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { faultChunks(); });
    } catch (const std::system_error&) {
        // no thread to be had: the pages fault as they are written
    }
#else
    (void)start;
    (void)bytes;
#endif
}

Prefault::~Prefault() {
    // A chunk already claimed is still finished; later claims get at least chunks_ and stop.
    nextChunk_.store(chunks_, std::memory_order_relaxed);  // the caller is done with the block
    for (auto& thread : threads_) thread.join();
}

void Prefault::faultChunks() {
#ifdef MADV_POPULATE_WRITE
    for (std::size_t chunk; (chunk = nextChunk_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
        std::size_t offset = chunk * kChunk;
        if (madvise(reinterpret_cast<void*>(first_ + offset), std::min(kChunk, length_ - offset), MADV_POPULATE_WRITE) != 0) {
            return;
        }
    }
#endif
}

}  // namespace crdt
