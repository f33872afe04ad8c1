#pragma once

#include "platform/Executor.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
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

    // Waits until every caller of runOnWorkerPool() has resumed (or been destroyed) and no pool
    // thread still touches its executor, or `limit` passes; returns whether none is left. Whoever tears executors down must call it
    // first while they still run: a job that ends later resumes its caller on their executor.
    static bool waitUntilIdle(std::chrono::milliseconds limit);

    // Counts one caller of runOnWorkerPool() from hand-over until it has resumed and the pool
    // thread has let go of it; throws std::runtime_error while the pool is closed.
    class Pending {
    public:
        Pending();
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
    };
};

namespace detail {

// Runs `work` on a pool thread and posts its outcome to the handler's own executor. The pool
// thread's last touch of that executor is the post itself; `pending` goes only after it, so
// whoever waits for the pool to be idle may then free the executor.
template <class Work, class Handler>
void runOnPoolThread(Work work, std::shared_ptr<WorkerPool::Pending> pending, Handler handler) {
    using Result = std::invoke_result_t<Work&>;
    auto job = [work = std::move(work), pending = std::move(pending), handler = std::move(handler)]() mutable {
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            auto callerExecutor = asio::get_associated_executor(handler);
            auto deliver = [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); };
            asio::post(callerExecutor, std::move(deliver));
        } else {
            std::optional<Result> value;
            try {
                value.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            auto callerExecutor = asio::get_associated_executor(handler);
            auto deliver = [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                std::move(handler)(failure, std::move(value));
            };
            asio::post(callerExecutor, std::move(deliver));
        }
        pending.reset();
    };
    asio::post(WorkerPool::shared(), std::move(job));
}

}  // namespace detail

// Runs `work` (a callable taking nothing) on the worker pool and resumes the caller on its own
// executor with the result, or rethrows what it threw. `work` must not touch state owned by
// an actor. Throws std::runtime_error at once while the pool is closed.
template <class Work>
auto runOnWorkerPool(Work work) -> Task<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    // Held by this caller until it resumes and by the pool thread until its last touch of the
    // caller's executor.
    auto pending = std::make_shared<WorkerPool::Pending>();
    // Named before the co_await: see Task.
    auto start = [work = std::move(work), pending](auto handler) mutable {
        detail::runOnPoolThread(std::move(work), std::move(pending), std::move(handler));
    };
    if constexpr (std::is_void_v<Result>) {
        auto operation =
            asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(start), asio::use_awaitable);
        co_await std::move(operation);
    } else {
        auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
            std::move(start), asio::use_awaitable);
        std::optional<Result> value = co_await std::move(operation);
        co_return std::move(*value);
    }
}

}  // namespace folivar
