#include "platform/Executor.h"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace folivar {
namespace {

// A tiny actor: its state changes only between co_awaits, on whichever executor runs it.
class Counter {
public:
    Task<int> incrementAfterPause(std::chrono::milliseconds pause) {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
        co_return ++value_;
    }

    Task<void> fail() {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("failed on purpose");
    }

private:
    int value_ = 0;
};

TEST(Executor, RunSyncReturnsTheResult) {
    Counter counter;
    EXPECT_EQ(runSync(counter.incrementAfterPause(std::chrono::milliseconds(1))), 1);
    EXPECT_EQ(runSync(counter.incrementAfterPause(std::chrono::milliseconds(0))), 2);
}

TEST(Executor, RunSyncRethrowsTheTaskError) {
    Counter counter;
    EXPECT_THROW(runSync(counter.fail()), std::runtime_error);
}

TEST(Executor, StepsInterleaveOnlyAtAwaits) {
    std::vector<std::string> order;
    auto step = [&](std::string name) -> Task<void> {
        order.push_back(name + " start");
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        order.push_back(name + " end");
    };
    runSync([&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, step("a"), asio::detached);
        co_await step("b");
    }());
    // Both steps start before either ends: each yields at its co_await and the other runs.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_NE(order[0].find("start"), std::string::npos);
    EXPECT_NE(order[1].find("start"), std::string::npos);
    EXPECT_NE(order[2].find("end"), std::string::npos);
}

TEST(Executor, CoreExecutorRunsTasksOnItsOwnThread) {
    CoreExecutor core;
    std::promise<std::thread::id> ranOn;
    // The promise goes in as a parameter: a coroutine lambda's captures die with the lambda
    // at the end of this statement, before the task runs on the core thread.
    core.spawn([](std::promise<std::thread::id>& done) -> Task<void> {
        done.set_value(std::this_thread::get_id());
        co_return;
    }(ranOn));
    auto id = ranOn.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Executor, CoreExecutorReportsTheOutcome) {
    CoreExecutor core;
    std::promise<bool> failed;
    core.spawn(Counter().fail(), [&](std::exception_ptr error) { failed.set_value(error != nullptr); });
    EXPECT_TRUE(failed.get_future().get());
}

}  // namespace
}  // namespace folivar
