#include "platform/WorkerPool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace folivar {

namespace {

struct PendingCount {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    // Read without the lock by transfers polling whether to give up.
    std::atomic<bool> closed = false;
};

PendingCount& pendingCount() {
    static PendingCount pending;
    return pending;
}

}  // namespace

asio::thread_pool& WorkerPool::shared() {
    // Four threads: enough for a few downloads and an extraction at once on a desktop.
    static asio::thread_pool pool(4);
    return pool;
}

void WorkerPool::close() {
    auto& pending = pendingCount();
    std::lock_guard lock(pending.mutex);
    pending.closed = true;
}

void WorkerPool::open() {
    auto& pending = pendingCount();
    std::lock_guard lock(pending.mutex);
    pending.closed = false;
}

bool WorkerPool::isClosed() { return pendingCount().closed; }

bool WorkerPool::waitUntilIdle(std::chrono::milliseconds limit) {
    auto& pending = pendingCount();
    std::unique_lock lock(pending.mutex);
    return pending.idle.wait_for(lock, limit, [&] { return pending.count == 0; });
}

WorkerPool::Pending::Pending() {
    auto& pending = pendingCount();
    std::lock_guard lock(pending.mutex);
    if (pending.closed) throw std::runtime_error("Worker pool closed");
    ++pending.count;
}

WorkerPool::Pending::~Pending() {
    auto& pending = pendingCount();
    std::lock_guard lock(pending.mutex);
    if (--pending.count == 0) pending.idle.notify_all();
}

}  // namespace folivar
