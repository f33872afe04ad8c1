#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace folivar {

namespace asio = boost::asio;

// Every asynchronous actor operation is written as a coroutine returning Task<T>:
//
//     Task<JSONValue> Store::get(std::string key) {
//         ...            // runs alone on the core executor
//         co_await ...;  // other requests to any actor may run here
//         co_return value;
//     }
//
// All actors run on one core executor (an io_context served by one thread), so each step
// between two co_awaits runs alone and no locks are needed.
//
// GCC 12 miscompiles three shapes of co_await. Two come from bug 100611: a temporary that is
// an aggregate or a lambda written inside a co_await expression is destroyed twice, and a
// braced list there does not build. The third: a co_await inside a condition (of if, while,
// for or switch, or an operand of !, &&, || or ?:) can crash with an illegal instruction at
// any optimisation level, whichever branch is taken.
//
//     co_await callback(SubscriptionUpdate{id, rows});   // aggregate: destroyed twice
//     co_await runOnWorkerPool([file] { ... });          // lambda: destroyed twice
//     if (!co_await isAllowed(id)) throw ...;            // condition: illegal instruction
//
// Name the aggregate or the lambda in a local first and move it in, and mark such a local with
// "see Task"; await a condition's value into a local and test the local
// (`const bool allowed = co_await isAllowed(id); if (!allowed) ...`). Nothing else needs it:
// strings, vectors, constructor-built temporaries, moved locals and named lambdas are safe, so
// await the call itself (`co_await f(x)`). Do not start it in a local out of habit
// (`auto pending = f(x); co_await std::move(pending);`): these coroutines start lazily, so a
// temporary bound to a `const T&` parameter is gone before the body runs. The named locals can
// go once the project builds with a GCC that has these fixed and the asan preset's build
// (scripts/test.sh runs it) still runs clean.
template <class T = void>
using Task = asio::awaitable<T>;

// The core executor: one io_context with one thread that serves it until destroyed.
// Work is handed to it with spawn(); nothing else crosses threads.
class CoreExecutor {
public:
    CoreExecutor();
    ~CoreExecutor();
    CoreExecutor(const CoreExecutor&) = delete;
    CoreExecutor& operator=(const CoreExecutor&) = delete;

    asio::any_io_executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }

    // Starts `task` on the core thread. `onDone` (if given) runs on the core thread with the
    // exception the task ended with, or null; the caller hops to its own thread from there.
    template <class T, class Handler>
    void spawn(Task<T> task, Handler onDone) {
        asio::co_spawn(context_, std::move(task), std::move(onDone));
    }
    void spawn(Task<void> task) { asio::co_spawn(context_, std::move(task), asio::detached); }

    // Stops the core thread and waits for it to end. Work still queued stays in the context
    // (with the services it uses) until the executor is destroyed, so its owner can first tear
    // down what refers to it without the core thread running beside. Called by the destructor.
    void stop();

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> workGuard_;
    std::thread thread_;
};

// Runs `task` on `context` in the calling thread until the task has finished, and returns
// its result or rethrows its exception. Work the task left behind (timers, spawned loops)
// stays queued on `context` and runs during the next runSync on it. Used by tests and by
// tools that have no core thread of their own.
template <class T>
T runSync(asio::io_context& context, Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result.emplace(std::move(value));
        finished = true;
    });
    while (!finished) {
        if (context.stopped()) context.restart();
        context.run_one();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void runSync(asio::io_context& context, Task<void> task) {
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    while (!finished) {
        if (context.stopped()) context.restart();
        context.run_one();
    }
    if (failure) std::rethrow_exception(failure);
}

// runSync on a context owned by the calling thread, kept for the thread's lifetime.
asio::io_context& threadContext();

template <class T>
T runSync(Task<T> task) {
    return runSync(threadContext(), std::move(task));
}

}  // namespace folivar
