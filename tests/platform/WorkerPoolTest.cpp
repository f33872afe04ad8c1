#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace folivar {
namespace {

using std::chrono::milliseconds;

// Teardown of test executors relies on this: the pool counts a caller as pending from the
// hand-over until it has resumed on its own executor, not merely until the job returned.
TEST(WorkerPool, IsIdleOnlyAfterEveryCallerResumed) {
    ASSERT_TRUE(WorkerPool::waitUntilIdle(milliseconds(0)));

    CoreExecutor core;
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto job = [&started, released] {
        started.set_value();
        released.wait();
        return 7;
    };
    std::promise<int> resumedWith;
    auto caller = [&]() -> Task<void> {
        int value = co_await runOnWorkerPool(job);
        resumedWith.set_value(value);
    };
    asio::co_spawn(core.executor(), caller, asio::detached);
    started.get_future().wait();

    EXPECT_FALSE(WorkerPool::waitUntilIdle(milliseconds(50)));
    release.set_value();
    EXPECT_TRUE(WorkerPool::waitUntilIdle(milliseconds(5000)));
    auto resumed = resumedWith.get_future();
    ASSERT_EQ(resumed.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(resumed.get(), 7);
}

// Quitting closes the pool: work already running finishes and its caller resumes, later work
// is refused at once without running, and the pool serves again once reopened.
TEST(WorkerPool, ClosedPoolFinishesRunningWorkAndRefusesNewWork) {
    std::promise<void> started;
    std::promise<void> release;
    std::promise<int> runningResult;
    std::promise<std::string> refusal;
    // After what its callers fulfil, so the core thread has ended before those go.
    CoreExecutor core;
    auto released = release.get_future().share();
    auto running = [&started, released] {
        started.set_value();
        released.wait();
        return 1;
    };
    auto runningCaller = [&]() -> Task<void> {
        int value = co_await runOnWorkerPool(running);
        runningResult.set_value(value);
    };
    asio::co_spawn(core.executor(), runningCaller, asio::detached);
    started.get_future().wait();

    WorkerPool::close();
    EXPECT_TRUE(WorkerPool::isClosed());
    bool lateWorkRan = false;
    auto late = [&lateWorkRan] {
        lateWorkRan = true;
        return 2;
    };
    auto lateCaller = [&]() -> Task<void> {
        try {
            co_await runOnWorkerPool(late);
            refusal.set_value("not refused");
        } catch (const std::exception& error) {
            refusal.set_value(error.what());
        }
    };
    asio::co_spawn(core.executor(), lateCaller, asio::detached);
    auto refused = refusal.get_future();
    ASSERT_EQ(refused.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(refused.get(), "Worker pool closed");

    EXPECT_FALSE(WorkerPool::waitUntilIdle(milliseconds(50))) << "the running job still counts";
    release.set_value();
    EXPECT_TRUE(WorkerPool::waitUntilIdle(milliseconds(5000)));
    auto result = runningResult.get_future();
    ASSERT_EQ(result.wait_for(milliseconds(5000)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_FALSE(lateWorkRan);

    WorkerPool::open();
    EXPECT_FALSE(WorkerPool::isClosed());
    EXPECT_EQ(runSync(runOnWorkerPool(late)), 2);
}

}  // namespace
}  // namespace folivar
