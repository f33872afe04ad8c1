#pragma once

#include "platform/Executor.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <type_traits>
#include <utility>

namespace folivar {

// A small pool of threads for blocking work that would otherwise hold up the core thread:
// HTTP transfers, ZIP extraction, hashing and copying large files. Work handed over with
// runOnWorkerPool() runs on a pool thread; the awaiting coroutine resumes on its own
// executor (the core executor), so callers never touch pool threads themselves. The pool
// lives until the process ends.
class WorkerPool {
public:
    static asio::thread_pool& shared();

    // Whoever quits closes the pool before tearing its executors down: from then on
    // runOnWorkerPool() fails at once without running anything, and transfers that watch
    // isClosed() give up. Work already running otherwise finishes; waitUntilIdle() then tells
    // when every caller is back. open() serves again (the pool outlives an application).
    static void close();
    static void open();
    static bool isClosed();

    // Waits until every caller of runOnWorkerPool() has resumed (or been destroyed), or
    // `limit` passes; returns whether none is left. Whoever tears executors down must call it
    // first while they still run: a job that ends later resumes its caller on their executor.
    static bool waitUntilIdle(std::chrono::milliseconds limit);

    // Counts one caller of runOnWorkerPool() from hand-over to resumption; throws
    // std::runtime_error while the pool is closed.
    class Pending {
    public:
        Pending();
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
    };
};

// Runs `work` (a callable taking nothing) on the worker pool and resumes the caller with its
// result, or rethrows what it threw. `work` must not touch state owned by an actor.
template <class Work>
auto runOnWorkerPool(Work work) -> Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    WorkerPool::Pending pending;
    // GCC 12 destroys temporaries inside co_await expressions twice; keep them in locals.
    auto entry = [work = std::move(work)]() mutable -> Task<Result> { co_return work(); };
    auto job = asio::co_spawn(WorkerPool::shared().get_executor(), std::move(entry), asio::use_awaitable);
    co_return co_await std::move(job);
}

}  // namespace folivar
