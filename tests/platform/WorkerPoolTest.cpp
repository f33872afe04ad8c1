#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

}  // namespace
}  // namespace folivar
