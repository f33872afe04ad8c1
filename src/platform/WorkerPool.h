#pragma once

#include "platform/Executor.h"

#include <boost/asio/thread_pool.hpp>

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
};

// Runs `work` (a callable taking nothing) on the worker pool and resumes the caller with its
// result, or rethrows what it threw. `work` must not touch state owned by an actor.
template <class Work>
auto runOnWorkerPool(Work work) -> Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    // GCC 12 destroys temporaries inside co_await expressions twice; keep them in locals.
    auto entry = [work = std::move(work)]() mutable -> Task<Result> { co_return work(); };
    auto pending = asio::co_spawn(WorkerPool::shared().get_executor(), std::move(entry), asio::use_awaitable);
    co_return co_await std::move(pending);
}

}  // namespace folivar
