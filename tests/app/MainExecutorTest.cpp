/*
 * Checks the bridge between Asio and the GLib main loop, and the hop from there to the core thread
 * and back. The test thread acts as the main thread: nothing posted to the executor runs until
 * iterateUntil turns the default main context. Results are written into locals captured by
 * reference, with a flag set last to end the wait.
 */
#include "app/MainExecutor.h"
#include "app/OnCore.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace folivar {
namespace {

// Iterates the default GLib main context (no display needed) until `done` or 5 s pass.
bool iterateUntil(const bool& done) {
    // Each iteration is non-blocking, so the deadline is checked again even when no event arrives.
    // A lost wake-up then gives a failed assertion instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done;
}

TEST(MainExecutor, RunsFunctionsOnTheMainLoopNeverInsideExecute) {
    asio::any_io_executor main = MainExecutor();
    std::vector<int> order;
    bool done = false;
    asio::post(main, [&] {
        order.push_back(1);
        // Posting from inside a running handler must queue, not call inline. An inline call would
        // record 1, 3, 2 instead of 1, 2, 3.
        asio::post(main, [&] {
            order.push_back(3);
            done = true;
        });
        order.push_back(2);
    });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(iterateUntil(done));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A main-loop coroutine awaits core work: the work runs on the core thread, the coroutine goes
// on on the main thread, with the result or the error.
TEST(MainExecutor, OnCoreRunsOnTheCoreAndResumesOnTheMainLoop) {
    CoreExecutor core;
    asio::any_io_executor main = MainExecutor();
    const auto mainThread = std::this_thread::get_id();
    std::thread::id coreRanOn;
    std::thread::id resumedOn;
    std::thread::id resumedAfterErrorOn;
    std::string caught;
    int result = 0;
    bool done = false;

    // The coroutine lambdas are named locals because a coroutine reaches captures through its
    // closure object, which has to live until the coroutine ends.
    auto coreWork = [&]() -> Task<int> {
        coreRanOn = std::this_thread::get_id();
        co_return 42;
    };
    auto failing = []() -> Task<void> {
        // The unreachable co_return below makes this lambda a coroutine, so the exception is
        // raised when the task is awaited and not when failing() is called.
        throw std::runtime_error("core failure");
        co_return;
    };
    // A plain callable, not a task: onCore accepts both, and this one must run on the same core
    // thread as the coroutine.
    auto synchronousMember = [&] { return std::this_thread::get_id(); };
    std::thread::id synchronousRanOn;
    auto mainTask = [&]() -> Task<void> {
        result = co_await onCore(core.executor(), coreWork());
        resumedOn = std::this_thread::get_id();
        synchronousRanOn = co_await onCore(core.executor(), synchronousMember);
        try {
            co_await onCore(core.executor(), failing());
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        resumedAfterErrorOn = std::this_thread::get_id();
        done = true;
    };
    asio::co_spawn(main, mainTask(), asio::detached);
    ASSERT_TRUE(iterateUntil(done));

    EXPECT_EQ(result, 42);
    EXPECT_NE(coreRanOn, mainThread);
    EXPECT_NE(synchronousRanOn, mainThread);
    EXPECT_EQ(synchronousRanOn, coreRanOn);
    EXPECT_EQ(resumedOn, mainThread);
    EXPECT_EQ(caught, "core failure");
    EXPECT_EQ(resumedAfterErrorOn, mainThread);
}

}  // namespace
}  // namespace folivar
